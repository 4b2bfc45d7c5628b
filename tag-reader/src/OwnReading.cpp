// Which of our own readers answers for a file, by its first bytes.

#include <cstring>

#include "OwnReading.hpp"
#include "TagReader/TagReader.hpp"

namespace TagReader {

namespace {

using namespace OwnReading;

// Picks a reader by the first bytes; a file under four bytes, or one no check matches, goes to
// libavformat.
std::optional<TagMap> knownWithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    std::uint8_t magic[4];
    if (!readExactly(file, 0, magic)) return std::nullopt;
    if (std::memcmp(magic, "fLaC", 4) == 0) return flacWithoutLibav(file, limit);
    if (std::memcmp(magic, "RIFF", 4) == 0) {
        std::uint8_t wave[4];
        // A RIFF file whose type at offset 8 is not WAVE falls through to the checks below.
        if (readExactly(file, 8, wave) && std::memcmp(wave, "WAVE", 4) == 0) return wavWithoutLibav(file, limit);
    }
    if (std::memcmp(magic, "OggS", 4) == 0) return oggWithoutLibav(file, limit);
    std::uint8_t ftyp[4];
    // An MP4 file's first box has its type after its four-byte size.
    if (readExactly(file, 4, ftyp) && std::memcmp(ftyp, "ftyp", 4) == 0) return mp4WithoutLibav(file, limit);
    // An ID3v2 tag, or an MPEG frame sync: 0xFF, then a byte with its top three bits set.
    if (std::memcmp(magic, "ID3", 3) == 0 || (magic[0] == 0xFF && (magic[1] & 0xE0) == 0xE0))
        return mp3WithoutLibav(file, limit);
    return std::nullopt;
}

} // namespace

std::optional<TagMap> mediaFrameworkTagsWithoutLibav(const OpenedFile& file, Deadline deadline) {
    TimeLimit limit(deadline);
    return knownWithoutLibav(file, limit);
}

} // namespace TagReader
