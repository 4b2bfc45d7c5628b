#pragma once
// Byte readers over one file: the plain reader and the one that undoes ID3v2
// unsynchronisation. Every failure is a TagReaderError::decodingError.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Foundation/Data.hpp"
#include "TagReader/TagReaderError.hpp"

namespace TagReader {

template <class T>
using Result = std::expected<T, TagReaderError>;

// When a read gives up: every loop over a file's structures asks a TimeLimit at each turn, so that a
// file crafted to keep a reader busy costs at most the time its caller allows.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline noDeadline = Deadline::max();

// What a read that passed its deadline fails with.
TagReaderError timeLimitReached();

// Whether a deadline has passed. It looks at the clock at the first question and then at every
// 256th (a loop's turn costs far less than a clock read), and stays passed once it has.
class TimeLimit {
public:
    explicit TimeLimit(Deadline deadline = noDeadline) : deadline_(deadline) {}
    Deadline deadline() const { return deadline_; }
    bool passed() {
        if (passed_) return true;
        if (deadline_ == noDeadline || (turns_++ & 255u) != 0) return false;
        passed_ = std::chrono::steady_clock::now() >= deadline_;
        return passed_;
    }
    // For loops that return a Result: timeLimitReached once passed.
    Result<void> check() {
        if (passed()) return std::unexpected(timeLimitReached());
        return {};
    }

private:
    Deadline deadline_;
    std::uint32_t turns_ = 0;
    bool passed_ = false;
};

enum class TextEncoding : std::uint8_t { latin1, utf16, utf16BigEndian, utf8, utf16LittleEndian, ascii };

// Decodes text; none when the bytes are not valid in the encoding.
std::optional<std::string> decodeText(std::span<const std::uint8_t> bytes, TextEncoding encoding);
// UTF-8 where the bytes are valid UTF-8, else Latin-1: the 8-bit text of ID3v1 tags and of the
// INFO lists Windows tools wrote.
std::string decodeUTF8OrLatin1(std::span<const std::uint8_t> bytes);
// UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::span<const std::uint8_t> bytes);

// A regular file opened for reading, once. Its size is the opened descriptor's, so a path that
// is pointed at another file afterwards changes nothing about what is read. Move-only; closes
// the descriptor unless it was released.
class OpenedFile {
public:
    // Fails with the file system's error (wrapped) when the path names nothing that can be
    // examined, and with fileReadError for anything but a readable regular file. A FIFO is
    // never waited on.
    static Result<OpenedFile> open(const std::string& path);
    // Takes over a descriptor open for reading (one handed over by another process): fails with
    // fileReadError, closing it, unless it is a regular file.
    static Result<OpenedFile> adopt(int fd);

    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    int descriptor() const { return fd_; }
    std::int64_t size() const { return size_; }
    bool isOpen() const { return fd_ >= 0; }
    // Up to out.size() bytes from offset: fewer only at the end of the file (its size when it
    // was opened), 0 there, -1 on an error or once closed. Small reads go through a cache of
    // the file's blocks that every reader of this opened file shares, so the media framework
    // and the tag readers after it fetch each block from the system once.
    std::int64_t read(std::int64_t offset, std::span<std::uint8_t> out) const;
    void close();
    // Hands the descriptor over; the caller closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    struct BlockCache;
    OpenedFile(int fd, std::int64_t size);
    int fd_ = -1;
    std::int64_t size_ = 0;
    mutable std::unique_ptr<BlockCache> cache_;
};

// A positioned byte source: a file or a buffer in memory.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    // True while open and the position is before the end of the source.
    virtual bool hasBytesAvailable() const = 0;
    // Up to out.size() bytes from the position; the count read, 0 at the end, -1 on an error.
    virtual std::int64_t read(std::span<std::uint8_t> out) = 0;
    virtual std::int64_t offset() const = 0;
    virtual void setOffset(std::int64_t offset) = 0;

    // Over an opened file (taking it over), or over bytes in memory.
    static std::unique_ptr<InputStream> file(OpenedFile file);
    static std::unique_ptr<InputStream> memory(std::span<const std::uint8_t> bytes);
};

