/*
 * Makes owner-only folders and writes and reads small files in them. makePrivateFolder creates
 * each missing level with mode 0700, then checks the result with Foundation::checkOwnFolder and
 * mask 077. writeFile writes into a hidden temporary file in the same folder, syncs it, optionally
 * sets its date, then renames or hard-links it into place and syncs the folder. readFile refuses
 * links, files that are not regular and files over a size limit. Errors come back as Failure
 * values that carry errno and a message.
 */
#include "base/PrivateFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "Foundation/OwnFolder.hpp"

namespace fs = std::filesystem;

namespace Sonavel_Transfer::PrivateFiles {

namespace {

// The strerror text follows the caller's wording, for example "cannot read /x: Permission denied".
Failure systemFailure(const std::string& what, int error) { return Failure{error, what + ": " + std::strerror(error)}; }

// Owns one descriptor and closes it on destruction; release() hands the descriptor over so the
// caller can close it and check the result.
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

bool writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried, and a short write continues from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes would loop forever, so it becomes a failure, with EIO set for
            // the caller's message.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void syncFolder(const fs::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Errors are ignored here: the file is already in place, and this step only syncs the folder's
    // new entry.
    if (fd.get() >= 0) ::fsync(fd.get());
}

} // namespace

std::expected<void, Failure> makePrivateFolder(const fs::path& folder) {
    if (folder.empty() || !folder.is_absolute())
        return std::unexpected(Failure{EINVAL, "not an absolute folder: \"" + folder.string() + "\""});
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // Iterating an absolute path yields "/" first, then each name in turn. The umask can
        // narrow mkdir's mode further, and levels that already exist keep their own mode.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(systemFailure("cannot make the folder " + partial.string(), errno));
    }
    if (auto checked = Foundation::checkOwnFolder(folder.string(), 077); !checked)
        return std::unexpected(Failure{checked.error().systemError, checked.error().message});
    return {};
}

std::expected<void, Failure> writeFile(const fs::path& folder, const std::string& name, std::string_view bytes,
                                       Replace replace, std::optional<std::time_t> mtime) {
    const fs::path target = folder / name;
    // The temporary file sits in the target folder, so rename and link stay on one file system.
    // mkostemp replaces the six Xs in place, which is why a mutable string is used.
    std::string temporary = (folder / ("." + name + ".XXXXXX")).string();
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC)); // 0600, O_EXCL
    if (fd.get() < 0) return std::unexpected(systemFailure("cannot make a file in " + folder.string(), errno));
    // errno is saved before unlink can overwrite it, so the message names the first failure.
    auto fail = [&](const std::string& what) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(systemFailure(what, error));
    };
    if (!writeAll(fd.get(), bytes)) return fail("cannot write " + target.string());
    // The contents are synced before the file gets its final name.
    if (::fsync(fd.get()) != 0) return fail("cannot write " + target.string());
    if (mtime) {
        // The access time is left as it is; the modification time is set to *mtime in whole
        // seconds.
        const timespec times[2] = {{0, UTIME_OMIT}, {*mtime, 0}};
        if (::futimens(fd.get(), times) != 0) return fail("cannot set the date of " + target.string());
    }
    // close can report a delayed write error, so the descriptor is released and closed here rather
    // than by the destructor.
    if (::close(fd.release()) != 0) return fail("cannot write " + target.string());
    if (replace == Replace::yes) {
        // rename replaces any existing target in one step, so a reader sees either the old file or
        // the whole new one.
        if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("cannot replace " + target.string());
    } else {
        // link() never replaces: a file that appeared meanwhile stays as it is.
        if (::link(temporary.c_str(), target.c_str()) != 0) return fail("cannot make " + target.string());
        ::unlink(temporary.c_str());
    }
    syncFolder(folder);
    return {};
}

std::expected<std::optional<std::string>, Failure> readFile(const fs::path& file, std::size_t maximumSize) {
    // O_NOFOLLOW makes a symlink as the last part fail with ELOOP. O_NONBLOCK keeps open from
    // waiting on a FIFO, which the regular-file check below then refuses.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // A missing file is not an error; it gives an empty optional.
        if (errno == ENOENT) return std::optional<std::string>{};
        if (errno == ELOOP) return std::unexpected(Failure{ELOOP, file.string() + " is a link"});
        return std::unexpected(systemFailure("cannot open " + file.string(), errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(systemFailure("cannot look at " + file.string(), errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(Failure{EINVAL, file.string() + " is not a regular file"});
    if (static_cast<std::uint64_t>(info.st_size) > maximumSize)
        return std::unexpected(
            Failure{EFBIG, file.string() + " is larger than " + std::to_string(maximumSize) + " bytes"});
    std::string content;
    std::vector<char> buffer(8192);
    for (;;) {
        const auto n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(systemFailure("cannot read " + file.string(), errno));
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
        // The size is checked again while reading, because the file can grow after fstat; a file
        // exactly maximumSize bytes long is still accepted.
        if (content.size() > maximumSize)
            return std::unexpected(
                Failure{EFBIG, file.string() + " is larger than " + std::to_string(maximumSize) + " bytes"});
    }
    return std::optional<std::string>(std::move(content));
}

} // namespace Sonavel_Transfer::PrivateFiles
