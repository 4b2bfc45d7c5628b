#include "LibavMetadataLimit.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace TagReader {

namespace {

std::uint32_t le32(const std::uint8_t* b) {
    return std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
}

bool readExactly(const OpenedFile& file, std::int64_t at, std::span<std::uint8_t> out) {
    return file.read(at, out) == static_cast<std::int64_t>(out.size());
}

// Where the stream starts: after a leading ID3v2 tag, which libavformat passes over.
std::int64_t afterID3v2(const OpenedFile& file) {
    std::uint8_t h[10];
    if (!readExactly(file, 0, h) || std::memcmp(h, "ID3", 3) != 0) return 0;
    std::int64_t at = 10 + ((h[6] & 0x7F) << 21 | (h[7] & 0x7F) << 14 | (h[8] & 0x7F) << 7 | (h[9] & 0x7F));
    if (h[5] & 0x10) at += 10; // footer
    return at;
}

// The comments a Vorbis comment body declares, as far as its bytes can hold them (each takes at
// least its four-byte length): libavformat reads no more.
std::uint64_t declaredComments(std::uint32_t count, std::uint64_t bytesAfterCount) {
    return std::min<std::uint64_t>(count, bytesAfterCount / 4);
}

bool tooManyInFLAC(const OpenedFile& file, std::int64_t at, TimeLimit& limit) {
    at += 4; // "fLaC"
    std::uint64_t comments = 0;
    for (bool last = false; !last;) {
        if (limit.passed()) return true;
        std::uint8_t header[4];
        if (!readExactly(file, at, header)) return false;
        last = (header[0] & 0x80) != 0;
        const std::uint32_t length = std::uint32_t{header[1]} << 16 | std::uint32_t{header[2]} << 8 | header[3];
        at += 4;
        if ((header[0] & 0x7F) == 4 && length >= 8) {
            std::uint8_t b[4];
            if (!readExactly(file, at, b)) return false;
            const std::uint64_t vendor = le32(b);
            if (8 + vendor <= length && readExactly(file, at + 4 + static_cast<std::int64_t>(vendor), b)) {
                comments += declaredComments(le32(b), length - 8 - vendor);
                if (comments > mostCommentsForLibav) return true;
            }
        }
        at += length;
    }
    return false;
}

// One logical Ogg stream while its headers go by: the first packet names the codec (and where its
// comment body starts in the second packet), the second declares the comments.
struct OggStream {
    unsigned packet = 0;      // the packet whose bytes come next
    std::uint64_t length = 0; // of that packet so far
    std::array<std::uint8_t, 8> magic{};
    std::optional<std::uint64_t> prefix; // of the comment body in the second packet, by codec
    std::array<std::uint8_t, 4> vendorBytes{}, countBytes{};
    bool done = false;

    // Copies what `part` (at `at` in the packet) holds of the bytes from `from` into `out`.
    static void take(std::span<const std::uint8_t> part, std::uint64_t at, std::uint64_t from,
                     std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (from + i >= at && from + i < at + part.size()) out[i] = part[from + i - at];
        }
    }

    void add(std::span<const std::uint8_t> part) {
        if (packet == 0) take(part, length, 0, magic);
        if (packet == 1 && prefix) {
            take(part, length, *prefix, vendorBytes);
            if (length + part.size() >= *prefix + 4)
                take(part, length, *prefix + 4 + le32(vendorBytes.data()), countBytes);
        }
        length += part.size();
    }

