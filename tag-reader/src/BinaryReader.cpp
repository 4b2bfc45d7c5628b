#include "TagReader/BinaryReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Foundation/ThreadOwned.hpp"

namespace TagReader {

namespace {

TagReaderError decoding(const char* message) { return TagReaderError::decodingError(message); }

// Whether the bytes read so far end in the terminator, and it starts a whole number of steps from
// where the read began (readBytesUntil). An empty terminator matches at once.
bool endsWithTerminator(const std::vector<std::uint8_t>& result, std::span<const std::uint8_t> terminator,
                        std::int64_t step) {
    if (result.size() < terminator.size()) return false;
    const std::size_t start = result.size() - terminator.size();
    if (step > 1 && start % static_cast<std::uint64_t>(step) != 0) return false;
    return std::equal(terminator.begin(), terminator.end(), result.begin() + static_cast<std::ptrdiff_t>(start));
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at i, or of the maximal ill-formed subpart (as a
// negative number), following the Unicode "maximal subpart" rule.
int utf8Sequence(std::span<const std::uint8_t> b, std::size_t i) {
    const std::uint8_t c = b[i];
    if (c < 0x80) return 1;
    int need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + static_cast<std::size_t>(k) >= b.size()) return -k;
        const std::uint8_t t = b[i + static_cast<std::size_t>(k)];
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return -k;
    }
    return need + 1;
}

std::optional<std::string> decodeUTF16(std::span<const std::uint8_t> b, bool bigEndian, bool honourBOM) {
    if (b.size() % 2 != 0) return std::nullopt;
    std::size_t i = 0;
    if (honourBOM && b.size() >= 2) {
        if (b[0] == 0xFE && b[1] == 0xFF) {
            bigEndian = true;
            i = 2;
        } else if (b[0] == 0xFF && b[1] == 0xFE) {
            bigEndian = false;
            i = 2;
        }
    }
    std::string out;
    out.reserve(b.size());
    auto unit = [&](std::size_t at) -> char32_t {
        return bigEndian ? static_cast<char32_t>(b[at] << 8 | b[at + 1])
                         : static_cast<char32_t>(b[at + 1] << 8 | b[at]);
    };
    while (i < b.size()) {
        char32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i >= b.size()) return std::nullopt;
            const char32_t v = unit(i);
            if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
            i += 2;
            u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
        appendUTF8(out, u);
    }
    return out;
}

} // namespace

TagReaderError timeLimitReached() { return TagReaderError::decodingError("The read took longer than its time limit"); }

std::optional<std::string> decodeText(std::span<const std::uint8_t> bytes, TextEncoding encoding) {
    switch (encoding) {
    case TextEncoding::latin1: {
        std::string out;
        out.reserve(bytes.size());
        for (auto c : bytes) appendUTF8(out, c);
        return out;
    }
    case TextEncoding::ascii:
        for (auto c : bytes) {
            if (c >= 0x80) return std::nullopt;
        }
        return std::string(bytes.begin(), bytes.end());
    case TextEncoding::utf8:
        for (std::size_t i = 0; i < bytes.size();) {
            const int n = utf8Sequence(bytes, i);
            if (n < 0) return std::nullopt;
            i += static_cast<std::size_t>(n);
        }
        return std::string(bytes.begin(), bytes.end());
    // Without a byte-order mark, UTF-16 is taken as little-endian, the order nearly every
    // tagger that omits the mark writes.
    case TextEncoding::utf16: return decodeUTF16(bytes, false, true);
    case TextEncoding::utf16BigEndian: return decodeUTF16(bytes, true, false);
    case TextEncoding::utf16LittleEndian: return decodeUTF16(bytes, false, false);
    }
    return std::nullopt;
}

std::string decodeUTF8OrLatin1(std::span<const std::uint8_t> bytes) {
    auto text = decodeText(bytes, TextEncoding::utf8);
    return text ? std::move(*text) : *decodeText(bytes, TextEncoding::latin1);
}

std::string decodeUTF8Lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = utf8Sequence(bytes, i);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// ---- streams ------------------------------------------------------------------------------

