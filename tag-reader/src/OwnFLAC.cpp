// FLAC as libavformat's flac demuxer reads it, and the Vorbis comments it shares with Ogg.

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

// Vorbis comments as libavformat stores them: the name in ASCII upper case, a repeated name's
// values joined by ";", empty names and values left out, then its renaming of the common names.
// Bytes after the last comment are allowed where libavformat passes them over (an Ogg comment
// header's framing bit and padding).
bool readVorbisComments(std::span<const std::uint8_t> block, Dictionary& dict, TimeLimit& limit, bool trailingBytes) {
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
        // Comments libavformat reads otherwise (no "=", pictures, chapters) or drops (empty
        // name or value, or a NUL, which ends its text early) are not modelled.
        if (equals == std::string_view::npos || equals == 0 || equals + 1 == comment.size() ||
            comment.find('\0') != std::string_view::npos)
            return false;
        std::string name(comment.substr(0, equals));
        for (char& c : name) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        if (name == "METADATA_BLOCK_PICTURE" || name.starts_with("CHAPTER")) return false;
        const std::string_view value = comment.substr(equals + 1);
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

namespace {

// The picture data of a FLAC PICTURE block when libavformat would attach it as it stands: a
// picture type it knows, a JPEG or PNG MIME type, and every length inside the block.
std::optional<Foundation::Data> flacPicture(std::span<const std::uint8_t> block) {
    std::size_t at = 0;
    auto take32 = [&](std::uint32_t& v) {
        if (block.size() - at < 4) return false;
        v = be32(block.data() + at);
        at += 4;
        return true;
    };
    std::uint32_t type = 0, mimeLength = 0, descriptionLength = 0, length = 0;
    if (!take32(type) || type > 20) return std::nullopt;
    if (!take32(mimeLength) || mimeLength == 0 || mimeLength >= 64 || block.size() - at < mimeLength)
        return std::nullopt;
    const std::string_view mime(reinterpret_cast<const char*>(block.data() + at), mimeLength);
    if (mime != "image/jpeg" && mime != "image/png") return std::nullopt;
    at += mimeLength;
    if (!take32(descriptionLength) || block.size() - at < descriptionLength) return std::nullopt;
    at += descriptionLength;
    if (block.size() - at < 16) return std::nullopt;
    at += 16; // width, height, colour depth, colours used
    if (!take32(length) || length == 0 || block.size() - at != length) return std::nullopt;
    return Foundation::Data(block.begin() + static_cast<std::ptrdiff_t>(at), block.end());
}

} // namespace

// A FLAC file from its first byte: STREAMINFO with the number of samples (the duration is
// samples times the time base 1/rate, as libavformat computes it), at most one comment block,
// and the first picture libavformat would attach.
std::optional<TagMap> flacWithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    const std::int64_t size = file.size();
    // An ID3v1 or APE tag at the end is left to libavformat.
    if (size >= 128) {
        std::uint8_t tail[3];
        if (!readExactly(file, size - 128, tail) || std::memcmp(tail, "TAG", 3) == 0) return std::nullopt;
    }
    if (size >= 32) {
        std::uint8_t ape[8];
        if (!readExactly(file, size - 32, ape) || std::memcmp(ape, "APETAGEX", 8) == 0) return std::nullopt;
    }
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
        if (type == 6 && artwork) { // only the first picture is attached as the artwork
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
        } else if (type == 4) {
            if (comments || !readVorbisComments(block, dict, limit)) return std::nullopt;
            comments = true;
        } else {
            artwork = flacPicture(block);
            if (!artwork) return std::nullopt;
        }
    }
    // An unknown count of samples makes libavformat estimate the length: its answer, not ours.
    if (samples == 0 || rate == 0) return std::nullopt;
    TagMap tags;
    if (artwork) tags.insert_or_assign(TagId::common(CommonTag::artwork), std::move(*artwork));
    storeCommonEntries(tags, [&](const char* key) { return dict.get(key); });
    const double timeBase = 1.0 / static_cast<double>(rate);
    finishEntries(tags, static_cast<double>(samples) * timeBase);
    return tags;
}

} // namespace TagReader::OwnReading
