// RIFF/WAVE as libavformat's wav demuxer reads it.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "OwnReading.hpp"

namespace TagReader::OwnReading {

namespace {

// ---- WAV: the fmt and data chunks and the LIST/INFO chunk, as libavformat's wav demuxer reads them

std::uint16_t le16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[1] << 8 | b[0]); }

bool isFourCC(const std::uint8_t* b, const char* code) { return std::memcmp(b, code, 4) == 0; }

// The bits a sample of the data chunk takes as libavformat counts them (0: a format whose length
// it does not compute from the data chunk's size, or one not modelled here). Integer PCM is
// counted in whole bytes; float PCM only in its two sizes.
unsigned wavBitsPerSample(std::uint32_t formatTag, unsigned bitsPerSample) {
    if (formatTag == 1) {
        if (bitsPerSample == 0 || bitsPerSample > 64) return 0;
        const unsigned bytes = (bitsPerSample + 7) / 8;
        return bytes <= 4 || bytes == 8 ? bytes * 8 : 0;
    }
    if (formatTag == 3) return bitsPerSample == 32 || bitsPerSample == 64 ? bitsPerSample : 0;
    return 0;
}

struct WavFormat {
    unsigned channels = 0;
    std::uint32_t rate = 0;
    unsigned bits = 0; // see wavBitsPerSample
};

// A "fmt " chunk: WAVEFORMAT, PCMWAVEFORMAT, WAVEFORMATEX, or WAVEFORMATEXTENSIBLE with a
// standard sub-format, where the sub-format's valid bits decide the sample size.
std::optional<WavFormat> wavFormat(std::span<const std::uint8_t> chunk) {
    if (chunk.size() < 14) return std::nullopt;
    const std::uint16_t tag = le16(chunk.data());
    WavFormat f;
    f.channels = le16(chunk.data() + 2);
    f.rate = le32(chunk.data() + 4);
    unsigned bits = chunk.size() == 14 ? 8 : (chunk.size() >= 16 ? le16(chunk.data() + 14) : 0);
    if (chunk.size() == 15) return std::nullopt;
    std::uint32_t formatTag = tag;
    if (tag == 0xFFFE) {
        formatTag = 0;
        if (chunk.size() >= 18) {
            const std::size_t extension = std::min<std::size_t>(le16(chunk.data() + 16), chunk.size() - 18);
            static constexpr std::uint8_t baseGUID[12]{0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                       0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
            if (extension >= 22) {
                const std::uint8_t* ex = chunk.data() + 18;
                if (const unsigned valid = le16(ex)) bits = valid;
                if (std::memcmp(ex + 10, baseGUID, sizeof baseGUID) != 0) return std::nullopt;
                formatTag = le32(ex + 6);
            }
        }
    }
    f.bits = wavBitsPerSample(formatTag, bits);
    if (f.bits == 0 || f.channels == 0 || f.rate == 0 || f.rate > 0x7FFFFFFF) return std::nullopt;
    return f;
}

// The INFO list's items, each under its four-letter name (a repeated name keeps its last value),
// the value up to its first NUL. Items that do not lie whole inside the list are left to
// libavformat, which reads some of them past the list's end.
bool readRiffInfo(const OpenedFile& file, std::int64_t at, std::int64_t end, Dictionary& dict, TimeLimit& limit) {
    std::vector<std::uint8_t> value;
    while (at <= end - 8) {
        if (limit.passed()) return false;
        std::uint8_t header[8];
        if (!readExactly(file, at, header)) return false;
        std::int64_t length = le32(header + 4);
        length += length & 1;
        if (length > largestOwnBlock || length > end - at - 8) return false;
        at += 8;
        if (le32(header) == 0) {
            at += length;
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            if (header[i] < 0x20 || header[i] > 0x7E) return false;
        }
        value.resize(static_cast<std::size_t>(length));
        if (!readExactly(file, at, value)) return false;
        at += length;
        const auto text = std::find(value.begin(), value.end(), std::uint8_t{0});
        // libavformat replaces an entry under the same name, its name's spelling included.
        dict.replace(std::string(reinterpret_cast<const char*>(header), 4), std::string(value.begin(), text));
    }
    return at == end;
}

} // namespace

// A RIFF WAVE file of PCM: the length is the data chunk's samples (its size over the frame
// size) in the time base 1/rate; the metadata is the INFO list's. ID3 and bext chunks, RF64,
// non-PCM formats, a missing or cut data chunk and anything else unusual go to libavformat.
std::optional<TagMap> wavWithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    const std::int64_t size = file.size();
    std::int64_t at = 12;
    std::optional<WavFormat> format;
    std::int64_t dataSize = -1, dataEnd = 0;
    bool info = false;
    Dictionary dict;
    std::optional<ID3v2Reading> id3;
    std::vector<std::uint8_t> chunk;
    while (size - at >= 8) {
        if (limit.passed()) return std::nullopt;
        std::uint8_t header[8];
        if (!readExactly(file, at, header)) return std::nullopt;
        const std::uint32_t length = le32(header + 4);
        const std::int64_t body = at + 8, next = body + length;
        if (isFourCC(header, "fmt ")) {
            if (!format) {
                if (length > 4096 || next > size) return std::nullopt;
                chunk.resize(length);
                if (!readExactly(file, body, chunk)) return std::nullopt;
                format = wavFormat(chunk);
                if (!format) return std::nullopt;
            }
        } else if (isFourCC(header, "data")) {
            if (dataSize >= 0 || length == 0 || length == 0xFFFFFFFF) return std::nullopt;
            dataSize = length;
            dataEnd = next;
        } else if (isFourCC(header, "LIST") || isFourCC(header, "list")) {
            if (length < 4 || next > size || !isFourCC(header, "LIST")) return std::nullopt;
            std::uint8_t type[4];
            if (!readExactly(file, body, type)) return std::nullopt;
            if (isFourCC(type, "INFO")) {
                if (info || !readRiffInfo(file, body + 4, next, dict, limit)) return std::nullopt;
                info = true;
            }
        } else if (isFourCC(header, "id3 ") || isFourCC(header, "ID3 ")) {
            // An ID3v2 tag in its own chunk, read as in an MP3 file; beside an INFO list the
            // order in which libavformat merges the two is not modelled.
            if (id3) return std::nullopt;
            id3 = readID3v2ForLibav(file, body, limit);
            if (!id3) return std::nullopt;
        } else if (!isFourCC(header, "fact") && !isFourCC(header, "JUNK") && !isFourCC(header, "PAD ")) {
            // bext, ID3, SMV0, XMA2 and chunks we do not know: libavformat's reading of them
            // is not modelled.
            return std::nullopt;
        }
        if (next >= size) break;
        at = next + (next & 1);
    }
    if (!format || dataSize < 0 || dataEnd > size) return std::nullopt;
    const std::uint64_t samples =
        (static_cast<std::uint64_t>(dataSize) << 3) / (std::uint64_t{format->channels} * format->bits);
    // libavformat's names for the INFO items; two items that come to one name are not modelled.
    if (samples == 0 || !dict.rename(riffInfoRenamed)) return std::nullopt;
    std::optional<Foundation::Data> artwork;
    if (id3) {
        if (info) return std::nullopt;
        // libavformat renames INFO names after reading every chunk, an ID3 frame's name too.
        if (id3->infoLikeName) return std::nullopt;
        dict = std::move(id3->dict);
        artwork = std::move(id3->picture);
    }
    const double timeBase = 1.0 / static_cast<double>(format->rate);
    return libavEntries(dict, std::move(artwork), static_cast<double>(samples) * timeBase);
}

} // namespace TagReader::OwnReading
