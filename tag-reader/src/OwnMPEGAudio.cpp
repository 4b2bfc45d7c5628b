// MPEG audio as libavformat's mp3 demuxer reads it: ID3v2 and ID3v1 tags (ID3v2 also for WAVE id3
// chunks), and the length from a Xing, Info or VBRI header.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ID3v2Frames.hpp"
#include "OwnReading.hpp"

namespace TagReader::OwnReading {

namespace {

// ---- ID3v2 as libavformat reads it into a file's metadata (MP3 files, WAVE id3 chunks) ----

void appendUTF8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One string of an ID3v2 frame as libavformat decodes it, from `at` with `left` bytes of the frame
// remaining (both advanced as it reads): up to and with its terminator, Latin-1 to UTF-8, UTF-16
// by its byte-order mark or big-endian, UTF-8 as it stands. Unsure (a surrogate pair, a missing or
// wrong byte-order mark, an unknown encoding): nothing.
std::optional<std::string> id3String(std::span<const std::uint8_t> frame, std::size_t& at, std::size_t& left,
                                     std::uint8_t encoding) {
    std::string out;
    if (encoding == 0 || encoding == 3) {
        while (left > 0) {
            const std::uint8_t c = frame[at++];
            --left;
            if (c == 0) break;
            if (encoding == 0)
                appendUTF8(out, c);
            else
                out += static_cast<char>(c);
        }
        return out;
    }
    if (encoding != 1 && encoding != 2) return std::nullopt;
    bool little = false;
    if (encoding == 1) {
        if (left < 2) return std::nullopt;
        const std::uint16_t bom = static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
        if (bom != 0xFFFE && bom != 0xFEFF) return std::nullopt;
        little = bom == 0xFFFE;
        at += 2;
        left -= 2;
    }
    while (left > 1) {
        const std::uint16_t unit = little ? static_cast<std::uint16_t>(frame[at + 1] << 8 | frame[at])
                                          : static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
        at += 2;
        left -= 2;
        if (unit >= 0xD800 && unit <= 0xDFFF) return std::nullopt;
        if (unit == 0) break;
        appendUTF8(out, unit);
    }
    return out;
}

// libavformat's test of the four bytes where a frame would follow: a frame name or nothing (zeros).
bool looksLikeFrameStart(const OpenedFile& file, std::int64_t at) {
    std::uint8_t b[4];
    if (!readExactly(file, at, b)) return false;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;
    return std::all_of(b, b + 4, ID3v2::isFrameIdCharacter);
}

// How many whole steps of ten bytes from `at`, within `left` bytes, hold only zeros.
std::int64_t zeroSteps(const OpenedFile& file, std::int64_t at, std::int64_t left) {
    std::int64_t steps = 0;
    std::array<std::uint8_t, 4000> buffer; // whole steps
    while (left >= 10) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), left / 10 * 10));
        const auto got = file.read(at, std::span(buffer.data(), want));
        if (got < 10) break;
        const auto whole = got / 10 * 10;
        const std::uint8_t* begin = buffer.data();
        const std::uint8_t* end = begin + whole;
        const auto* nonzero = std::find_if(begin, end, [](std::uint8_t b) { return b != 0; });
        steps += (nonzero - begin) / 10;
        if (nonzero != end) break;
        at += whole;
        left -= whole;
    }
    return steps;
}

bool isID3v2Header(const std::uint8_t* b) {
    return b[0] == 'I' && b[1] == 'D' && b[2] == '3' && b[3] != 0xFF && b[4] != 0xFF &&
           ((b[6] | b[7] | b[8] | b[9]) & 0x80) == 0;
}

} // namespace