class BinaryReader {
public:
    virtual ~BinaryReader() = default;
    // The limit the format readers' loops ask; none unless set.
    TimeLimit& timeLimit() { return timeLimit_; }
    void setDeadline(Deadline deadline) { timeLimit_ = TimeLimit(deadline); }
    virtual std::int64_t offset() = 0;
    virtual Result<std::uint8_t> readByte() = 0;
    virtual Result<std::vector<std::uint8_t>> readBytes(std::int64_t count) = 0;
    // Up to and including the terminator, at most maxLength bytes. The terminator counts only where
    // it starts a multiple of `step` bytes from where the read began: with step 1 at
    // any alignment, with step 2 only as a whole UTF-16 character, so that the zero high byte of a
    // description's last character and the first byte of its terminator are not taken for one.
    // A step below 1 is taken as 1. (The overrides give the same default.)
    virtual Result<std::vector<std::uint8_t>> readBytesUntil(std::span<const std::uint8_t> terminator,
                                                             std::int64_t maxLength, std::int64_t step = 1) = 0;
    virtual Result<std::int64_t> readInt(int byteCount) = 0;
    virtual Result<std::int64_t> readSyncsafeInt(int byteCount) = 0;
    virtual Result<std::string> readString(std::int64_t length, TextEncoding encoding) = 0;
    virtual Result<void> skip(std::int64_t count) = 0;

private:
    TimeLimit timeLimit_;
};

class FileReader final : public BinaryReader {
public:
    // Fails with the file system's error (wrapped) when the file cannot be examined, or with
    // fileReadError when it cannot be opened.
    static Result<std::unique_ptr<FileReader>> make(const std::string& path);
    // Over a file opened already (taking it over).
    static std::unique_ptr<FileReader> make(OpenedFile file);
    // Over a file its owner keeps open while the reader is used; closing the reader leaves it open.
    static std::unique_ptr<FileReader> over(const OpenedFile& file);
    // Over bytes in memory (the fuzzer and the tests use this); the buffer must outlive the reader.
    static std::unique_ptr<FileReader> overMemory(std::span<const std::uint8_t> bytes);

    FileReader(std::unique_ptr<InputStream> stream, std::int64_t fileSize)
        : stream_(std::move(stream)), fileSize_(fileSize) {}

    std::int64_t fileSize() const { return fileSize_; }
    bool isOpen() const { return isOpen_; }
    InputStream& stream() { return *stream_; }
    bool hasBytesAvailable() { return isOpen_ && stream_->hasBytesAvailable(); }
    void ensureOpen();
    void close();

    std::int64_t offset() override;
    Result<std::uint8_t> readByte() override;
    Result<std::vector<std::uint8_t>> readBytes(std::int64_t count) override;
    Result<std::vector<std::uint8_t>> readBytesUntil(std::span<const std::uint8_t> terminator, std::int64_t maxLength,
                                                     std::int64_t step = 1) override;
    Result<std::int64_t> readInt(int byteCount) override;
    Result<std::int64_t> readSyncsafeInt(int byteCount) override;
    Result<std::string> readString(std::int64_t length, TextEncoding encoding) override;
    Result<void> skip(std::int64_t count) override;

    Result<std::uint32_t> readUInt32LE();
    // Exactly count bytes after checking that they lie within the file.
    Result<Foundation::Data> readData(std::int64_t count);
    void seek(std::int64_t offset) { stream_->setOffset(offset); }
    Result<void> checkAvailable(std::int64_t count);

private:
    // Reads exactly out.size() bytes; false when fewer came.
    bool readExactly(std::span<std::uint8_t> out);

    std::unique_ptr<InputStream> stream_;
    std::int64_t fileSize_ = 0;
    bool isOpen_ = false;
};

class UnsyncBinaryReader final : public BinaryReader {
public:
    // The FileReader's stream must be open; reading goes on from its position.
    explicit UnsyncBinaryReader(FileReader& fileReader)
        : stream_(fileReader.stream()), fileSize_(fileReader.fileSize()) {
        setDeadline(fileReader.timeLimit().deadline());
    }

    std::int64_t offset() override;
    Result<std::uint8_t> readByte() override;
    Result<std::vector<std::uint8_t>> readBytes(std::int64_t count) override;
    Result<std::vector<std::uint8_t>> readBytesUntil(std::span<const std::uint8_t> terminator, std::int64_t maxLength,
                                                     std::int64_t step = 1) override;
    Result<std::int64_t> readInt(int byteCount) override;
    Result<std::int64_t> readSyncsafeInt(int byteCount) override;
    Result<std::string> readString(std::int64_t length, TextEncoding encoding) override;
    Result<void> skip(std::int64_t count) override;

private:
    static constexpr std::int64_t bufferCapacity = 8192;
    // Raw bytes in the buffer, read from the stream when it is used up; false when it ran dry.
    bool refill();
    // The next delivered byte, or false when the stream ran dry.
    bool nextByte(std::uint8_t& out);
    Result<std::vector<std::uint8_t>> readDelivered(std::int64_t count);

    InputStream& stream_;
    std::int64_t fileSize_;
    std::array<std::uint8_t, bufferCapacity> buf_{};
    bool isPreviousByte0xFF_ = false;
    std::int64_t bufIndex_ = 0;
    std::int64_t bufSize_ = 0;
};

} // namespace TagReader
