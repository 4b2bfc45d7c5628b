// FLAC as libavformat's flac demuxer reads it, and the Vorbis comments it shares with Ogg.

#include <algorithm>
#include <array>
#include <bit>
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

// libavformat's base64 decoder: what stops it (a NUL, "=" or a character outside the alphabet),
// whether that ends the text validly, and the bytes written, into room for three quarters of the
// text's length. Nothing where it reports the text invalid.
std::optional<std::vector<std::uint8_t>> base64AsLibav(std::string_view text) {
    static constexpr std::uint8_t end = 0xFE, invalid = 0xFF;
    static const auto codes = [] {
        std::array<std::uint8_t, 256> c{};
        c.fill(invalid);
        static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            c[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
        c[0] = c['='] = end;
        return c;
    }();
    // The text is read up to its terminating NUL, which the caller has made sure is its only one.
    auto code = [&](std::size_t i) -> unsigned {
        return i < text.size() ? codes[static_cast<std::uint8_t>(text[i])] : end;
    };
    const std::size_t room = text.size() * 3 / 4;
    std::vector<std::uint8_t> out(room);
    std::size_t in = 0, written = 0;
    unsigned bits = invalid, value = 0;
    int stoppedAt = -1; // the place in its group of four of the character that ended the text
    auto group = [&] {
        for (int i = 0; i < 4; ++i) {
            bits = code(in + static_cast<std::size_t>(i));
            if (bits & 0x80) {
                stoppedAt = i;
                return false;
            }
            value = i ? (value << 6) + bits : bits;
        }
        return true;
    };
    auto put = [&](unsigned byte) {
        if (written < room) out[written++] = static_cast<std::uint8_t>(byte);
    };
    // Each character's six bits already in their place in a group of four, or the top bit for one
    // that ends the text (a picture comment is hundreds of thousands of characters).
    static const auto placed = [] {
        std::array<std::array<std::uint32_t, 256>, 4> p{};
        for (std::size_t i = 0; i < 256; ++i) {
            for (std::size_t place = 0; place < 4; ++place)
                p[place][i] = codes[i] & 0x80 ? 0x80000000u : std::uint32_t{codes[i]} << (18 - 6 * place);
        }
        return p;
    }();
    bool stopped = false;
    // Whole groups while there is room for more than three bytes: their characters all lie
    // within the text (room is three quarters of its length), and the fourth byte each group
    // writes is room the next one writes over.
    const auto* chars = reinterpret_cast<const std::uint8_t*>(text.data());
    while (room - written > 3) {
        const std::uint32_t group4 =
            placed[0][chars[in]] | placed[1][chars[in + 1]] | placed[2][chars[in + 2]] | placed[3][chars[in + 3]];
        if (group4 & 0x80000000u) {
            stopped = !group();
            break;
        }
        const std::uint32_t bytes =
            std::endian::native == std::endian::little ? __builtin_bswap32(group4 << 8) : group4 << 8;
        std::memcpy(out.data() + written, &bytes, 4);
        value = group4;
        written += 3;
        in += 4;
    }
    if (!stopped && written < room) {
        if (group()) {
            put(value >> 16), put(value >> 8), put(value);
            in += 4;
        } else {
            stopped = true;
        }
    }
    if (!stopped) {
        // The rest is only checked.
        while (!((bits = code(in)) & 0x80)) ++in;
        stoppedAt = 0;
    }
    if (stoppedAt == 3) {
        put(value >> 10);
        value <<= 2;
    }
    if (stoppedAt == 3 || stoppedAt == 2) put(value >> 4);
    if (bits & 1) return std::nullopt;
    out.resize(written);
    return out;
}

} // namespace

