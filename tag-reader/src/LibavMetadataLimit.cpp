#include "LibavMetadataLimit.hpp"

#include <algorithm>
#include <array>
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

} // namespace

bool tooManyCommentsForLibav(const OpenedFile& file, TimeLimit& limit) {
    const std::int64_t at = afterID3v2(file);
    std::uint8_t magic[4];
    if (!readExactly(file, at, magic)) return false;
    if (std::memcmp(magic, "fLaC", 4) == 0) return tooManyInFLAC(file, at, limit);
    if (std::memcmp(magic, "OggS", 4) == 0) return tooManyInOgg(file, at, limit);
    return false;
}

} // namespace TagReader
