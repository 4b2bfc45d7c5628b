/*
 * Makes owner-only folders, writes files atomically, and reads files of bounded size. A write goes
 * to a hidden temporary in the same folder and is optionally flushed and dated. The temporary is
 * then closed and renamed or linked onto the target, and the folder is synced after that. Both
 * readSmallFile overloads go through openSmallFile, which refuses links and non-regular files and
 * checks the size before any byte is read. FileDescriptor closes every descriptor on each early
 * return unless release() has handed it on.
 */
#include "Foundation/PrivateFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "Foundation/OwnFolder.hpp"

namespace fs = std::filesystem;

namespace Foundation {

// Formats as "what: " followed by the system's text for the error number.
std::string errnoText(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

FileError FileError::system(std::string_view what, int error) { return FileError{error, errnoText(what, error)}; }

namespace {

// Owns one descriptor (-1 for none) and closes it on destruction; release() gives it up so the
// destructor skips it.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Flushes the folder's entry list so a new name from rename or link survives a crash; failures are
// ignored.
void syncFolder(const fs::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

FileError tooLarge(const fs::path& file, std::size_t maximumSize) {
    return FileError{EFBIG, file.string() + " is larger than " + std::to_string(maximumSize) + " bytes"};
}

// The file opened for reading after the checks every small read makes; nullopt when absent.
std::expected<std::optional<int>, FileError> openSmallFile(const fs::path& file, std::size_t maximumSize) {
    // O_NOFOLLOW makes a link at the last component fail with ELOOP. O_NONBLOCK keeps the open
    // from waiting on a FIFO before fstat rejects it.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<int>{};
        if (errno == ELOOP) return std::unexpected(FileError{ELOOP, file.string() + " is a link"});
        return std::unexpected(FileError::system("cannot open " + file.string()));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(FileError::system("cannot look at " + file.string()));
    if (!S_ISREG(info.st_mode)) return std::unexpected(FileError{EINVAL, file.string() + " is not a regular file"});
    // This checks the size at open time only; the file may still grow, so each reader checks again
    // while reading.
    if (static_cast<std::uint64_t>(info.st_size) > maximumSize) return std::unexpected(tooLarge(file, maximumSize));
    return std::optional<int>(fd.release());
}

// Reads until the end of the file or until `into` is full; gives the count read.
std::expected<std::size_t, FileError> readUpTo(int fd, const fs::path& file, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        const auto n = ::read(fd, into.data() + done, into.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(FileError::system("cannot read " + file.string()));
        // A zero-byte read is the end of the file, so a short count means the file ended.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Whether the file goes on past what was read (it grew after it was measured).
std::expected<bool, FileError> hasMore(int fd, const fs::path& file) {
    // The buffer is volatile so the store that clears it below is kept.
    volatile std::uint8_t probe[1] = {0};
    for (;;) {
        const auto n = ::read(fd, const_cast<std::uint8_t*>(probe), 1);
        if (n < 0 && errno == EINTR) continue;
        probe[0] = 0; // may be a byte of a secret
        if (n < 0) return std::unexpected(FileError::system("cannot read " + file.string()));
        return n > 0;
    }
}

} // namespace

// Each component is made with mode 0700 and an existing one is accepted. For /a/b, mkdir runs on
// "/", "/a" and "/a/b", and "/" fails harmlessly with EEXIST.
std::expected<void, FileError> makePrivateFolder(const fs::path& folder, FolderContent content) {
    if (folder.empty() || !folder.is_absolute())
        return std::unexpected(FileError{EINVAL, "not an absolute folder: \"" + folder.string() + "\""});
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(FileError::system("cannot make the folder " + partial.string()));
    }
    // Write bits for group or others are refused; read and search bits are then cleared with
    // 07700, which keeps the owner and special bits. A chmod failure is ignored.
    if (content == FolderContent::privateData) {
        // Others' write bits are refused below; only their look-in bits are taken away here.
        if (auto writable = checkOwnFolder(folder.string(), 022); !writable)
            return std::unexpected(FileError{writable.error().systemError, writable.error().message});
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0 && (info.st_mode & 077) != 0)
            (void)::chmod(folder.c_str(), info.st_mode & 07700);
        return {};
    }
    if (auto closed = checkOwnFolder(folder.string(), 077); !closed)
        return std::unexpected(FileError{closed.error().systemError, closed.error().message});
    return {};
}

// Returns 0 on success or an errno value. A write that returns 0 gives EIO so the loop cannot spin
// forever.
int writeAll(int fd, const void* bytes, std::size_t size) noexcept {
    const auto* data = static_cast<const char*>(bytes);
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::expected<void, FileError> writeFileAtomically(const fs::path& folder, std::string_view name,
                                                   std::string_view bytes, const AtomicWriteOptions& options) {
    // The name must be one path component so target and temporary stay inside folder.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return std::unexpected(FileError{EINVAL, "not a file name: \"" + std::string(name) + "\""});
    const fs::path target = folder / name;
    // The temporary sits in the same folder so the final rename or link stays on one filesystem.
    std::string temporary = (folder / ("." + std::string(name) + ".XXXXXX")).string();
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC)); // 0600, O_EXCL
    if (fd.get() < 0) return std::unexpected(FileError::system("cannot make a file in " + folder.string()));
    // Every later failure removes the temporary so no stray ".name.XXXXXX" file is left.
    auto fail = [&](const std::string& what, int error) {
        ::unlink(temporary.c_str());
        return std::unexpected(FileError::system(what, error));
    };
    // fchmod runs only when the wanted mode differs from the 0600 that mkostemp already gave.
    if ((options.mode & 07777) != 0600 && ::fchmod(fd.get(), options.mode & 07777) != 0)
        return fail("cannot set the mode of " + target.string(), errno);
    if (const int error = writeAll(fd.get(), bytes); error != 0) return fail("cannot write " + target.string(), error);
    if (options.fsync && ::fsync(fd.get()) != 0) return fail("cannot write " + target.string(), errno);
    if (options.modificationTime) {
        // UTIME_OMIT leaves the access time as it is; the modification time is whole seconds.
        const timespec times[2] = {{0, UTIME_OMIT}, {*options.modificationTime, 0}};
        if (::futimens(fd.get(), times) != 0) return fail("cannot set the date of " + target.string(), errno);
    }
    // A failing close counts as a failed write. release() passes the descriptor to close so the
    // destructor does not close it a second time.
    if (::close(fd.release()) != 0) return fail("cannot write " + target.string(), errno);
    // rename swaps in the new file in one step. The link branch fails with EEXIST when the target
    // exists, and then the temporary is removed.
    if (options.replace) {
        if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("cannot replace " + target.string(), errno);
    } else {
        // link() never replaces: a file that appeared meanwhile stays as it is.
        if (::link(temporary.c_str(), target.c_str()) != 0) return fail("cannot make " + target.string(), errno);
        ::unlink(temporary.c_str());
    }
    // The folder is synced only after the name is in place, so the directory entry itself is
    // flushed.
    if (options.fsync) syncFolder(folder);
    return {};
}

// Returns nullopt when the file is absent. The file is read in 8192-byte chunks until a chunk
// comes back short. For a 10000-byte file, 8192 bytes then 1808 are read. Growth past maximumSize
// while reading is refused.
std::expected<std::optional<std::string>, FileError> readSmallFile(const fs::path& file, std::size_t maximumSize) {
    auto opened = openSmallFile(file, maximumSize);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::optional<std::string>{};
    FileDescriptor fd(**opened);
    std::string content;
    std::uint8_t buffer[8192];
    for (;;) {
        auto n = readUpTo(fd.get(), file, buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        content.append(reinterpret_cast<const char*>(buffer), *n);
        if (content.size() > maximumSize) return std::unexpected(tooLarge(file, maximumSize));
        if (*n < sizeof buffer) break;
    }
    return std::optional<std::string>(std::move(content));
}

// The limit is into.size(). A read that fills the span exactly is probed for one more byte, so an
// exact fit passes and a file that grew is refused.
std::expected<std::optional<std::size_t>, FileError> readSmallFile(const fs::path& file, std::span<std::uint8_t> into) {
    auto opened = openSmallFile(file, into.size());
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::optional<std::size_t>{};
    FileDescriptor fd(**opened);
    auto n = readUpTo(fd.get(), file, into);
    if (!n) return std::unexpected(n.error());
    if (*n == into.size()) {
        auto more = hasMore(fd.get(), file);
        if (!more) return std::unexpected(more.error());
        if (*more) return std::unexpected(tooLarge(file, into.size()));
    }
    return std::optional<std::size_t>(*n);
}

} // namespace Foundation