namespace {

// Where the picture of a FLAC picture block lies, as libavformat's parser reads the block: any
// picture type (an unknown one is read as "Other"), a MIME type it knows (compared up to its first
// NUL), lengths that fit, and the picture's bytes, of which any after the stated length are
// passed over. It attaches nothing where a check fails, and carries on. Read from the block's
// first bytes `head` (all of them, or enough to reach the picture's length); needMore where they
// are too few.
struct PicturePlace {
    bool modelled = true; // false: libavformat reads it in a way not modelled here
    bool needMore = false;
    bool attached = false;
    std::size_t at = 0, length = 0;
};
PicturePlace flacPicturePlace(std::span<const std::uint8_t> head, std::size_t blockSize, bool flacBlock) {
    if (blockSize < 34) return {};
    auto have = [&](std::size_t end) { return end <= head.size(); };
    std::size_t at = 4; // the picture type
    if (!have(at + 4)) return {.needMore = true};
    const std::uint32_t mimeLength = be32(head.data() + at);
    at += 4;
    if (mimeLength == 0 || mimeLength >= 64 || mimeLength + 24 > blockSize - at) return {};
    if (!have(at + mimeLength + 4)) return {.needMore = true};
    std::string_view mime(reinterpret_cast<const char*>(head.data() + at), mimeLength);
    mime = mime.substr(0, mime.find('\0'));
    static constexpr std::string_view known[]{"image/gif",  "image/jpeg", "image/jpg", "image/png",
                                              "image/tiff", "image/bmp",  "JPG",       "PNG"};
    if (std::find(std::begin(known), std::end(known), mime) == std::end(known)) return {};
    at += mimeLength;
    const std::uint32_t descriptionLength = be32(head.data() + at);
    at += 4;
    if (descriptionLength > blockSize - at - 20) return {};
    at += descriptionLength + 16; // the description, width, height, colour depth, colours used
    if (!have(at + 4)) return {.needMore = true};
    const std::uint32_t length = be32(head.data() + at);
    at += 4;
    const std::size_t left = blockSize - at;
    if (length == 0 || length > left) {
        // In a FLAC block libavformat takes a length larger by a multiple of 2^24 as cut short by
        // a writer, and reads the rest from the file after the block.
        if (flacBlock && length > left && length <= 500 * 1024 * 1024 && (length & 0xFFFFFF) == left)
            return {.modelled = false};
        return {};
    }
    return {.attached = true, .at = at, .length = length};
}

} // namespace

// A FLAC picture block as libavformat's parser reads it (flacPicturePlace).
PictureReading flacPictureAsLibav(std::span<const std::uint8_t> block, bool flacBlock) {
    const auto place = flacPicturePlace(block, block.size(), flacBlock);
    if (!place.modelled) return {.modelled = false, .picture = std::nullopt};
    if (!place.attached) return {};
    return {.modelled = true, .picture = Foundation::Data(block.subspan(place.at, place.length))};
}

