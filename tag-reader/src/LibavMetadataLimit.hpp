#pragma once
// What libavformat is not given: files whose metadata it would store beyond any time bound.

#include <cstdint>

#include "TagReader/BinaryReader.hpp"

namespace TagReader {

// libavformat stores each Vorbis comment of a FLAC file or an Ogg stream into a dictionary that it
// searches whole at every insertion, from bytes it has already read: the time grows with the
// square of the count (40,000 comments take seconds, a million hours), and neither its interrupt
// callback nor our reads are consulted meanwhile. No real file carries more than a few hundred.
inline constexpr std::uint64_t mostCommentsForLibav = 8192;

// Whether the file holds more comments for libavformat than mostCommentsForLibav, in one FLAC
// file or one Ogg stream (counted as libavformat would read them, or more). Also true once the
// time limit has passed.
bool tooManyCommentsForLibav(const OpenedFile& file, TimeLimit& limit);

} // namespace TagReader