    // The comments of the packet that has just ended, if it was the comment packet.
    std::uint64_t endPacket() {
        std::uint64_t comments = 0;
        if (packet == 0) {
            auto is = [&](const char* m, std::size_t n) { return std::memcmp(magic.data(), m, n) == 0; };
            if (is("\x01vorbis", 7) || is("\x80theora", 7))
                prefix = 7;
            else if (is("OpusHead", 8))
                prefix = 8;
            else if (is("\x7F"
                        "FLAC",
                        5))
                prefix = 4; // the comment packet is a FLAC metadata block: its header first
            else if (is("Speex   ", 8))
                prefix = 0;
            else
                done = true; // a codec whose comments libavformat reads otherwise, if at all
        } else if (packet == 1) {
            const std::uint64_t vendor = le32(vendorBytes.data());
            if (prefix && length >= *prefix + 8 + vendor)
                comments = declaredComments(le32(countBytes.data()), length - *prefix - 8 - vendor);
            done = true;
        }
        ++packet;
        length = 0;
        return comments;
    }
};

// Where "OggS" next starts in [from, end).
std::optional<std::int64_t> nextCapture(const OpenedFile& file, std::int64_t from, std::int64_t end) {
    static constexpr std::uint8_t capture[]{'O', 'g', 'g', 'S'};
    std::vector<std::uint8_t> window;
    for (std::int64_t width = 64; from + 4 <= end; width = std::min<std::int64_t>(width * 2, 64 * 1024)) {
        window.resize(static_cast<std::size_t>(std::min(width, end - from)));
        if (!readExactly(file, from, window)) return std::nullopt;
        const auto found = std::search(window.begin(), window.end(), std::begin(capture), std::end(capture));
        if (found != window.end()) return from + (found - window.begin());
        from += static_cast<std::int64_t>(window.size()) - 3;
    }
    return std::nullopt;
}

// The pages from the start while some stream's headers are still to come, and then as far as
// libavformat reads ahead while it probes, where a chained stream may begin. A page that cannot be
// read is looked for further on, as libavformat looks for the next "OggS".
bool tooManyInOgg(const OpenedFile& file, std::int64_t at, TimeLimit& limit) {
    constexpr std::int64_t longestPage = 27 + 255 + 255 * 255;
    constexpr std::int64_t readAhead = 8 * 1024 * 1024;   // beyond libavformat's probe size
    std::unordered_map<std::uint32_t, OggStream> streams; // those whose comments are still to come
    std::vector<std::uint8_t> body;
    const std::int64_t size = file.size();
    std::int64_t quietUntil = at + readAhead;
    while (at < size && (!streams.empty() || at < quietUntil)) {
        if (limit.passed()) return true;
        std::uint8_t h[27 + 255];
        if (!readExactly(file, at, {h, 27}) || std::memcmp(h, "OggS", 4) != 0 ||
            !readExactly(file, at + 27, {h + 27, h[26]})) {
            // The next capture pattern within a page's length, or the end of the walk. The window
            // grows as the search goes on, so a search costs what it passes over.
            const auto next = nextCapture(file, at + 1, std::min(size, at + 1 + longestPage));
            if (!next) return false;
            at = *next;
            continue;
        }
        std::int64_t length = 0;
        for (std::size_t i = 0; i < h[26]; ++i) length += h[27 + i];
        const std::int64_t bodyAt = at + 27 + h[26];
        at = bodyAt + length;
        auto found = streams.find(le32(h + 14));
        if (found == streams.end()) {
            // A stream starts with its first page; libavformat keeps at most a thousand at once.
            if (!(h[5] & 2) || streams.size() >= 1000) continue;
            found = streams.emplace(le32(h + 14), OggStream{}).first;
        }
        OggStream* stream = &found->second;
        body.resize(static_cast<std::size_t>(length));
        if (!readExactly(file, bodyAt, body)) return false;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < h[26] && !stream->done; ++i) {
            const std::uint8_t lace = h[27 + i];
            stream->add(std::span(body).subspan(offset, lace));
            offset += lace;
            if (lace < 255 && stream->endPacket() > mostCommentsForLibav) return true;
        }
        if (stream->done) {
            streams.erase(found);
            if (streams.empty()) quietUntil = at + readAhead;
        }
    }
    return false;
}