// Vorbis comments as libavformat stores them: the name in ASCII upper case, a repeated name's
// values joined by ";", empty names and values left out, then its renaming of the common names.
// A METADATA_BLOCK_PICTURE comment is a FLAC picture block in base64, which libavformat attaches
// as a picture instead of storing it; the first picture attached is the artwork. Bytes after the
// last comment are allowed where libavformat passes them over (an Ogg comment header's framing
// bit and padding).
bool readVorbisComments(std::span<const std::uint8_t> block, Dictionary& dict, TimeLimit& limit, bool trailingBytes,
                        std::optional<Foundation::Data>& artwork) {
    std::size_t at = 0;
    auto take32 = [&](std::uint32_t& v) {
        if (block.size() - at < 4) return false;
        v = le32(block.data() + at);
        at += 4;
        return true;
    };
    std::uint32_t vendorLength = 0, count = 0;
    if (!take32(vendorLength) || block.size() - at < vendorLength) return false;
    at += vendorLength;
    if (!take32(count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (limit.passed()) return false;
        std::uint32_t length = 0;
        if (!take32(length) || block.size() - at < length) return false;
        std::string_view comment(reinterpret_cast<const char*>(block.data() + at), length);
        at += length;
        const auto equals = comment.find('=');
        // Comments libavformat reads otherwise (no "=", chapters) or cuts short (at a NUL, which
        // ends its text) are not modelled.
        if (equals == std::string_view::npos || comment.find('\0') != std::string_view::npos) return false;
        // libavformat passes over a comment of an empty name or value.
        if (equals == 0 || equals + 1 == comment.size()) continue;
        std::string name(comment.substr(0, equals));
        for (char& c : name) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        if (name.starts_with("CHAPTER")) return false;
        const std::string_view value = comment.substr(equals + 1);
        if (name == "METADATA_BLOCK_PICTURE") {
            // Only the first picture attached counts, and a comment's picture is always one
            // libavformat reads as modelled here: once there is one, the others need no decoding.
            if (artwork) continue;
            // Text that is not base64, or decodes to nothing, attaches nothing.
            auto decoded = base64AsLibav(value);
            if (!decoded || decoded->empty()) continue;
            const auto place = flacPicturePlace(*decoded, decoded->size(), false);
            if (!place.modelled) return false;
            if (place.attached) {
                // The decoded block becomes the picture where it lies.
                decoded->erase(decoded->begin(), decoded->begin() + static_cast<std::ptrdiff_t>(place.at));
                decoded->resize(place.length);
                artwork = Foundation::Data(std::move(*decoded));
            }
            continue;
        }
        if (auto* existing = dict.find(name)) {
            *existing += ';';
            existing->append(value);
        } else {
            dict.add(std::move(name), std::string(value));
        }
    }
    if (at != block.size() && !trailingBytes) return false;
    // libavformat's renaming; a renamed name that meets one already present is not modelled.
    return dict.rename(vorbisRenamed);
}

// A FLAC file from its first byte: STREAMINFO with the number of samples (the duration is
// samples times the time base 1/rate, as libavformat computes it), at most one comment block,
// and the first picture libavformat attaches, from a picture block or a picture comment.
std::optional<TagMap> flacWithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    const std::int64_t size = file.size();
    // An ID3v1 or APE tag at the end is left to libavformat.
    const FileTail tail(file);
    if (size >= 32 && !tail.read) return std::nullopt;
    if (tail.holds(128, "TAG") || tail.holds(32, "APETAGEX")) return std::nullopt;
    std::int64_t at = 4;
    bool last = false, first = true, comments = false;
    std::uint64_t samples = 0;
    std::uint32_t rate = 0;
    Dictionary dict;
    std::optional<Foundation::Data> artwork;
    std::vector<std::uint8_t> block;
    while (!last) {
        if (limit.passed()) return std::nullopt;
        std::uint8_t header[4];
        if (!readExactly(file, at, header)) return std::nullopt;
        last = (header[0] & 0x80) != 0;
        const int type = header[0] & 0x7F;
        const std::uint32_t length = std::uint32_t{header[1]} << 16 | std::uint32_t{header[2]} << 8 | header[3];
        at += 4;
        if (length > largestOwnBlock || length > size - at) return std::nullopt;
        if (first != (type == 0)) return std::nullopt;
        first = false;
        // Padding, application data and the seek table say nothing libavformat reports here.
        if (type == 1 || type == 2 || type == 3) {
            at += length;
            continue;
        }
        if (type != 0 && type != 4 && type != 6) return std::nullopt;
        if (type == 6) {
            // A picture block's header first: the picture's bytes are then read straight into the
            // artwork, or not at all where there is one already. Every picture block is read (one
            // that libavformat completes from the bytes after it moves where it reads the next).
            std::uint8_t headBytes[512];
            const auto head = std::span(headBytes).first(std::min<std::size_t>(sizeof headBytes, length));
            if (!readExactly(file, at, head)) return std::nullopt;
            auto place = flacPicturePlace(head, length, true);
            if (place.needMore) {
                block.resize(length);
                if (!readExactly(file, at, block)) return std::nullopt;
                place = flacPicturePlace(block, length, true);
            }
            if (!place.modelled) return std::nullopt;
            if (place.attached && !artwork) {
                Foundation::Data picture(place.length);
                if (!readExactly(file, at + static_cast<std::int64_t>(place.at), picture)) return std::nullopt;
                artwork = std::move(picture);
            }
            at += length;
            continue;
        }
        block.resize(length);
        if (!readExactly(file, at, block)) return std::nullopt;
        at += length;
        if (type == 0) {
            if (length != 34) return std::nullopt;
            rate = std::uint32_t{block[10]} << 12 | std::uint32_t{block[11]} << 4 | block[12] >> 4;
            samples = std::uint64_t{block[13] & 0x0Fu} << 32 | be32(block.data() + 14);
        } else {
            if (comments || !readVorbisComments(block, dict, limit, false, artwork)) return std::nullopt;
            comments = true;
        }
    }
    // An unknown count of samples makes libavformat estimate the length: its answer, not ours.
    if (samples == 0 || rate == 0) return std::nullopt;
    const double timeBase = 1.0 / static_cast<double>(rate);
    return libavEntries(dict, std::move(artwork), static_cast<double>(samples) * timeBase);
}

} // namespace TagReader::OwnReading
