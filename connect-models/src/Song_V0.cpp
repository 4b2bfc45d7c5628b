#include "SonavelConnectModels/Song_V0.hpp"

#include <algorithm>

namespace SonavelConnectModels {

Song_V0 Song_V0::clearing(const std::vector<Field>& fields) const {
    Song_V0 out = *this;
    auto named = [&](Field f) { return std::find(fields.begin(), fields.end(), f) != fields.end(); };
    if (named(Field::title)) out.title.reset();
    if (named(Field::artist)) out.artist.reset();
    if (named(Field::albumArtist)) out.albumArtist.reset();
    if (named(Field::albumTitle)) out.albumTitle.reset();
    if (named(Field::albumIdentifier)) out.albumIdentifier.reset();
    if (named(Field::trackNumber)) out.trackNumber.reset();
    if (named(Field::discNumber)) out.discNumber.reset();
    if (named(Field::releaseYear)) out.releaseYear.reset();
    if (named(Field::releaseDate)) out.releaseDate.reset();
    if (named(Field::artwork)) out.artwork.reset();
    if (named(Field::isCompilation)) out.isCompilation.reset();
    if (named(Field::genre)) out.genre.reset();
    if (named(Field::isrc)) out.isrc.reset();
    if (named(Field::label)) out.label.reset();
    if (named(Field::dateAdded)) out.dateAdded.reset();
    return out;
}

} // namespace SonavelConnectModels

using namespace SonavelConnectModels;
using Foundation::JSONDecodingNode;
using Foundation::JSONEncodingNode;

void Foundation::JSONCoding<Song_V0>::encode(JSONEncodingNode& n, const Song_V0& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    n.encodeIfPresent("title", v.title);
    n.encodeIfPresent("artist", v.artist);
    n.encodeIfPresent("albumArtist", v.albumArtist);
    n.encodeIfPresent("albumTitle", v.albumTitle);
    n.encodeIfPresent("albumIdentifier", v.albumIdentifier);
    n.encodeIfPresent("trackNumber", v.trackNumber);
    n.encodeIfPresent("discNumber", v.discNumber);
    n.encodeIfPresent("releaseYear", v.releaseYear);
    n.encodeIfPresent("releaseDate", v.releaseDate);
    n.encode("duration", v.duration);
    n.encodeIfPresent("artwork", v.artwork);
    n.encodeIfPresent("isCompilation", v.isCompilation);
    n.encodeIfPresent("genre", v.genre);
    n.encodeIfPresent("isrc", v.isrc);
    n.encodeIfPresent("label", v.label);
    n.encodeIfPresent("dateAdded", v.dateAdded);
}

Song_V0 Foundation::JSONCoding<Song_V0>::decode(const JSONDecodingNode& n) {
    Song_V0 v;
    v.identifier = n.decode<std::string>("identifier");
    v.title = n.decodeIfPresent<std::string>("title");
    v.artist = n.decodeIfPresent<std::string>("artist");
    v.albumArtist = n.decodeIfPresent<std::string>("albumArtist");
    v.albumTitle = n.decodeIfPresent<std::string>("albumTitle");
    v.albumIdentifier = n.decodeIfPresent<std::string>("albumIdentifier");
    v.trackNumber = n.decodeIfPresent<std::int64_t>("trackNumber");
    v.discNumber = n.decodeIfPresent<std::int64_t>("discNumber");
    v.releaseYear = n.decodeIfPresent<std::int64_t>("releaseYear");
    v.releaseDate = n.decodeIfPresent<ReleaseDate>("releaseDate");
    v.duration = n.decode<double>("duration");
    v.artwork = n.decodeIfPresent<Foundation::Data>("artwork");
    v.isCompilation = n.decodeIfPresent<bool>("isCompilation");
    v.genre = n.decodeIfPresent<std::string>("genre");
    v.isrc = n.decodeIfPresent<std::string>("isrc");
    v.label = n.decodeIfPresent<std::string>("label");
    v.dateAdded = n.decodeIfPresent<Foundation::Date>("dateAdded");
    return v;
}

void Foundation::JSONCoding<UpdateSongRequest>::encode(JSONEncodingNode& n, const UpdateSongRequest& v) {
    n.makeObject();
    n.encode("song", v.song);
}

UpdateSongRequest Foundation::JSONCoding<UpdateSongRequest>::decode(const JSONDecodingNode& n) {
    return UpdateSongRequest{n.decode<Song_V0>("song")};
}