std::uint32_t be32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint32_t syncsafe(const std::uint8_t* b) {
    return std::uint32_t(b[0] & 0x7F) << 21 | std::uint32_t(b[1] & 0x7F) << 14 | std::uint32_t(b[2] & 0x7F) << 7 |
           (b[3] & 0x7F);
}

// The frames of the ID3v2 tag at `at` (none if there is no tag there), walked by their sizes as
// libavformat walks them, and where the tag ends. Frames of padding are not counted.
std::uint64_t id3v2Frames(const OpenedFile& file, std::int64_t at, TimeLimit& limit, std::int64_t& end) {
    std::uint8_t h[10];
    end = at;
    if (!readExactly(file, at, h) || std::memcmp(h, "ID3", 3) != 0 || h[3] < 2 || h[3] > 4) return 0;
    const std::int64_t length = syncsafe(h + 6);
    end = at + 10 + length;
    const int version = h[3];
    const std::int64_t header = version == 2 ? 6 : 10;
    std::int64_t frameAt = at + 10;
    if (version > 2 && (h[5] & 0x40)) {
        std::uint8_t e[4];
        if (!readExactly(file, frameAt, e)) return 0;
        frameAt += syncsafe(e) - (version == 4 ? 4 : 0);
    }
    std::uint64_t frames = 0;
    for (std::int64_t left = length; left >= header && !limit.passed();) {
        std::uint8_t f[10];
        if (!readExactly(file, frameAt, {f, static_cast<std::size_t>(header)})) break;
        const std::int64_t size = version == 2   ? (std::int64_t{f[3]} << 16 | f[4] << 8 | f[5])
                                  : version == 3 ? std::int64_t{be32(f + 4)}
                                                 : std::int64_t{syncsafe(f + 4)};
        if (size > left - header) break;
        left -= header + size;
        frameAt += header + size;
        if (f[0] != 0) ++frames;
        if (frames > mostCommentsForLibav) break;
    }
    return frames;
}

// The ID3v2 tags one after another at the start of any file, which libavformat reads whatever the
// format.
std::uint64_t leadingID3v2Frames(const OpenedFile& file, TimeLimit& limit) {
    std::uint64_t frames = 0;
    for (std::int64_t at = 0, end = 0; frames <= mostCommentsForLibav && !limit.passed(); at = end) {
        frames += id3v2Frames(file, at, limit, end);
        if (end == at) break;
    }
    return frames;
}

// The items an APEv2 footer at the end of the file declares (before an ID3v1 tag or not).
// libavformat reads none when a footer declares more than 65,536.
std::uint64_t trailingAPEv2Items(const OpenedFile& file) {
    std::uint64_t items = 0;
    for (const std::int64_t trailer : {0, 128}) {
        std::uint8_t f[32];
        const std::int64_t at = file.size() - trailer - 32;
        if (at < 0 || !readExactly(file, at, f) || std::memcmp(f, "APETAGEX", 8) != 0) continue;
        const std::uint32_t fields = le32(f + 16);
        if (fields <= 65536) items += fields;
    }
    return items;
}

// RIFF/WAVE and FORM/AIFF: the frames of ID3v2 chunks and the items of LIST/INFO chunks, each of
// which libavformat stores under its own name.
bool tooManyInIFF(const OpenedFile& file, std::int64_t at, bool bigEndian, TimeLimit& limit) {
    auto size32 = [&](const std::uint8_t* b) { return std::int64_t{bigEndian ? be32(b) : le32(b)}; };
    std::uint64_t entries = 0;
    for (at += 12; !limit.passed();) {
        std::uint8_t c[12];
        if (!readExactly(file, at, {c, 8})) return false;
        const std::int64_t data = at + 8, size = size32(c + 4);
        if (std::memcmp(c, "ID3 ", 4) == 0 || std::memcmp(c, "id3 ", 4) == 0) {
            std::int64_t end = 0;
            entries += id3v2Frames(file, data, limit, end);
        } else if (!bigEndian && std::memcmp(c, "LIST", 4) == 0 && readExactly(file, data, {c + 8, 4}) &&
                   std::memcmp(c + 8, "INFO", 4) == 0) {
            for (std::int64_t item = data + 4; item + 8 <= data + size && !limit.passed(); ++entries) {
                if (entries > mostCommentsForLibav || !readExactly(file, item, {c, 8})) break;
                item += 8 + size32(c + 4) + (size32(c + 4) & 1);
            }
        }
        if (entries > mostCommentsForLibav) return true;
        at = data + size + (size & 1);
    }
    return true;
}