namespace {

class MemoryInputStream final : public InputStream {
public:
    explicit MemoryInputStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool open() override {
        open_ = true;
        return true;
    }
    void close() override { open_ = false; }
    bool hasBytesAvailable() const override { return open_ && pos_ < static_cast<std::int64_t>(bytes_.size()); }
    std::int64_t read(std::span<std::uint8_t> out) override {
        if (!open_) return -1;
        const auto size = static_cast<std::int64_t>(bytes_.size());
        if (pos_ >= size) return 0;
        const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), size - pos_);
        std::memcpy(out.data(), bytes_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += n;
        return n;
    }
    std::int64_t offset() const override { return pos_; }
    void setOffset(std::int64_t offset) override { pos_ = std::max<std::int64_t>(0, offset); }

private:
    std::span<const std::uint8_t> bytes_;
    std::int64_t pos_ = 0;
    bool open_ = false;
};

// An opened file read through its block cache; the logical position is exactly what the
// readers consumed.
class FileInputStream final : public InputStream {
public:
    explicit FileInputStream(OpenedFile file) : file_(std::move(file)) {}
    bool open() override { return file_.isOpen(); }
    void close() override { file_.close(); }
    bool hasBytesAvailable() const override { return file_.isOpen() && pos_ < file_.size(); }
    std::int64_t read(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const auto n = file_.read(pos_, out.subspan(done));
            if (n < 0) return done > 0 ? static_cast<std::int64_t>(done) : -1;
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
            pos_ += n;
        }
        return static_cast<std::int64_t>(done);
    }
    std::int64_t offset() const override { return pos_; }
    void setOffset(std::int64_t offset) override { pos_ = std::max<std::int64_t>(0, offset); }

private:
    OpenedFile file_;
    std::int64_t pos_ = 0;
};

// Over a file that its owner keeps open for as long as the stream is used.
class BorrowedFileInputStream final : public InputStream {
public:
    explicit BorrowedFileInputStream(const OpenedFile& file) : file_(file) {}
    bool open() override { return file_.isOpen(); }
    void close() override {}
    bool hasBytesAvailable() const override { return file_.isOpen() && pos_ < file_.size(); }
    std::int64_t read(std::span<std::uint8_t> out) override {
        const auto n = file_.read(pos_, out);
        if (n > 0) pos_ += n;
        return n;
    }
    std::int64_t offset() const override { return pos_; }
    void setOffset(std::int64_t offset) override { pos_ = std::max<std::int64_t>(0, offset); }

private:
    const OpenedFile& file_;
    std::int64_t pos_ = 0;
};

} // namespace

// The most recently used blocks of a file. A miss fetches the blocks that the read covers with
// one system call, and the next block too when the read is small: readers mostly go forward in
// small steps, and a system call costs as much as copying several kilobytes. A file of a few
// blocks is fetched whole at once: the tag readers look at its end as well as its start.
struct OpenedFile::BlockCache {
    static constexpr std::int64_t blockSize = 16 * 1024;
    static constexpr std::size_t capacity = 8;
    static constexpr std::int64_t smallFile = 4 * blockSize;
    // A miss larger than this (a big picture, a demuxer's look at the audio) goes straight to
    // the caller's buffer instead of pushing everything else out.
    static constexpr std::int64_t largestCachedRead = 4 * blockSize;

    struct Block {
        std::int64_t index = -1;
        std::int64_t length = 0; // shorter than blockSize only at the end of the file
        std::uint64_t lastUse = 0;
        std::unique_ptr<std::uint8_t[]> bytes;
    };
    std::array<Block, capacity> blocks;
    std::uint64_t clock = 0;

    BlockCache() = default;
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    ~BlockCache() {
        auto& spare = spareBlocks();
        for (auto& b : blocks) {
            if (b.bytes && spare.size() < capacity) spare.push_back(std::move(b.bytes));
        }
    }

