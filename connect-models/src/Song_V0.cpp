/*
 * Builds a copy of a song with chosen optional metadata cleared.
 */
#include "SonavelConnectModels/Song_V0.hpp"

#include <algorithm>

namespace SonavelConnectModels {

Song_V0 Song_V0::clearing(const std::vector<Field>& fields) const {
    Song_V0 out = *this;
    // Each check scans the whole list, so duplicates in it are harmless, and an empty list gives
    // an unchanged copy.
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
    // Each optional member needs its own line in this chain; a member without one is left as it is
    // even when named.
    if (named(Field::dateAdded)) out.dateAdded.reset();
    return out;
}

} // namespace SonavelConnectModels