// An ID3v2.3 or 2.4 tag at `at` without tag-wide unsynchronisation, extended header or footer,
// whose frames carry no format flags: the text frames, comments and one picture. Anything else
// (another tag right after it, repeated names, lyrics, numbered genres we do not list) is left to
// libavformat.
std::optional<ID3v2Reading> readID3v2ForLibav(const OpenedFile& file, std::int64_t at, TimeLimit& limit) {
    std::uint8_t header[10];
    if (!readExactly(file, at, header) || !isID3v2Header(header)) return std::nullopt;
    const int version = header[3];
    if ((version != 3 && version != 4) || header[5] != 0) return std::nullopt;
    std::int64_t len =
        (header[6] & 0x7F) << 21 | (header[7] & 0x7F) << 14 | (header[8] & 0x7F) << 7 | (header[9] & 0x7F);
    ID3v2Reading out;
    out.end = at + 10 + len;
    if (out.end > file.size()) return std::nullopt;
    Dictionary& dict = out.dict; // the frame entries, renamed once all are read
    auto add = [&](std::string key, std::string value) {
        if (dict.find(key)) return false;
        if (key.size() == 4 && (key[0] == 'I' || key[0] == 'i')) out.infoLikeName = true;
        dict.add(std::move(key), std::move(value));
        return true;
    };
    // Frames are found by the one walk of every ID3v2 reader; what libavformat does with each
    // (its count of the bytes left, its look after a large size) is modelled here.
    const auto reader = FileReader::over(file);
    reader->ensureOpen();
    reader->seek(at + 10);
    ID3Header tagHeader;
    tagHeader.version = header[3];
    tagHeader.revision = header[4];
    tagHeader.tagSize = len;
    ID3v2::FrameWalk walk(*reader, tagHeader);
    // A tag libavformat misreads (here: plain sizes in version 4, which it takes frame by frame and
    // can lose the last of) is left to it; its cover is then the walk's own (MediaFramework.cpp).
    if (walk.libavMisreadsTag()) return std::nullopt;
    std::int64_t pos = at + 10;
    std::vector<std::uint8_t> body;
    while (len >= 10) {
        if (limit.passed()) return std::nullopt;
        reader->seek(pos);
        auto frame = walk.readFrameHeader();
        if (!frame) return std::nullopt;
        const auto tlen = static_cast<std::uint32_t>(frame->size);
        // libavformat takes a size that does not follow the 7-bit rule where the bytes after it
        // say so.
        if (version == 4 && frame->sizeField > 0x7F && frame->sizeField < len &&
            !looksLikeFrameStart(file, pos + 10 + static_cast<std::int64_t>(tlen)))
            return std::nullopt;
        len -= 10 + static_cast<std::int64_t>(tlen);
        if (len < 0) break;
        const std::int64_t bodyAt = pos + 10;
        pos = bodyAt + tlen;
        if (tlen == 0) {
            // Padding: libavformat steps over it ten bytes at a time, each step a frame of size 0.
            const auto steps = zeroSteps(file, pos, len);
            pos += 10 * steps;
            len -= 10 * steps;
            continue;
        }
        if (frame->id[0] == 0) break; // padding
        if (frame->hasFormatFlags()) return std::nullopt;
        const std::string& id = frame->id;
        const bool text = id[0] == 'T', comment = id == "COMM", picture = id == "APIC";
        if (id == "USLT") return std::nullopt;
        if (!text && !comment && !picture) continue;
        if (tlen > largestOwnBlock) return std::nullopt;
        body.resize(tlen);
        if (!readExactly(file, bodyAt, body)) return std::nullopt;
        std::size_t p = 1, left = tlen - 1;
        const std::uint8_t encoding = body[0];
        if (text) {
            auto value = id3String(body, p, left, encoding);
            if (!value) return std::nullopt;
            std::string key = id;
            if (id == "TCON") {
                const auto first = value->find_first_not_of(" \t\n\v\f\r");
                if (first != std::string::npos &&
                    ((*value)[first] == '(' || (*value)[first] == '+' || (*value)[first] == '-' ||
                     std::isdigit(static_cast<unsigned char>((*value)[first])))) {
                    // A genre by number: only the plain forms of the standard's numbers.
                    const std::string_view v(*value);
                    const auto digits = v.substr(v.starts_with('(') ? 1 : 0);
                    std::size_t n = 0, i = 0;
                    for (; i < digits.size() && i < 3 && std::isdigit(static_cast<unsigned char>(digits[i])); ++i)
                        n = n * 10 + static_cast<std::size_t>(digits[i] - '0');
                    const bool closed = v.starts_with('(') ? i < digits.size() && digits[i] == ')' : i == digits.size();
                    if (first != 0 || i == 0 || !closed || n >= std::size(id3v1Genres)) return std::nullopt;
                    *value = std::string(id3v1Genres[n]);
                }
            }
            if (id == "TXXX") {
                key = std::move(*value);
                value = id3String(body, p, left, encoding);
                if (!value) return std::nullopt;
            } else if (value->empty()) {
                continue;
            }
            if (!add(std::move(key), std::move(*value))) return std::nullopt;
        } else if (comment) {
            if (tlen < 4) continue;
            p = 4;
            left = tlen - 4;
            auto description = id3String(body, p, left, encoding);
            if (!description) return std::nullopt;
            auto value = id3String(body, p, left, encoding);
            if (!value) return std::nullopt;
            if (!add(description->empty() ? std::string("comment") : std::move(*description), std::move(*value)))
                return std::nullopt;
        } else {
            if (out.picture || tlen <= 4) return std::nullopt;
            const auto mimeEnd = std::find(body.begin() + 1, body.end(), std::uint8_t{0});
            if (mimeEnd == body.end()) return std::nullopt;
            const std::string_view mime(reinterpret_cast<const char*>(body.data() + 1),
                                        static_cast<std::size_t>(mimeEnd - body.begin() - 1));
            if (mime != "image/jpeg" && mime != "image/png") return std::nullopt;
            p = static_cast<std::size_t>(mimeEnd - body.begin()) + 2; // the terminator, the picture type
            if (p >= tlen) return std::nullopt;
            left = tlen - p;
            if (!id3String(body, p, left, encoding) || left == 0) return std::nullopt;
            out.picture = Foundation::Data(body.begin() + static_cast<std::ptrdiff_t>(p), body.end());
        }
    }
    // Another tag right after this one is read by libavformat too.
    std::uint8_t next[10];
    if (readExactly(file, out.end, next) && isID3v2Header(next)) return std::nullopt;
    if (!dict.rename(id3v2Renamed)) return std::nullopt;
    // The ID3v2.3 date frames (a four-digit year, day and month, hour and minute) become one date.
    auto dateFrame = [&](std::string_view name) -> const std::string* {
        for (const auto& [k, v] : dict.entries()) {
            if (k == name)
                return v.size() == 4 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })
                           ? &v
                           : nullptr;
        }
        return nullptr;
    };
    auto remove = [&](std::string_view name) { dict.remove(name); };
    if (const auto* year = dateFrame("TYER")) {
        std::string date = *year;
        remove("TYER");
        if (const auto* dayMonth = dateFrame("TDAT")) {
            date += "-" + dayMonth->substr(2, 2) + "-" + dayMonth->substr(0, 2);
            remove("TDAT");
            if (const auto* time = dateFrame("TIME")) {
                date += " " + time->substr(0, 2) + ":" + time->substr(2, 2);
                remove("TIME");
            }
        }
        remove("date");
        dict.add("date", std::move(date));
    }
    return out;
}

