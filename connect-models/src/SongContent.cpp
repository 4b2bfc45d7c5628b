/*
 * Encodes and decodes the snake-case JSON records for song and album content and for the answers
 * that map string keys to matched content. Each decode reads back the keys its encode writes.
 * Optional members go through encodeIfPresent and decodeIfPresent, while ids, titles and album
 * artist text are required.
 */
#include "SonavelConnectModels/SongContent.hpp"

using namespace SonavelConnectModels;
using Foundation::JSONDecodingNode;
using Foundation::JSONEncodingNode;

void Foundation::JSONCoding<SongContent>::encode(JSONEncodingNode& n, const SongContent& v) {
    n.makeObject();
    n.encode("id", v.id);
    n.encodeIfPresent("track_number", v.trackNumber);
    n.encodeIfPresent("disc_number", v.discNumber);
    // Album artist, album and track artist are separate optional texts here, under different keys
    // from Song_V0's camel-case members.
    n.encodeIfPresent("album_artist", v.albumArtist);
    n.encodeIfPresent("album", v.album);
    n.encodeIfPresent("track_artist", v.trackArtist);
    n.encode("title", v.title);
}

SongContent Foundation::JSONCoding<SongContent>::decode(const JSONDecodingNode& n) {
    SongContent v;
    v.id = n.decode<std::string>("id");
    v.trackNumber = n.decodeIfPresent<std::int64_t>("track_number");
    v.discNumber = n.decodeIfPresent<std::int64_t>("disc_number");
    v.albumArtist = n.decodeIfPresent<std::string>("album_artist");
    v.album = n.decodeIfPresent<std::string>("album");
    v.trackArtist = n.decodeIfPresent<std::string>("track_artist");
    v.title = n.decode<std::string>("title");
    return v;
}

void Foundation::JSONCoding<AlbumContent>::encode(JSONEncodingNode& n, const AlbumContent& v) {
    n.makeObject();
    n.encode("id", v.id);
    n.encode("title", v.title);
    n.encode("artist", v.artist);
    // The year is a plain integer, not a ReleaseDate as in Song_V0.
    n.encodeIfPresent("year", v.year);
    n.encodeIfPresent("label", v.label);
}

AlbumContent Foundation::JSONCoding<AlbumContent>::decode(const JSONDecodingNode& n) {
    AlbumContent v;
    v.id = n.decode<std::string>("id");
    v.title = n.decode<std::string>("title");
    v.artist = n.decode<std::string>("artist");
    v.year = n.decodeIfPresent<std::int64_t>("year");
    v.label = n.decodeIfPresent<std::string>("label");
    return v;
}

void Foundation::JSONCoding<MatchedContent>::encode(JSONEncodingNode& n, const MatchedContent& v) {
    n.makeObject();
    n.encode("id", v.id);
}

MatchedContent Foundation::JSONCoding<MatchedContent>::decode(const JSONDecodingNode& n) {
    // MatchedContent holds only an id, so it is built directly from that one required key.
    return MatchedContent{n.decode<std::string>("id")};
}

void Foundation::JSONCoding<ExistsResponse>::encode(JSONEncodingNode& n, const ExistsResponse& v) {
    n.makeObject();
    n.encode("missing_songs", v.missingSongs);
    n.encode("matched_content", v.matchedContent);  // written even when empty
}

ExistsResponse Foundation::JSONCoding<ExistsResponse>::decode(const JSONDecodingNode& n) {
    ExistsResponse v;
    // missing_songs is required, and because it is a set, repeated ids collapse into one.
    v.missingSongs = n.decode<std::set<std::string>>("missing_songs");
    // An absent matched_content gives an empty map, so a peer that omits it still decodes.
    v.matchedContent =
        n.decodeIfPresent<std::map<std::string, MatchedContent>>("matched_content").value_or(std::map<std::string, MatchedContent>{});
    return v;
}

void Foundation::JSONCoding<ResolveAlbumsResponse>::encode(JSONEncodingNode& n, const ResolveAlbumsResponse& v) {
    n.makeObject();
    n.encode("resolved_albums", v.resolvedAlbums);
}

ResolveAlbumsResponse Foundation::JSONCoding<ResolveAlbumsResponse>::decode(const JSONDecodingNode& n) {
    // Unlike matched_content above, resolved_albums is required, so a response without it fails to
    // decode.
    return ResolveAlbumsResponse{n.decode<std::map<std::string, MatchedContent>>("resolved_albums")};
}
