#include "ID3v2Frames.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace TagReader::ID3v2 {

namespace {

// Frame flags of the format byte. Version 3 (%ijk00000): compression, encryption, grouping, whose
// additions come in that order: a 4-byte decompressed size, a method byte, a group byte.
constexpr std::uint16_t v3Compressed = 0x0080, v3Encrypted = 0x0040, v3Grouped = 0x0020;
// Version 4 (%0h00kmnp): grouping, compression, encryption, unsynchronisation, data length
// indicator, whose additions come in that order: a group byte, a method byte, a 4-byte length.
constexpr std::uint16_t v4Grouped = 0x0040, v4Compressed = 0x0008, v4Encrypted = 0x0004, v4Unsynchronised = 0x0002,
                        v4DataLength = 0x0001;

std::int64_t syncsafe(std::uint32_t field) {
    return (field & 0x7F) | (field & 0x7F00) >> 1 | (field & 0x7F0000) >> 2 | (field & 0x7F000000) >> 3;
}

// Undoes unsynchronisation in place: the 0x00 written after each 0xFF is dropped.
void unescape(std::vector<std::uint8_t>& bytes) {
    std::size_t out = 0;
    bool afterFF = false;
    for (const auto b : bytes) {
        if (afterFF && b == 0) {
            afterFF = false;
            continue;
        }
        afterFF = b == 0xFF;
        bytes[out++] = b;
    }
    bytes.resize(out);
}

// zlib data inflated, never past `most` bytes; none where they do not inflate whole.
std::optional<std::vector<std::uint8_t>> inflated(std::span<const std::uint8_t> in, std::int64_t most,
                                                  TimeLimit& limit) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    std::vector<std::uint8_t> out;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (limit.passed() || static_cast<std::int64_t>(out.size()) >= most) break;
        const std::size_t at = out.size();
        const std::size_t step = static_cast<std::size_t>(std::min<std::int64_t>(64 * 1024, most - at));
        out.resize(at + step);
        z.next_out = out.data() + at;
        z.avail_out = static_cast<uInt>(step);
        rc = inflate(&z, Z_NO_FLUSH);
        out.resize(at + (step - z.avail_out));
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// The picture of a frame's plain data (APIC, or PIC in version 2): the bytes after its format,
// type and description. None where the frame holds none.
std::optional<Foundation::Data> pictureOfFrame(const std::vector<std::uint8_t>& data, int version) {
    if (data.empty()) return std::nullopt;
    const std::uint8_t encoding = data[0];
    if (encoding > 4) return std::nullopt;
    std::size_t at = 1;
    if (version == 2) {
        at += 3; // the image format, three characters
    } else {
        const auto mimeEnd = std::find(data.begin() + 1, data.end(), std::uint8_t{0});
        if (mimeEnd == data.end()) return std::nullopt;
        at = static_cast<std::size_t>(mimeEnd - data.begin()) + 1;
    }
    ++at; // the picture type
    if (at > data.size()) return std::nullopt;
    // The description ends at its terminator: a zero byte, or a UTF-16 character of zero.
    const bool wide = encoding == 1 || encoding == 2 || encoding == 4;
    const std::size_t step = wide ? 2 : 1;
    for (;; at += step) {
        if (at + step > data.size()) return std::nullopt;
        if (data[at] == 0 && (!wide || data[at + 1] == 0)) break;
    }
    at += step;
    return Foundation::Data(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
}

} // namespace

FrameWalk::FrameWalk(FileReader& file, const ID3Header& header) : file_(file), header_(header) {
    // Version 4 unsynchronises frame by frame (the tag's flag says every frame is), and its sizes
    // count the bytes in the file; versions 2 and 3 unsynchronise the whole tag after the header,
    // frame headers and sizes included.
    if (header.isUnsynchronised && header.version != 4) unsync_.emplace(file);
    end_ = reader().offset() + header.tagSize;
    // With an extended header the frames start after it: decided once it is passed over.
    if (header.version == 4 && (header.flags & 0x40) == 0) decideSizeReading();
}

Result<bool> FrameWalk::skipExtendedHeader() {
    if (header_.version < 3 || (header_.flags & 0x40) == 0) return true;
    auto& r = reader();
    if (header_.version == 3) {
        // A 4-byte size that does not count itself.
        auto size = r.readInt(4);
        if (!size) return std::unexpected(std::move(size.error()));
        if (*size > end_ - r.offset()) return false;
        if (auto skipped = r.skip(*size); !skipped) return std::unexpected(std::move(skipped.error()));
    } else {
        // A syncsafe size that counts the whole extended header.
        auto size = r.readSyncsafeInt(4);
        if (!size) return std::unexpected(std::move(size.error()));
        if (*size < 4 || *size - 4 > end_ - r.offset()) return false;
        if (auto skipped = r.skip(*size - 4); !skipped) return std::unexpected(std::move(skipped.error()));
    }
    if (header_.version == 4) decideSizeReading(); // the frames start after it
    return true;
}

// iTunes wrote version 4 tags with plain 32-bit frame sizes. Each reading is followed frame by
// frame from the first: it fits where every frame ends at another frame's header, at the padding
// or at the tag's end. Plain sizes are taken for the tag when the syncsafe reading does not fit
// and the plain one does; otherwise (both fit, or neither) the standard's syncsafe sizes. Where
// no size field differs between the two, there is nothing to decide.
void FrameWalk::decideSizeReading() {
    sizeReading_ = SizeReading::syncsafe;
    auto& stream = file_.stream();
    const std::int64_t start = file_.offset();
    auto fits = [&](bool plain, bool& differs) {
        std::int64_t at = start;
        while (at < end_) {
            if (file_.timeLimit().passed()) return false;
            std::array<std::uint8_t, 10> h{};
            const auto want = std::min<std::int64_t>(10, end_ - at);
            stream.setOffset(at);
            if (stream.read(std::span(h.data(), static_cast<std::size_t>(want))) != want) return false;
            if (std::all_of(h.begin(), h.begin() + std::min<std::int64_t>(want, 4), [](auto b) { return b == 0; }))
                return true; // padding
            if (want < 10 || !std::all_of(h.begin(), h.begin() + 4, isFrameIdCharacter)) return false;
            const std::uint32_t field =
                std::uint32_t{h[4]} << 24 | std::uint32_t{h[5]} << 16 | std::uint32_t{h[6]} << 8 | h[7];
            const std::int64_t size = plain ? field : syncsafe(field);
            differs = differs || size != static_cast<std::int64_t>(field);
            if (size == 0) return true; // the frame loop stops there
            at += 10 + size;
        }
        return at == end_;
    };
    bool differs = false;
    const bool syncsafeFits = fits(false, differs);
    if (differs && !syncsafeFits) {
        bool ignored = false;
        if (fits(true, ignored)) sizeReading_ = SizeReading::plain;
    }
    stream.setOffset(start);
}

void FrameWalk::readFlags(FrameHeader& frame, std::uint16_t flags) const {
    frame.flags = flags;
    const auto f = flags;
    if (header_.version == 3) {
        frame.compressed = (f & v3Compressed) != 0;
        frame.encrypted = (f & v3Encrypted) != 0;
        frame.additions = (frame.compressed ? 4 : 0) + (frame.encrypted ? 1 : 0) + ((f & v3Grouped) ? 1 : 0);
    } else {
        frame.compressed = (f & v4Compressed) != 0;
        frame.encrypted = (f & v4Encrypted) != 0;
        frame.unsynchronised = (f & v4Unsynchronised) != 0 || header_.isUnsynchronised;
        // Compressed data always carry their length (writers that set only the compression flag
        // wrote it too).
        frame.additions =
            ((f & v4Grouped) ? 1 : 0) + (frame.encrypted ? 1 : 0) + ((f & v4DataLength) || frame.compressed ? 4 : 0);
    }
}

std::int64_t FrameWalk::sizeOf(std::int64_t field) const {
    return header_.version == 4 && sizeReading_ == SizeReading::syncsafe ? syncsafe(static_cast<std::uint32_t>(field))
                                                                         : field;
}

// The header in one read where it lies whole in the file and its identifier is ASCII, as nearly
// every header is; none otherwise (nothing consumed), for the field-by-field reads to say what is
// wrong.
std::optional<FrameHeader> FrameWalk::readHeaderAtOnce() {
    if (unsync_ || !file_.hasBytesAvailable()) return std::nullopt;
    const int idLength = header_.version == 2 ? 3 : 4;
    const int length = header_.version == 2 ? 6 : 10;
    const std::int64_t start = file_.offset();
    if (file_.fileSize() - start < length) return std::nullopt;
    std::array<std::uint8_t, 10> h{};
    auto& stream = file_.stream();
    if (stream.read(std::span(h.data(), static_cast<std::size_t>(length))) != length ||
        std::any_of(h.begin(), h.begin() + idLength, [](auto b) { return b >= 0x80; })) {
        stream.setOffset(start);
        return std::nullopt;
    }
    FrameHeader frame;
    frame.id.assign(reinterpret_cast<const char*>(h.data()), static_cast<std::size_t>(idLength));
    std::int64_t field = 0;
    for (int i = idLength; i < 2 * idLength; ++i) field = field << 8 | h[static_cast<std::size_t>(i)];
    frame.sizeField = field;
    frame.size = sizeOf(field);
    if (header_.version == 2) return frame;
    // A frame without a size ends the walk where its flags would start.
    if (frame.size <= 0) {
        stream.setOffset(start + 8);
        return frame;
    }
    readFlags(frame, static_cast<std::uint16_t>(h[8] << 8 | h[9]));
    return frame;
}

Result<FrameHeader> FrameWalk::readFrameHeader() {
    if (auto frame = readHeaderAtOnce()) return std::move(*frame);
    auto& r = reader();
    FrameHeader frame;
    const int version = header_.version;
    auto id = r.readString(version == 2 ? 3 : 4, TextEncoding::utf8);
    if (!id) return std::unexpected(std::move(id.error()));
    frame.id = std::move(*id);
    auto field = r.readInt(version == 2 ? 3 : 4);
    if (!field) return std::unexpected(std::move(field.error()));
    frame.sizeField = *field;
    frame.size = sizeOf(*field);
    if (frame.size <= 0 || version == 2) return frame;
    auto flags = r.readBytes(2);
    if (!flags) return std::unexpected(std::move(flags.error()));
    readFlags(frame, static_cast<std::uint16_t>((*flags)[0] << 8 | (*flags)[1]));
    return frame;
}

Result<void> FrameWalk::skip(const FrameHeader& frame) { return reader().skip(frame.size); }

Result<std::optional<std::vector<std::uint8_t>>> FrameWalk::data(const FrameHeader& frame) {
    auto bytes = reader().readBytes(frame.size);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (frame.encrypted || frame.additions > static_cast<std::int64_t>(bytes->size()))
        return std::optional<std::vector<std::uint8_t>>();
    bytes->erase(bytes->begin(), bytes->begin() + frame.additions);
    if (frame.unsynchronised) unescape(*bytes);
    if (frame.compressed) {
        auto plain = inflated(*bytes, mostInflatedBytes, reader().timeLimit());
        if (!plain) return std::optional<std::vector<std::uint8_t>>();
        return std::optional(std::move(*plain));
    }
    return std::optional(std::move(*bytes));
}

std::optional<std::optional<Foundation::Data>> pictureWhereLibavMisreads(FileReader& file) {
    const std::int64_t start = file.offset();
    auto header = ID3Reader::readHeader(file);
    if (!header || header->version < 2 || header->version > 4) return std::nullopt;
    // Walks the frames from the first, handing each to `visit` until it says to stop. Whether the
    // tag itself is in a shape libavformat misreads (known once an extended header is passed).
    auto walkFrames = [&](auto visit) {
        FrameWalk walk(file, *header);
        auto& r = walk.reader();
        auto frames = walk.skipExtendedHeader();
        while (frames && *frames && r.offset() < walk.end() && walk.end() - r.offset() >= walk.fewestBytesForAFrame()) {
            if (r.timeLimit().passed()) break;
            auto frame = walk.readFrameHeader();
            if (!frame || frame->size <= 0 || !visit(walk, *frame)) break;
        }
        return walk.libavMisreadsTag();
    };
    // Most tags libavformat reads right: their headers alone say so, and no picture is read.
    bool flagged = false;
    const bool misread = walkFrames([&](FrameWalk& walk, const FrameHeader& frame) {
        flagged = frame.hasFormatFlags();
        return !flagged && !walk.libavMisreadsTag() && walk.skip(frame).has_value();
    });
    if (!misread && !flagged) return std::nullopt;
    file.seek(start + header->headerSize);
    std::optional<Foundation::Data> picture;
    walkFrames([&](FrameWalk& walk, const FrameHeader& frame) {
        // A picture larger than the media framework would hand over is not read either.
        if (frame.id != (header->version == 2 ? "PIC" : "APIC") || frame.size > FrameWalk::mostInflatedBytes)
            return walk.skip(frame).has_value();
        // One that cannot be read (encrypted) leaves the next picture to be the cover.
        auto data = walk.data(frame);
        if (data && *data) picture = pictureOfFrame(**data, header->version);
        return data.has_value() && !picture;
    });
    return picture;
}

} // namespace TagReader::ID3v2