// Core Audio: the entries an info chunk declares, as far as its bytes can hold them (each is two
// NUL-terminated strings).
bool tooManyInCAF(const OpenedFile& file, std::int64_t at, TimeLimit& limit) {
    std::uint64_t entries = 0;
    for (at += 8; !limit.passed();) {
        std::uint8_t c[16];
        if (!readExactly(file, at, {c, 12})) return false;
        const std::uint64_t size = std::uint64_t{be32(c + 4)} << 32 | be32(c + 8);
        if (size > static_cast<std::uint64_t>(file.size())) return false; // to the end, or beyond it
        if (std::memcmp(c, "info", 4) == 0 && size >= 4 && readExactly(file, at + 12, {c + 12, 4})) {
            entries += std::min<std::uint64_t>(be32(c + 12), (size - 4) / 2);
            if (entries > mostCommentsForLibav) return true;
        }
        at += 12 + static_cast<std::int64_t>(size);
    }
    return true;
}

// ASF: the entries of the header's extended content description, metadata and metadata library
// objects, at its top level and in its header extension.
bool tooManyInASF(const OpenedFile& file, std::int64_t start, TimeLimit& limit) {
    static constexpr std::uint8_t header[16]{0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    static constexpr std::uint8_t extension[16]{0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                                0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    static constexpr std::uint8_t counted[3][16]{
        {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50},
        {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48, 0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA},
        {0x94, 0x1C, 0x23, 0x44, 0x98, 0x94, 0xD1, 0x49, 0xA1, 0x41, 0x1D, 0x13, 0x4E, 0x45, 0x70, 0x54}};
    std::uint8_t o[24];
    if (!readExactly(file, start, o) || std::memcmp(o, header, 16) != 0) return false;
    std::uint64_t entries = 0;
    // The header's objects, then (once) those of its extension.
    const std::uint64_t headerSize = std::uint64_t{le32(o + 20)} << 32 | le32(o + 16);
    std::int64_t at = start + 30, end = start + static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                    headerSize, static_cast<std::uint64_t>(file.size() - start)));
    std::int64_t extensionAt = -1, extensionEnd = -1;
    for (bool inExtension = false; !limit.passed();) {
        if (at + 24 > end || !readExactly(file, at, o)) {
            if (inExtension || extensionAt < 0) return false;
            inExtension = true;
            at = extensionAt;
            end = extensionEnd;
            continue;
        }
        const std::uint64_t size = std::uint64_t{le32(o + 20)} << 32 | le32(o + 16);
        if (size < 24) { // ends this level
            at = end;
            continue;
        }
        std::uint8_t b[6];
        if (!inExtension && std::memcmp(o, extension, 16) == 0 && readExactly(file, at + 24 + 18, {b, 4})) {
            extensionAt = at + 24 + 22;
            extensionEnd = std::min<std::int64_t>(end, extensionAt + le32(b));
        }
        for (const auto& guid : counted) {
            if (std::memcmp(o, guid, 16) == 0 && readExactly(file, at + 24, {b, 2})) entries += b[0] | b[1] << 8;
        }
        if (entries > mostCommentsForLibav) return true;
        at += static_cast<std::int64_t>(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(end - at)));
    }
    return true;
}

