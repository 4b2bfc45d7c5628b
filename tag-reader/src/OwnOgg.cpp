// Ogg as libavformat's ogg demuxer reads it.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Foundation/ThreadOwned.hpp"
#include "OwnReading.hpp"

namespace TagReader::OwnReading {

namespace {

// ---- Ogg Vorbis: the comment header and the length from the granule positions, as libavformat's
// ogg demuxer reads them

std::uint64_t le64(const std::uint8_t* b) { return std::uint64_t{le32(b + 4)} << 32 | le32(b); }

// The longest page: its header, 255 lacing values and 255 segments of 255 bytes.
constexpr std::int64_t longestPage = 27 + 255 + 255 * 255;

// The checksum of Ogg pages (polynomial 0x04C11DB7, no reflection), carried on over `bytes`, a
// byte at a time from a table (or eight, from eight tables).
std::uint32_t crcByTable(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    // The tables give a byte's effect followed by 0 to 7 zero bytes.
    static const auto tables = [] {
        std::array<std::array<std::uint32_t, 256>, 8> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[0][i] = r;
        }
        for (std::size_t k = 1; k < 8; ++k) {
            for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
        }
        return t;
    }();
    const auto& t = tables;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        const std::uint32_t c = crc ^ be32(p);
        crc = t[7][c >> 24] ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; ++p, --n) crc = (crc << 8) ^ t[0][((crc >> 24) ^ *p) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
// x^n modulo the polynomial, as the 32 coefficients below x^32.
constexpr std::uint64_t xPowerModulo(int n) {
    std::uint32_t r = 1;
    for (int i = 0; i < n; ++i) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
    return r;
}

// The same checksum sixteen bytes a step, by carry-less multiplication: the bytes so far, as a
// polynomial of 128 bits H x^64 + L (the first bit highest), move on by 128 bits as
// H (x^192 mod P) + L (x^128 mod P), which keeps their remainder; the last 128 bits then go
// through the table. At least 16 bytes.
__attribute__((target("pclmul,ssse3"))) std::uint32_t crcByMultiplication(std::uint32_t crc,
                                                                          std::span<const std::uint8_t> bytes) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k =
        _mm_set_epi64x(static_cast<long long>(xPowerModulo(192)), static_cast<long long>(xPowerModulo(128)));
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    // Sixteen bytes, the first in the highest place.
    const auto load = [&]() __attribute__((target("pclmul,ssse3"))) {
        const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
        p += 16;
        n -= 16;
        return v;
    };
    __m128i x = _mm_xor_si128(load(), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    while (n >= 16) {
        const __m128i high = _mm_clmulepi64_si128(x, k, 0x11), low = _mm_clmulepi64_si128(x, k, 0x00);
        x = _mm_xor_si128(_mm_xor_si128(high, low), load());
    }
    std::uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(x, reverse));
    return crcByTable(crcByTable(0, last), {p, n});
}
#endif

std::uint32_t crcUpdate(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
    static const bool multiplication = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    if (multiplication && bytes.size() >= 64) return crcByMultiplication(crc, bytes);
#endif
    return crcByTable(crc, bytes);
}

// Whether the checksum of the page of this header (27 bytes and the lacing values) and body holds;
// its own field counts as zero.
bool checksumHolds(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body) {
    static constexpr std::uint8_t zeros[4]{};
    std::uint32_t crc = crcUpdate(0, header.first(22));
    crc = crcUpdate(crc, zeros);
    crc = crcUpdate(crc, header.subspan(26));
    return crcUpdate(crc, body) == le32(header.data() + 22);
}

struct OggPage {
    std::uint8_t flags = 0; // 1 continued, 2 first, 4 last
    std::int64_t granule = 0;
    std::uint32_t serial = 0;
    std::vector<std::uint8_t> lacing;
    std::vector<std::uint8_t> body;
    std::int64_t end = 0;
};

// Reads the page at `at` into `page` (its buffers kept from the page before, so that a comment
// header of hundreds of pages costs no allocation a page); false unless its checksum holds.
bool readOggPage(const OpenedFile& file, std::int64_t at, OggPage& page) {
    std::uint8_t h[27 + 255];
    if (!readExactly(file, at, {h, 27}) || std::memcmp(h, "OggS", 4) != 0 || h[4] != 0) return false;
    page.flags = h[5];
    page.granule = static_cast<std::int64_t>(le64(h + 6));
    page.serial = le32(h + 14);
    const std::span<std::uint8_t> header(h, 27 + std::size_t{h[26]});
    if (!readExactly(file, at + 27, header.subspan(27))) return false;
    page.lacing.assign(header.begin() + 27, header.end());
    std::size_t length = 0;
    for (const auto l : page.lacing) length += l;
    page.body.resize(length);
    if (!readExactly(file, at + static_cast<std::int64_t>(header.size()), page.body) ||
        !checksumHolds(header, page.body))
        return false;
    page.end = at + static_cast<std::int64_t>(header.size() + length);
    return true;
}

// The page at `at` whose checksum holds; nothing otherwise.
std::optional<OggPage> oggPageAt(const OpenedFile& file, std::int64_t at) {
    OggPage page;
    if (!readOggPage(file, at, page)) return std::nullopt;
    return page;
}

// What libavformat's Vorbis parser takes from the headers: the two block sizes and, per mode,
// whether it uses the long one (found from the end of the setup header, as it does).
struct VorbisModes {
    unsigned blocksize[2]{};
    std::vector<bool> longBlock;
    unsigned modeMask = 0, previousMask = 0;
};

bool readVorbisModes(std::span<const std::uint8_t> setup, VorbisModes& modes) {
    // Bits read backwards from the last byte's highest bit.
    const std::size_t total = setup.size() * 8;
    std::size_t position = 0;
    auto bit = [&](std::size_t p) {
        const std::size_t byte = setup.size() - 1 - p / 8;
        return (setup[byte] >> (7 - p % 8)) & 1;
    };
    auto bits = [&](std::size_t& p, int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | bit(p++);
        return v;
    };
    std::size_t framing = 0;
    while (total - position > 97) {
        if (bit(position++)) {
            framing = position;
            break;
        }
    }
    if (!framing) return false;
    // Modes as long as the bits look like modes; the count is the last one the bits before them state.
    unsigned count = 0, seen = 0;
    while (total - position >= 97) {
        if (bits(position, 8) > 63 || bits(position, 16) || bits(position, 16)) break;
        ++position;
        if (++seen > 64) break;
        std::size_t look = position;
        if (bits(look, 6) + 1 == seen) count = seen;
    }
    if (count == 0 || count > 63) return false;
    modes.longBlock.assign(count, false);
    position = framing;
    for (unsigned i = count; i-- > 0;) {
        position += 40;
        modes.longBlock[i] = bit(position++) != 0;
    }
    unsigned log2 = 0;
    while ((count - 1) >> (log2 + 1)) ++log2;
    modes.modeMask = ((1u << (log2 + 1)) - 1) << 1;
    modes.previousMask = (modes.modeMask | 1) + 1;
    return true;
}

// The header packets' bytes of the file being read on this thread, one after another, kept from
// file to file: a comment header with a picture is hundreds of KiB, which, allocated (and grown)
// and freed for every file, the heap hands back to the system and faults in again each time; that
// cost more than reading the file. A buffer grown past keptHeaderBytes by one file is let go at
// the next.
std::vector<std::uint8_t>& headerBuffer() {
    SONAVEL_THREAD_OWNED(thread_local std::vector<std::uint8_t> buffer);
    return buffer;
}
constexpr std::size_t keptHeaderBytes = 4 * 1024 * 1024;

// The start of an Ogg file of one logical stream: its header packets (in headerBuffer(), until
// the next file read on this thread), then the page on which the first audio packet ends and the
// first byte of each audio packet that ends there.
struct OggStart {
    std::uint32_t serial = 0;
    std::vector<std::span<const std::uint8_t>> headers;
    OggPage firstAudioPage;
    std::vector<std::uint8_t> firstBytes;
    std::vector<std::int64_t> checkedPages; // where the pages read start, in rising order
};

// The first page holds the first header alone; the pages of the headers have a granule position of
// 0 (or none); pages follow one another without gaps, of the one stream. Anything else is not ours.
// firstPage is the page at 0, read and checked already.
std::optional<OggStart> readOggStart(const OpenedFile& file, TimeLimit& limit, std::size_t headerCount,
                                     OggPage firstPage) {
    const std::int64_t size = file.size();
    std::int64_t at = 0;
    OggStart start;
    std::optional<OggPage> firstAudioPage;
    auto& bytes = headerBuffer();
    if (bytes.capacity() > keptHeaderBytes) std::vector<std::uint8_t>().swap(bytes);
    bytes.clear();
    // The headers' places in bytes; the packet under way is bytes from packetStart on.
    std::vector<std::pair<std::size_t, std::size_t>> headers;
    std::size_t packetStart = 0;
    bool continued = false, first = true;
    OggPage page = std::move(firstPage);
    while (!firstAudioPage) {
        if (limit.passed()) return std::nullopt;
        if (!first && !readOggPage(file, at, page)) return std::nullopt;
        start.checkedPages.push_back(at);
        at = page.end;
        if (first) {
            if (page.flags != 2) return std::nullopt;
            start.serial = page.serial;
        } else if (page.serial != start.serial || (page.flags & 2) || ((page.flags & 1) != 0) != continued) {
            return std::nullopt;
        }
        first = false;
        // Each packet's bytes on the page are taken at once: up to the segment that ends it.
        std::size_t offset = 0, taken = 0;
        for (std::size_t segment = 0; segment < page.lacing.size(); ++segment) {
            const std::uint8_t l = page.lacing[segment];
            offset += l;
            if (l == 255 && segment + 1 < page.lacing.size()) continue;
            bytes.insert(bytes.end(), page.body.begin() + static_cast<std::ptrdiff_t>(taken),
                         page.body.begin() + static_cast<std::ptrdiff_t>(offset));
            taken = offset;
            if (bytes.size() - packetStart > largestOwnBlock) return std::nullopt;
            if (l == 255) continue;
            if (headers.size() < headerCount) {
                headers.emplace_back(packetStart, bytes.size() - packetStart);
                packetStart = bytes.size();
                continue;
            }
            if (bytes.size() > packetStart) {
                start.firstBytes.push_back(bytes[packetStart]);
                if (!firstAudioPage) firstAudioPage = page;
            } else if (start.firstBytes.empty()) {
                return std::nullopt;
            }
            bytes.resize(packetStart);
        }
        continued = bytes.size() > packetStart || (!page.lacing.empty() && page.lacing.back() == 255);
        // A page on which no packet ends has no granule position (-1).
        if (headers.size() < headerCount && page.granule != 0 && page.granule != -1) return std::nullopt;
        if (page.flags & 2) {
            if (headers.size() != 1 || continued) return std::nullopt;
        }
        if (at >= size && !firstAudioPage) return std::nullopt;
    }
    for (const auto& [headerAt, length] : headers) start.headers.push_back(std::span(bytes).subspan(headerAt, length));
    start.firstAudioPage = std::move(*firstAudioPage);
    return start;
}

// Where libavformat starts its walk for the length: the first "OggS" in the last 64 KiB (the
// longest page), looked for a few KiB at a time (the last three bytes of each piece again at the
// start of the next); none where there is none.
std::optional<std::int64_t> firstCaptureOfTail(const OpenedFile& file) {
    const std::int64_t size = file.size();
    static constexpr std::string_view capture("OggS");
    std::int64_t at = std::max<std::int64_t>(0, size - longestPage);
    for (std::array<std::uint8_t, 4096> piece{};; at += static_cast<std::int64_t>(piece.size()) - 3) {
        if (size - at < 4) return std::nullopt;
        const auto part = std::span(piece).first(static_cast<std::size_t>(std::min<std::int64_t>(4096, size - at)));
        if (!readExactly(file, at, part)) return std::nullopt;
        const auto found = std::search(part.begin(), part.end(), capture.begin(), capture.end());
        if (found != part.end()) return at + (found - part.begin());
    }
}

// Whether "OggS" occurs in these bytes.
bool holdsCapture(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    while (end - p >= 4) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, 'O', static_cast<std::size_t>(end - p - 3)));
        if (!p) return false;
        if (p[1] == 'g' && p[2] == 'g' && p[3] == 'S') return true;
        ++p;
    }
    return false;
}