    // The blocks of caches gone on this thread, for the next file. Were they freed, the heap
    // would hand its top back to the system after every file and fault it in again for the
    // next, which costs more than reading the file.
    static std::vector<std::unique_ptr<std::uint8_t[]>>& spareBlocks() {
        SONAVEL_THREAD_OWNED(thread_local std::vector<std::unique_ptr<std::uint8_t[]>> spare);
        return spare;
    }
    static std::unique_ptr<std::uint8_t[]> newBlock() {
        auto& spare = spareBlocks();
        if (spare.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(blockSize);
        auto bytes = std::move(spare.back());
        spare.pop_back();
        return bytes;
    }

    Block* find(std::int64_t index) {
        for (auto& b : blocks) {
            if (b.index == index) return &b;
        }
        return nullptr;
    }
    Block& leastRecentlyUsed() {
        Block* oldest = &blocks[0];
        for (auto& b : blocks) {
            if (b.index < 0) return b;
            if (b.lastUse < oldest->lastUse) oldest = &b;
        }
        return *oldest;
    }
};

namespace {

// O_NONBLOCK means nothing for a regular file on the usual file systems; one that answers
// EAGAIN anyway gets a blocking descriptor.
bool retryable(int fd) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN) return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

OpenedFile::OpenedFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(other.release()), size_(other.size_), cache_(std::move(other.cache_)) {}

Result<OpenedFile> OpenedFile::open(const std::string& path) {
    // Non-blocking, so that a FIFO put where a file was expected cannot hang the open; the
    // descriptor is examined before anything is read from it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A path that cannot even be examined keeps the file system's own error; something
        // that exists but cannot be opened for reading is a read error.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            const int err = errno;
            return std::unexpected(
                TagReaderError::wrapped(Foundation::NSError("NSPOSIXErrorDomain", err, std::strerror(err))));
        }
        return std::unexpected(TagReaderError::fileReadError());
    }
    OpenedFile file(fd, 0);
    struct stat st {};
    // Only regular files are read: a FIFO could block and a device could be endless.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(TagReaderError::fileReadError());
    // The descriptor stays non-blocking: for a regular file that changes nothing (see
    // retryable), and clearing it would cost two more system calls a file.
    file.size_ = static_cast<std::int64_t>(st.st_size);
    return file;
}

Result<OpenedFile> OpenedFile::adopt(int fd) {
    OpenedFile file(fd, 0);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(TagReaderError::fileReadError());
    file.size_ = static_cast<std::int64_t>(st.st_size);
    return file;
}

std::int64_t OpenedFile::read(std::int64_t offset, std::span<std::uint8_t> out) const {
    if (fd_ < 0 || offset < 0) return -1;
    if (offset >= size_) return 0;
    const auto length = std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), size_ - offset);
    if (!cache_) cache_ = std::make_unique<BlockCache>();
    auto& cache = *cache_;
    constexpr auto blockSize = BlockCache::blockSize;
    std::int64_t done = 0;
    while (done < length) {
        const std::int64_t at = offset + done;
        const std::int64_t index = at / blockSize;
        if (auto* block = cache.find(index)) {
            const std::int64_t within = at - index * blockSize;
            if (within >= block->length) break; // the file was shorter than its size said
            const auto n = std::min(length - done, block->length - within);
            std::memcpy(out.data() + done, block->bytes.get() + within, static_cast<std::size_t>(n));
            done += n;
            block->lastUse = ++cache.clock;
            continue;
        }
        ssize_t n = 0;
        if (length - done > BlockCache::largestCachedRead) {
            do n = pread(fd_, out.data() + done, static_cast<std::size_t>(length - done), at);
            while (n < 0 && retryable(fd_));
            if (n < 0) return done > 0 ? done : -1;
            if (n == 0) break;
            done += n;
            continue;
        }
        // The blocks up to the end of the read (and the next, or the rest of a small file), as far
        // as none of them is cached already and the file goes.
        const std::int64_t lastOfFile = (size_ - 1) / blockSize;
        std::int64_t last = (offset + length - 1) / blockSize;
        if (size_ <= BlockCache::smallFile)
            last = lastOfFile;
        else if (last == index)
            last = std::min(last + 1, lastOfFile);
        std::array<iovec, BlockCache::capacity> parts{};
        std::array<BlockCache::Block*, BlockCache::capacity> taken{};
        std::size_t count = 0;
        for (std::int64_t i = index; i <= last && count < BlockCache::capacity; ++i) {
            if (i > index && cache.find(i)) break;
            auto& block = cache.leastRecentlyUsed();
            if (!block.bytes) block.bytes = BlockCache::newBlock();
            block.index = i;
            block.length = 0;
            block.lastUse = ++cache.clock;
            parts[count] = {block.bytes.get(), static_cast<std::size_t>(blockSize)};
            taken[count++] = &block;
        }
        do n = preadv(fd_, parts.data(), static_cast<int>(count), index * blockSize);
        while (n < 0 && retryable(fd_));
        std::int64_t left = std::max<ssize_t>(n, 0);
        for (std::size_t k = 0; k < count; ++k) {
            taken[k]->length = std::min(left, blockSize);
            left -= taken[k]->length;
            if (taken[k]->length == 0) taken[k]->index = -1;
        }
        if (n < 0) return done > 0 ? done : -1;
        if (n == 0) break;
    }
    return done;
}

void OpenedFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    cache_.reset();
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
        size_ = other.size_;
        cache_ = std::move(other.cache_);
    }
    return *this;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<InputStream> InputStream::file(OpenedFile file) {
    return std::make_unique<FileInputStream>(std::move(file));
}

std::unique_ptr<InputStream> InputStream::memory(std::span<const std::uint8_t> bytes) {
    return std::make_unique<MemoryInputStream>(bytes);
}

// ---- FileReader ---------------------------------------------------------------------------

Result<std::unique_ptr<FileReader>> FileReader::make(const std::string& path) {
    auto file = OpenedFile::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return make(std::move(*file));
}

std::unique_ptr<FileReader> FileReader::make(OpenedFile file) {
    // The size is the opened file's, never a second look at the path.
    const auto size = file.size();
    return std::make_unique<FileReader>(InputStream::file(std::move(file)), size);
}

std::unique_ptr<FileReader> FileReader::over(const OpenedFile& file) {
    return std::make_unique<FileReader>(std::make_unique<BorrowedFileInputStream>(file), file.size());
}

std::unique_ptr<FileReader> FileReader::overMemory(std::span<const std::uint8_t> bytes) {
    return std::make_unique<FileReader>(InputStream::memory(bytes), static_cast<std::int64_t>(bytes.size()));
}

void FileReader::ensureOpen() {
    if (!isOpen_) {
        stream_->open();
        isOpen_ = true;
    }
}

void FileReader::close() {
    if (isOpen_) stream_->close();
    isOpen_ = false;
}

std::int64_t FileReader::offset() {
    ensureOpen();
    return stream_->offset();
}

Result<void> FileReader::checkAvailable(std::int64_t count) {
    ensureOpen();
    if (!stream_->hasBytesAvailable()) return std::unexpected(decoding("Unexpected end of file"));
    if (fileSize_ - offset() < count) return std::unexpected(decoding("Attempt to read past end of file"));
    return {};
}

