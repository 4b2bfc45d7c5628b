#pragma once
// The frames of one ID3v2 tag as its writer laid them out, for every reader of ID3v2 (the tag
// readers and our own reading in place of libavformat): where each frame starts, what its size
// counts, what its flags add before its data, and its data made plain. Writers over the years
// produced more than the standard's plain form, and each shape is understood here only:
// - a version 2 or 3 tag unsynchronised as a whole: the frames are read through the
//   unsynchronising reader and their sizes count the bytes after un-escaping;
// - a version 4 tag whose sizes are plain 32-bit numbers (iTunes) instead of syncsafe ones;
// - frame flags: per-frame unsynchronisation (version 4, or every frame where the version 4
//   tag header says so), a data length indicator, a group byte, compression (zlib) and
//   encryption (passed over).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Data.hpp"
#include "TagReader/FormatReaders.hpp"

namespace TagReader::ID3v2 {

struct FrameHeader {
    std::string id;
    // The bytes after the header, as the tag counts them: delivered bytes in a version 2 or 3 tag
    // unsynchronised as a whole, else bytes of the file.
    std::int64_t size = 0;
    // The size field read as a plain big-endian number (version 4: before the syncsafe reading).
    std::int64_t sizeField = 0;
    std::uint16_t flags = 0;
    // What the data needs before it is the frame's value.
    bool unsynchronised = false; // un-escape it (version 4)
    bool compressed = false;     // inflate it
    bool encrypted = false;      // it cannot be read
    int additions = 0;           // bytes the flags add before the data (group, method, length)

    // Whether the data is the value as it stands.
    bool isPlain() const { return !unsynchronised && !compressed && !encrypted && additions == 0; }
    // Whether any flag of the frame's format byte is set (they change how the data is stored).
    bool hasFormatFlags() const { return (flags & 0xFF) != 0; }
};

enum class SizeReading { syncsafe, plain };

// The characters of a frame identifier.
inline bool isFrameIdCharacter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

class FrameWalk {
public:
    // Over the reader positioned right after the tag's 10-byte header (read into `header`).
    // A version 2 or 3 tag unsynchronised as a whole is read through an unsynchronising reader
    // from here on; the walk decides how a version 4 tag's sizes are read (sizeReading).
    FrameWalk(FileReader& file, const ID3Header& header);

    // The reader the frames are read through.
    BinaryReader& reader() { return unsync_ ? static_cast<BinaryReader&>(*unsync_) : file_; }
    // Where the tag ends, as offset() counts.
    std::int64_t end() const { return end_; }
    int version() const { return header_.version; }
    // Fewer bytes than this left before the tag's end hold no frame (8, not 10, in versions 3 and
    // 4: a header there is read even though its flags lie past the end).
    std::int64_t fewestBytesForAFrame() const { return header_.version == 2 ? 6 : 8; }
    // Whether the tag is in a shape libavformat is known to misread: unsynchronised as a whole,
    // version 4 with plain sizes. (Frames with format flags are seen one by one: hasFormatFlags.)
    bool libavMisreadsTag() const { return header_.isUnsynchronised || sizeReading_ == SizeReading::plain; }

    // Passes over an extended header (versions 3 and 4, header flag 0x40); false when it claims
    // more than the tag holds, so that no frames follow. Called before the first frame.
    Result<bool> skipExtendedHeader();
    // The next frame's header: identifier (decoded as UTF-8), size, flags.
    Result<FrameHeader> readFrameHeader();
    // Moves past the frame's data.
    Result<void> skip(const FrameHeader& frame);
    // The frame's data made plain: the bytes its flags add removed, un-escaped and inflated. None
    // for a frame that cannot be read (encrypted, or its compressed data do not inflate); read
    // failures pass through. The data read is never more than the file holds, and inflated data
    // never more than mostInflatedBytes.
    Result<std::optional<std::vector<std::uint8_t>>> data(const FrameHeader& frame);

    // As large as the media framework's largest picture.
    static constexpr std::int64_t mostInflatedBytes = 64ll * 1024 * 1024;

private:
    void decideSizeReading();
    std::optional<FrameHeader> readHeaderAtOnce();
    void readFlags(FrameHeader& frame, std::uint16_t flags) const;
    std::int64_t sizeOf(std::int64_t field) const;

    FileReader& file_;
    ID3Header header_;
    std::optional<UnsyncBinaryReader> unsync_;
    std::int64_t end_ = 0;
    SizeReading sizeReading_ = SizeReading::syncsafe;
};

// For an ID3v2 tag at the reader's position in a shape libavformat misreads (libavMisreadsTag, or
// a frame with format flags): the tag's first picture as its writer stored it, or none where it
// holds none that can be read. Nothing (the outer optional empty) for a tag libavformat reads
// right, or no tag.
std::optional<std::optional<Foundation::Data>> pictureWhereLibavMisreads(FileReader& file);

} // namespace TagReader::ID3v2