// One EBML element: its ID, where its data starts, and its size (none when unknown).
struct EbmlElement {
    std::uint32_t id = 0;
    std::int64_t data = 0;
    std::optional<std::int64_t> size;
};

std::optional<EbmlElement> ebmlElement(const OpenedFile& file, std::int64_t at) {
    std::uint8_t b[12];
    const std::int64_t got = file.read(at, b);
    if (got < 2) return std::nullopt;
    const int idLength = std::countl_zero(b[0]) + 1;
    if (idLength > 4 || got < idLength + 1) return std::nullopt;
    EbmlElement element;
    for (int i = 0; i < idLength; ++i) element.id = element.id << 8 | b[i];
    const std::uint8_t first = b[idLength];
    const int sizeLength = std::countl_zero(first) + 1;
    if (sizeLength > 8 || got < idLength + sizeLength) return std::nullopt;
    std::uint64_t size = first & (0xFFu >> sizeLength);
    bool unknown = size == (0xFFu >> sizeLength);
    for (int i = 1; i < sizeLength; ++i) {
        size = size << 8 | b[idLength + i];
        unknown = unknown && b[idLength + i] == 0xFF;
    }
    element.data = at + idLength + sizeLength;
    if (!unknown) {
        if (size > static_cast<std::uint64_t>(file.size())) return std::nullopt;
        element.size = static_cast<std::int64_t>(size);
    }
    return element;
}

std::uint64_t ebmlUnsigned(const OpenedFile& file, const EbmlElement& element) {
    std::uint8_t b[8];
    const std::int64_t length = std::min<std::int64_t>(element.size.value_or(0), 8);
    if (!readExactly(file, element.data, {b, static_cast<std::size_t>(length)})) return 0;
    std::uint64_t value = 0;
    for (std::int64_t i = 0; i < length; ++i) value = value << 8 | b[i];
    return value;
}

constexpr std::uint32_t ebmlHeaderID = 0x1A45DFA3, segmentID = 0x18538067, seekHeadID = 0x114D9B74, seekID = 0x4DBB,
                        seekIDID = 0x53AB, seekPositionID = 0x53AC, tagsID = 0x1254C367, tagID = 0x7373,
                        simpleTagID = 0x67C8;

// The SimpleTag elements of the Tags element at `at`, nested ones included: each is one entry of
// libavformat's metadata. The walk enters Tag and SimpleTag elements and steps over the rest by
// their sizes, so it needs no stack; an element it cannot read ends it.
std::uint64_t matroskaSimpleTags(const OpenedFile& file, std::int64_t at, TimeLimit& limit) {
    const auto tags = ebmlElement(file, at);
    if (!tags || tags->id != tagsID || !tags->size) return 0;
    const std::int64_t end = tags->data + *tags->size;
    std::uint64_t count = 0;
    for (at = tags->data; at < end && count <= mostCommentsForLibav && !limit.passed();) {
        const auto element = ebmlElement(file, at);
        if (!element || !element->size) break;
        if (element->id == simpleTagID) ++count;
        at = element->id == tagID || element->id == simpleTagID ? element->data : element->data + *element->size;
    }
    return count;
}