// A page of the walk over the end of the file, as its header states it.
struct TailPage {
    std::int64_t at = 0, length = 0; // length: header, lacing values and body
    std::int64_t granule = 0;
};

// Whether the checksum of this page holds, read whole into `bytes`.
bool tailPageHolds(const OpenedFile& file, const TailPage& page, std::vector<std::uint8_t>& bytes) {
    bytes.resize(static_cast<std::size_t>(page.length));
    if (!readExactly(file, page.at, bytes)) return false;
    const std::span<const std::uint8_t> header(bytes.data(), 27 + std::size_t{bytes[26]});
    return checksumHolds(header, std::span(bytes).subspan(header.size()));
}

// The last granule position of the stream, as libavformat finds it by checking every page of
// the last 64 KiB from the first page boundary there: it takes the last granule position that is
// neither 0 nor -1. Only a walk where every page holds, to the end of the file, is ours.
std::optional<std::int64_t> lastGranuleCheckingEveryPage(const OpenedFile& file, std::span<const TailPage> pages,
                                                         std::span<const std::int64_t> checkedPages) {
    std::int64_t last = -1;
    std::vector<std::uint8_t> page;
    for (const auto& p : pages) {
        if (!std::binary_search(checkedPages.begin(), checkedPages.end(), p.at) && !tailPageHolds(file, p, page))
            return std::nullopt;
        if (p.granule != -1 && p.granule != 0) last = p.granule;
    }
    if (last <= 0) return std::nullopt;
    return last;
}

