#pragma once
// What libavformat is not given: files whose metadata it would store beyond any time bound. This
// runs where libavformat runs: in the media helper (and in the in-process entry the comparison
// tests and the fuzz target use), never in a program that only asks a helper. The helper's budget
// would stop such a file too, but as a failed read after the whole budget; counted first, the file
// is one the framework cannot read, at once, and its own tags are still read.

#include <cstdint>

#include "TagReader/BinaryReader.hpp"

namespace TagReader {

// libavformat stores each metadata entry it reads (a Vorbis comment, a Matroska SimpleTag, an
// ID3v2 frame, an APEv2 item, an ASF descriptor, a CAF info entry, a RIFF INFO item) into a
// dictionary that it searches whole at every insertion, from bytes it has already read: the time
// grows with the square of the count (40,000 entries take seconds, a million hours), and neither
// its interrupt callback nor our reads are consulted meanwhile. No real file carries more than a
// few hundred.
inline constexpr std::uint64_t mostCommentsForLibav = 8192;

// Whether the file holds more entries for libavformat than mostCommentsForLibav: in ID3v2 tags at
// its start or an APEv2 tag at its end (read for every format), in one FLAC file or one Ogg
// stream, in a Matroska file's Tags, an ASF header, a CAF info chunk, or the ID3v2 and LIST/INFO
// chunks of a WAVE or AIFF file. Each is counted as libavformat would read it, or more, by a walk
// linear in what it passes over. Also true once the time limit has passed.
bool tooManyCommentsForLibav(const OpenedFile& file, TimeLimit& limit);

} // namespace TagReader