// Matroska: the SimpleTags of every Tags element libavformat may read, whether the Segment's
// top-level walk reaches it or a SeekHead points to it (libavformat follows both). Positions are
// kept in fixed arrays (libavformat itself follows no more than a few hundred top-level elements);
// an element of unknown size or one that cannot be read ends the walk with what it has counted.
bool tooManyInMatroska(const OpenedFile& file, std::int64_t at, TimeLimit& limit) {
    const auto header = ebmlElement(file, at);
    if (!header || header->id != ebmlHeaderID || !header->size) return false;
    const auto segment = ebmlElement(file, header->data + *header->size);
    if (!segment || segment->id != segmentID) return false;
    const std::int64_t segmentEnd = segment->size ? segment->data + *segment->size : file.size();

    std::array<std::int64_t, 256> tagsAt{}, seekHeadsAt{};
    std::size_t tagsCount = 0, seekHeadCount = 0;
    auto note = [](auto& positions, std::size_t& count, std::int64_t position) {
        if (count < positions.size() &&
            std::find(positions.begin(), positions.begin() + count, position) == positions.begin() + count)
            positions[count++] = position;
    };
    for (std::int64_t at = segment->data; at < segmentEnd && !limit.passed();) {
        const auto element = ebmlElement(file, at);
        if (!element || !element->size) break;
        if (element->id == tagsID) note(tagsAt, tagsCount, at);
        if (element->id == seekHeadID) note(seekHeadsAt, seekHeadCount, at);
        at = element->data + *element->size;
    }
    // Each SeekHead's Seek entries, which may name further SeekHeads.
    for (std::size_t i = 0; i < seekHeadCount && !limit.passed(); ++i) {
        const auto seekHead = ebmlElement(file, seekHeadsAt[i]);
        if (!seekHead || seekHead->id != seekHeadID || !seekHead->size) continue;
        const std::int64_t end = seekHead->data + *seekHead->size;
        std::uint32_t target = 0;
        std::int64_t position = -1; // none yet: every position lies past the segment's start
        for (std::int64_t at = seekHead->data; at < end && !limit.passed();) {
            const auto element = ebmlElement(file, at);
            if (!element || !element->size) break;
            if (element->id == seekID) {
                target = 0;
                position = -1;
                at = element->data;
                continue;
            }
            if (element->id == seekIDID) target = static_cast<std::uint32_t>(ebmlUnsigned(file, *element));
            if (element->id == seekPositionID)
                position = segment->data + static_cast<std::int64_t>(
                                               std::min<std::uint64_t>(ebmlUnsigned(file, *element), file.size()));
            if (position >= 0 && target == tagsID) note(tagsAt, tagsCount, position);
            if (position >= 0 && target == seekHeadID) note(seekHeadsAt, seekHeadCount, position);
            at = element->data + *element->size;
        }
    }
    std::uint64_t entries = 0;
    for (std::size_t i = 0; i < tagsCount; ++i) {
        entries += matroskaSimpleTags(file, tagsAt[i], limit);
        if (entries > mostCommentsForLibav || limit.passed()) return true;
    }
    return false;
}

} // namespace

bool tooManyCommentsForLibav(const OpenedFile& file, TimeLimit& limit) {
    // What libavformat reads of any file: ID3v2 tags at its start, an APEv2 tag at its end.
    if (leadingID3v2Frames(file, limit) + trailingAPEv2Items(file) > mostCommentsForLibav || limit.passed())
        return true;
    const std::int64_t at = afterID3v2(file);
    std::uint8_t magic[12];
    if (!readExactly(file, at, {magic, 4})) return false;
    if (std::memcmp(magic, "fLaC", 4) == 0) return tooManyInFLAC(file, at, limit);
    if (std::memcmp(magic, "OggS", 4) == 0) return tooManyInOgg(file, at, limit);
    if (std::memcmp(magic, "\x1A\x45\xDF\xA3", 4) == 0) return tooManyInMatroska(file, at, limit);
    if (std::memcmp(magic, "caff", 4) == 0) return tooManyInCAF(file, at, limit);
    if (std::memcmp(magic, "\x30\x26\xB2\x75", 4) == 0) return tooManyInASF(file, at, limit);
    if (readExactly(file, at, magic)) {
        if (std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WAVE", 4) == 0)
            return tooManyInIFF(file, at, false, limit);
        if (std::memcmp(magic, "FORM", 4) == 0 &&
            (std::memcmp(magic + 8, "AIFF", 4) == 0 || std::memcmp(magic + 8, "AIFC", 4) == 0))
            return tooManyInIFF(file, at, true, limit);
    }
    return false;
}

} // namespace TagReader