// The last granule position of the stream, as libavformat finds it: it reads the pages of the
// last 64 KiB from the first "OggS" there and takes the last granule position that is neither 0
// nor -1. A page whose checksum fails it passes over, looking for the next "OggS" from the fifth
// byte of that page (after going back once to the fifth byte of the last page that held). So
// where the pages there follow one another to the end of the file, and no "OggS" lies within a
// page it may look through, its walk meets every one of them, whichever hold; the last page,
// whose checksum is checked here, is then the one whose position it takes. Only that page needs
// its checksum; the others need only the look for "OggS" (the pages of the start, checked
// already, not even that, where the page after them holds too). Anything else is left to the
// walk that checks every page, as libavformat's would, or to libavformat.
std::optional<std::int64_t> lastGranule(const OpenedFile& file, std::uint32_t serial,
                                        std::span<const std::int64_t> checkedPages) {
    const std::int64_t size = file.size();
    const auto first = firstCaptureOfTail(file);
    if (!first) return std::nullopt;
    // The pages from there as their headers chain them; each of the one stream.
    std::vector<TailPage> pages;
    for (std::int64_t at = *first; at < size;) {
        std::uint8_t h[27 + 255];
        const auto headerRead =
            std::span(h).first(static_cast<std::size_t>(std::min<std::int64_t>(sizeof h, size - at)));
        if (headerRead.size() < 27 || !readExactly(file, at, headerRead) || std::memcmp(h, "OggS", 4) != 0 ||
            h[4] != 0 || le32(h + 14) != serial || headerRead.size() < 27 + std::size_t{h[26]})
            return std::nullopt;
        std::int64_t length = 27 + std::int64_t{h[26]};
        for (std::size_t i = 0; i < h[26]; ++i) length += h[27 + i];
        if (size - at < length) return std::nullopt;
        pages.push_back({at, length, static_cast<std::int64_t>(le64(h + 6))});
        at += length;
    }
    auto checked = [&](std::int64_t at) { return std::binary_search(checkedPages.begin(), checkedPages.end(), at); };
    const auto& last = pages.back();
    if (last.granule == 0 || last.granule == -1) return lastGranuleCheckingEveryPage(file, pages, checkedPages);
    // A position before the start is no length of ours.
    if (last.granule < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    if (!checked(last.at) && !tailPageHolds(file, last, bytes)) return std::nullopt;
    // The others: libavformat looks through a page for "OggS" where it fails, or where the page
    // after it fails. (Its look from a page's fifth byte gives up after the longest page's length,
    // but every page before the last here is shorter: all of them lie within that length.)
    for (std::size_t i = 0; i + 1 < pages.size(); ++i) {
        const auto& p = pages[i];
        const bool nextHolds = i + 2 == pages.size() || checked(pages[i + 1].at);
        if (checked(p.at) && nextHolds) continue;
        bytes.resize(static_cast<std::size_t>(p.length - 4));
        if (!readExactly(file, p.at + 4, bytes)) return std::nullopt;
        if (holdsCapture(bytes)) return lastGranuleCheckingEveryPage(file, pages, checkedPages);
    }
    return last.granule;
}

// One Vorbis stream: the metadata and pictures are its comment header's, the length the last
// page's granule position in the time base 1/rate, less where the first audio page starts. That
// start is 0 where the first page's packets last at least its granule position (libavformat
// counts back from it); a later start goes to libavformat.
std::optional<TagMap> oggVorbisWithoutLibav(const OpenedFile& file, TimeLimit& limit, OggPage firstPage) {
    auto start = readOggStart(file, limit, 3, std::move(firstPage));
    if (!start) return std::nullopt;
    // The identification header: version 0, channels, rate, and the two block sizes.
    const auto& id = start->headers[0];
    if (id.size() != 30 || std::memcmp(id.data(), "\x01vorbis", 7) != 0 || le32(id.data() + 7) != 0 || id[11] == 0)
        return std::nullopt;
    const std::uint32_t rate = le32(id.data() + 12);
    VorbisModes modes;
    modes.blocksize[0] = 1u << (id[28] & 0x0F);
    modes.blocksize[1] = 1u << (id[28] >> 4);
    if (rate == 0 || rate > 0x7FFFFFFF || modes.blocksize[0] < 64 || modes.blocksize[0] > modes.blocksize[1] ||
        modes.blocksize[1] > 8192 || id[29] != 1)
        return std::nullopt;
    // libavformat reads the comment header less its last byte (the framing bit).
    Dictionary dict;
    std::optional<Foundation::Data> artwork;
    const auto& comments = start->headers[1];
    if (comments.size() < 8 || std::memcmp(comments.data(), "\x03vorbis", 7) != 0 ||
        !readVorbisComments(std::span(comments).subspan(7, comments.size() - 8), dict, limit, true, artwork))
        return std::nullopt;
    const auto& setup = start->headers[2];
    if (setup.size() < 8 || std::memcmp(setup.data(), "\x05vorbis", 7) != 0 || !readVorbisModes(setup, modes))
        return std::nullopt;
    // libavformat counts the first page's packets from the first audio packet; where they last at
    // least the page's granule position the stream starts at 0. The block before the first packet
    // is taken as short, the least it can be.
    const auto& firstAudioPage = start->firstAudioPage;
    if ((firstAudioPage.flags & 4) || firstAudioPage.granule < 0) return std::nullopt;
    std::int64_t counted = 0;
    unsigned previous = modes.blocksize[0];
    for (const std::uint8_t first : start->firstBytes) {
        if (first & 1) return std::nullopt;
        const unsigned mode = modes.longBlock.size() == 1 ? 0 : (first & modes.modeMask) >> 1;
        if (mode >= modes.longBlock.size()) return std::nullopt;
        if (modes.longBlock[mode]) previous = modes.blocksize[(first & modes.previousMask) ? 1 : 0];
        const unsigned current = modes.blocksize[modes.longBlock[mode] ? 1 : 0];
        counted += (previous + current) >> 2;
        previous = current;
    }
    if (firstAudioPage.granule - counted > 0) return std::nullopt;
    const auto last = lastGranule(file, start->serial, start->checkedPages);
    if (!last) return std::nullopt;
    const double timeBase = 1.0 / static_cast<double>(rate);
    return libavEntries(dict, std::move(artwork), static_cast<double>(*last) * timeBase);
}

// One Opus stream: the metadata and pictures are its comment header's (OpusTags), the length the
// last page's granule position in the time base 1/48000 whatever the input rate. libavformat takes
// that position whole: neither the pre-skip nor where the stream starts is taken off.
std::optional<TagMap> oggOpusWithoutLibav(const OpenedFile& file, TimeLimit& limit, OggPage firstPage) {
    auto start = readOggStart(file, limit, 2, std::move(firstPage));
    if (!start) return std::nullopt;
    // The identification header (OpusHead): a version libavformat accepts, and some channels.
    const auto& head = start->headers[0];
    if (head.size() < 19 || std::memcmp(head.data(), "OpusHead", 8) != 0 || (head[8] & 0xF0) != 0 || head[9] == 0)
        return std::nullopt;
    Dictionary dict;
    std::optional<Foundation::Data> artwork;
    const auto& comments = start->headers[1];
    if (comments.size() < 8 || std::memcmp(comments.data(), "OpusTags", 8) != 0 ||
        !readVorbisComments(std::span(comments).subspan(8), dict, limit, true, artwork))
        return std::nullopt;
    const auto last = lastGranule(file, start->serial, start->checkedPages);
    if (!last) return std::nullopt;
    const double timeBase = 1.0 / 48000.0;
    return libavEntries(dict, std::move(artwork), static_cast<double>(*last) * timeBase);
}

} // namespace

// An Ogg file of one Vorbis or Opus stream, named by its first packet. Other codecs, other streams,
// chained streams, a page with a bad checksum and anything unexpected go to libavformat.
std::optional<TagMap> oggWithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    auto first = oggPageAt(file, 0);
    if (!first) return std::nullopt;
    auto is = [&](std::string_view magic) {
        return first->body.size() >= magic.size() && std::memcmp(first->body.data(), magic.data(), magic.size()) == 0;
    };
    if (is("\x01vorbis")) return oggVorbisWithoutLibav(file, limit, std::move(*first));
    if (is("OpusHead")) return oggOpusWithoutLibav(file, limit, std::move(*first));
    return std::nullopt;
}

} // namespace TagReader::OwnReading