// An ID3v1 tag's fields as libavformat reads them: the bytes up to a NUL as they stand (not
// decoded from Latin-1), without trailing blanks; the track where byte 125 is 0; the genre by number.
std::optional<Dictionary> readID3v1ForLibav(const std::uint8_t* tag) {
    Dictionary dict;
    auto field = [&](const char* key, std::size_t at, std::size_t length) {
        std::string text;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < length && tag[at + i] != 0; ++i) {
            text += static_cast<char>(tag[at + i]);
            if (tag[at + i] != ' ') kept = text.size();
        }
        text.resize(kept);
        if (!text.empty()) dict.add(key, std::move(text));
    };
    field("title", 3, 30);
    field("artist", 33, 30);
    field("album", 63, 30);
    field("date", 93, 4);
    field("comment", 97, 30);
    if (tag[125] == 0 && tag[126] != 0) dict.add("track", std::to_string(tag[126]));
    if (tag[127] < std::size(id3v1Genres))
        dict.add("genre", std::string(id3v1Genres[tag[127]]));
    else if (tag[127] <= 191)
        return std::nullopt; // later genres: their names are not listed here
    return dict;
}

namespace {

// ---- MP3: ID3v2 or ID3v1, and the length from a Xing, Info or VBRI header

struct MPEGHeader {
    bool lsf = false;
    bool mono = false;
    std::uint32_t rate = 0;
    std::uint32_t frameSize = 0; // in bytes, the header included
};

// A layer III frame header libavformat accepts, with a bit rate (not free format).
std::optional<MPEGHeader> mpegLayer3Header(std::uint32_t h) {
    if ((h & 0xFFE00000) != 0xFFE00000 || (h & (3u << 19)) == 1u << 19 || (h & (3u << 17)) == 0 ||
        (h & (0xFu << 12)) == 0xFu << 12 || (h & (3u << 10)) == 3u << 10)
        return std::nullopt;
    if (4 - ((h >> 17) & 3) != 3 || ((h >> 12) & 0xF) == 0) return std::nullopt;
    MPEGHeader m;
    unsigned shift = 0;
    if (h & (1u << 20)) {
        m.lsf = (h & (1u << 19)) == 0;
        shift = m.lsf ? 1 : 0;
    } else {
        m.lsf = true;
        shift = 2;
    }
    static constexpr std::uint32_t rates[]{44100, 48000, 32000};
    m.rate = rates[(h >> 10) & 3] >> shift;
    m.mono = ((h >> 6) & 3) == 3;
    static constexpr std::uint32_t kilobits[2][15]{{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
                                                   {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
    m.frameSize = kilobits[m.lsf ? 1 : 0][(h >> 12) & 0xF] * 144000 / (m.rate << (m.lsf ? 1 : 0)) + ((h >> 9) & 1);
    return m;
}

} // namespace

// An MP3 file whose first frame (right after its ID3v2 tag, if any) holds a Xing, Info or VBRI
// header with the count of frames: libavformat's length is that count in its time base of
// 1/14112000 s. Without such a header libavformat estimates the length by reading frames: its
// answer, not ours. An APE tag is left to it too.
std::optional<TagMap> mp3WithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    const std::int64_t size = file.size();
    std::int64_t base = 0;
    std::optional<ID3v2Reading> id3;
    std::uint8_t head[10];
    if (!readExactly(file, 0, head)) return std::nullopt;
    if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') {
        id3 = readID3v2ForLibav(file, 0, limit);
        if (!id3) return std::nullopt;
        base = id3->end;
    }
    const FileTail tail(file);
    if (tail.holds(32, "APETAGEX") || tail.holds(160, "APETAGEX")) return std::nullopt;
    std::uint8_t frame[4];
    if (!readExactly(file, base, frame)) return std::nullopt;
    const auto mpeg = mpegLayer3Header(be32(frame));
    if (!mpeg) return std::nullopt;
    std::uint32_t frames = 0;
    std::uint8_t xing[12];
    const std::int64_t xingAt = base + 4 + (mpeg->lsf ? (mpeg->mono ? 9 : 17) : (mpeg->mono ? 17 : 32));
    bool haveXing = false;
    if (readExactly(file, xingAt, xing) && (std::memcmp(xing, "Xing", 4) == 0 || std::memcmp(xing, "Info", 4) == 0)) {
        haveXing = true;
        const std::uint32_t flags = be32(xing + 4);
        if (!(flags & 1)) return std::nullopt;
        frames = be32(xing + 8);
        if (flags & 2) {
            std::uint8_t bytes[4];
            if (!readExactly(file, xingAt + 12, bytes)) return std::nullopt;
            // A stated size far from the file's makes libavformat doubt the count.
            const std::uint64_t stated = be32(bytes), actual = static_cast<std::uint64_t>(size - base - 4);
            if (stated != 0) {
                const std::uint64_t least = std::min(stated, actual), delta = std::max(stated, actual) - least;
                if (delta > least >> 4) return std::nullopt;
            }
        }
    }
    std::uint8_t vbri[18];
    if (readExactly(file, base + 36, vbri) && std::memcmp(vbri, "VBRI", 4) == 0) {
        if (haveXing || vbri[4] != 0 || vbri[5] != 1) return std::nullopt;
        frames = be32(vbri + 14);
    }
    if (frames == 0) return std::nullopt;
    // libavformat then looks for two frames in a row after the header's frame, and refuses the file
    // where it reaches the end first. Only the plain case is ours: they follow right away.
    const std::int64_t audio = base + mpeg->frameSize;
    std::uint8_t first[4], second[4];
    if (!readExactly(file, audio, first)) return std::nullopt;
    const auto firstFrame = mpegLayer3Header(be32(first));
    if (!firstFrame || !readExactly(file, audio + firstFrame->frameSize, second)) return std::nullopt;
    constexpr std::uint32_t sameStream = 0xFFFE0CCF;
    if (!mpegLayer3Header(be32(second)) || (be32(first) & sameStream) != (be32(second) & sameStream))
        return std::nullopt;
    Dictionary dict;
    std::optional<Foundation::Data> picture;
    if (id3) {
        dict = std::move(id3->dict);
        picture = std::move(id3->picture);
    }
    if (dict.empty() && size > 128) {
        const std::uint8_t* tag = tail.fromEnd(128);
        if (!tag) return std::nullopt;
        if (std::memcmp(tag, "TAG", 3) == 0) {
            auto v1 = readID3v1ForLibav(tag);
            if (!v1) return std::nullopt;
            dict = std::move(*v1);
        }
    }
    const std::uint32_t samplesPerFrame = mpeg->lsf ? 576 : 1152;
    // av_rescale_q(frames, {spf, rate}, {1, 14112000}): every MPEG rate divides the time base.
    const auto ticks = static_cast<std::int64_t>(frames) * samplesPerFrame * (14112000 / mpeg->rate);
    return libavEntries(dict, std::move(picture), static_cast<double>(ticks) * (1.0 / 14112000.0));
}

} // namespace TagReader::OwnReading