bool FileReader::readExactly(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const auto n = stream_->read(out.subspan(done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Result<std::uint8_t> FileReader::readByte() {
    if (auto ok = checkAvailable(1); !ok) return std::unexpected(ok.error());
    std::uint8_t b = 0;
    if (!stream_->hasBytesAvailable() || !readExactly({&b, 1}))
        return std::unexpected(decoding("Missing expected bytes"));
    return b;
}

Result<std::vector<std::uint8_t>> FileReader::readBytes(std::int64_t count) {
    if (auto ok = checkAvailable(count); !ok) return std::unexpected(ok.error());
    // checkAvailable bounds count by the bytes left in the file.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    if (out.empty()) return out;
    if (!readExactly(out)) return std::unexpected(decoding("Missing expected bytes"));
    return out;
}

Result<std::vector<std::uint8_t>> FileReader::readBytesUntil(std::span<const std::uint8_t> terminator,
                                                             std::int64_t maxLength, std::int64_t step) {
    ensureOpen();
    std::vector<std::uint8_t> result;
    if (endsWithTerminator(result, terminator, step)) return result;
    while (static_cast<std::int64_t>(result.size()) < maxLength) {
        if (!stream_->hasBytesAvailable()) return std::unexpected(decoding("Unexpected end of file"));
        if (offset() >= fileSize_) return std::unexpected(decoding("Attempt to read past end of file"));
        std::uint8_t b = 0;
        if (!readExactly({&b, 1})) return std::unexpected(decoding("Missing expected bytes"));
        result.push_back(b);
        if (endsWithTerminator(result, terminator, step)) return result;
    }
    return std::unexpected(decoding("Read until maxLength but bytes not found"));
}

Result<std::int64_t> FileReader::readInt(int byteCount) {
    if (auto ok = checkAvailable(byteCount); !ok) return std::unexpected(ok.error());
    std::array<std::uint8_t, 8> bytes{};
    const auto n = static_cast<std::size_t>(std::clamp(byteCount, 0, 8));
    if (n > 0 && !readExactly({bytes.data(), n})) return std::unexpected(decoding("Missing expected int"));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = (value << 8) | bytes[i];
    return static_cast<std::int64_t>(value);
}

Result<std::int64_t> FileReader::readSyncsafeInt(int byteCount) {
    if (auto ok = checkAvailable(byteCount); !ok) return std::unexpected(ok.error());
    std::array<std::uint8_t, 8> bytes{};
    const auto n = static_cast<std::size_t>(std::clamp(byteCount, 0, 8));
    if (n > 0 && !readExactly({bytes.data(), n})) return std::unexpected(decoding("Missing expected syncsafe int"));
    // The bytes are not masked to their low 7 bits: that is how the value has always been read.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = (value << 7) | bytes[i];
    return static_cast<std::int64_t>(value);
}

Result<std::string> FileReader::readString(std::int64_t length, TextEncoding encoding) {
    if (auto ok = checkAvailable(length); !ok) return std::unexpected(ok.error());
    if (length <= 0) return std::string();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (!readExactly(bytes)) return std::unexpected(decoding("Missing expected string"));
    auto text = decodeText(bytes, encoding);
    if (!text) return std::unexpected(decoding("Missing expected string"));
    return std::move(*text);
}

Result<void> FileReader::skip(std::int64_t count) {
    if (auto ok = checkAvailable(count); !ok) return ok;
    stream_->setOffset(offset() + count);
    return {};
}

Result<std::uint32_t> FileReader::readUInt32LE() {
    auto data = readData(4);
    if (!data) return std::unexpected(data.error());
    const auto& d = *data;
    return static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
           static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
}

Result<Foundation::Data> FileReader::readData(std::int64_t count) {
    // The count comes from the file: it must lie within the file before anything is allocated,
    // and a short read is a failure, never truncated data.
    if (auto ok = checkAvailable(count); !ok) return std::unexpected(ok.error());
    Foundation::Data out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    if (!out.empty() && !readExactly(out)) return std::unexpected(decoding("Missing expected data"));
    return out;
}

// ---- UnsyncBinaryReader -------------------------------------------------------------------

std::int64_t UnsyncBinaryReader::offset() { return stream_.offset() - bufSize_ + bufIndex_; }

bool UnsyncBinaryReader::refill() {
    if (bufIndex_ < bufSize_) return true;
    if (!stream_.hasBytesAvailable()) return false;
    const auto n = stream_.read(buf_);
    bufIndex_ = 0;
    bufSize_ = std::max<std::int64_t>(n, 0);
    return bufSize_ > 0;
}

bool UnsyncBinaryReader::nextByte(std::uint8_t& out) {
    for (;;) {
        if (!refill()) return false;
        const std::uint8_t b = buf_[static_cast<std::size_t>(bufIndex_++)];
        const bool dropped = b == 0x00 && isPreviousByte0xFF_;
        isPreviousByte0xFF_ = b == 0xFF;
        if (!dropped) {
            out = b;
            return true;
        }
    }
}

Result<std::vector<std::uint8_t>> UnsyncBinaryReader::readDelivered(std::int64_t count) {
    std::vector<std::uint8_t> out;
    if (count <= 0) return out;
    // Every delivered byte is at least one raw byte: a count beyond the raw bytes left can
    // never be met, and must not size an allocation.
    if (count > fileSize_ - offset()) return std::unexpected(decoding("Missing expected data"));
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        std::uint8_t b = 0;
        if (!nextByte(b)) return std::unexpected(decoding("Missing expected data"));
        out.push_back(b);
    }
    return out;
}

Result<std::uint8_t> UnsyncBinaryReader::readByte() {
    std::uint8_t b = 0;
    if (!nextByte(b)) return std::unexpected(decoding("Missing expected data"));
    return b;
}

Result<std::vector<std::uint8_t>> UnsyncBinaryReader::readBytes(std::int64_t count) { return readDelivered(count); }

Result<std::vector<std::uint8_t>> UnsyncBinaryReader::readBytesUntil(std::span<const std::uint8_t> terminator,
                                                                     std::int64_t maxLength, std::int64_t step) {
    std::vector<std::uint8_t> result;
    if (terminator.empty()) return result;
    if (maxLength <= 0) return std::unexpected(decoding("Read until maxLength but bytes not found"));
    for (;;) {
        std::uint8_t b = 0;
        if (!nextByte(b)) return std::unexpected(decoding("Missing expected data"));
        result.push_back(b);
        if (endsWithTerminator(result, terminator, step)) return result;
        if (static_cast<std::int64_t>(result.size()) >= maxLength)
            return std::unexpected(decoding("Read until maxLength but bytes not found"));
    }
}

Result<std::int64_t> UnsyncBinaryReader::readInt(int byteCount) {
    auto bytes = readDelivered(std::clamp(byteCount, 0, 8));
    if (!bytes) return std::unexpected(bytes.error());
    std::uint64_t value = 0;
    for (auto b : *bytes) value = (value << 8) | b;
    return static_cast<std::int64_t>(value);
}

Result<std::int64_t> UnsyncBinaryReader::readSyncsafeInt(int byteCount) {
    auto bytes = readDelivered(std::clamp(byteCount, 0, 8));
    if (!bytes) return std::unexpected(bytes.error());
    std::uint64_t value = 0;
    for (auto b : *bytes) value = (value << 7) | b;
    return static_cast<std::int64_t>(value);
}

Result<std::string> UnsyncBinaryReader::readString(std::int64_t length, TextEncoding encoding) {
    if (length <= 0) return std::string();
    auto bytes = readDelivered(length);
    if (!bytes) return std::unexpected(bytes.error());
    auto text = decodeText(*bytes, encoding);
    return text ? std::move(*text) : std::string();
}

// Passes over delivered bytes, as every count of an unsynchronised tag is: a frame's size counts
// its bytes after un-escaping, so moving over raw bytes would land inside the frame (a cover's
// escaped FF 00 pairs each add a byte). Running out of bytes is no failure here; the next read
// fails.
Result<void> UnsyncBinaryReader::skip(std::int64_t count) {
    while (count > 0) {
        if (!refill()) return {};
        // Whole runs of bytes without a dropped 0x00 are passed at once.
        const auto* begin = buf_.data() + bufIndex_;
        const auto* stop = buf_.data() + bufSize_;
        if (isPreviousByte0xFF_) {
            isPreviousByte0xFF_ = *begin == 0xFF;
            if (*begin != 0x00) --count;
            ++bufIndex_;
            continue;
        }
        const auto run = std::min<std::int64_t>(count, stop - begin);
        const auto* ff = static_cast<const std::uint8_t*>(std::memchr(begin, 0xFF, static_cast<std::size_t>(run)));
        const std::int64_t passed = ff ? (ff - begin) + 1 : run;
        bufIndex_ += passed;
        count -= passed;
        isPreviousByte0xFF_ = ff != nullptr;
    }
    return {};
}

} // namespace TagReader
