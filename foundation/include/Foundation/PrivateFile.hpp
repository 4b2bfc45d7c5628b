#pragma once
// Small files of our own: settings, records, keys, spooled events. Folders are made 0700 and
// checked before anything in them is trusted; files are written whole or not at all (a
// temporary file in the same folder, created with O_EXCL, then renamed into place) and read
// without following a link, with a cap on their size.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Foundation {

// "<what>: <the system's text for error>".
std::string errnoText(std::string_view what, int error = errno);

struct FileError {
    int systemError = 0; // errno; 0 when the failure is not the system's
    std::string message; // names the file and what went wrong, with the system's text

    // The error of a failed system call: "<what>: <strerror(error)>".
    static FileError system(std::string_view what, int error = errno);

    bool operator==(const FileError&) const = default;
};

// What a folder keeps, which decides how closed it must be.
enum class FolderContent {
    // Keys: a folder that others can look into is refused, since what it holds may have been
    // read already.
    secrets,
    // Settings, records and reports: a folder that others can write to is refused (they could
    // have put files there); one they can only look into is closed to them when it is ours,
    // and accepted as it is when it cannot be.
    privateData,
};

// Makes `folder` (absolute) and any missing parents, those made here 0700, then checks that
// `folder` is a real folder of this user, closed to others as `content` requires.
std::expected<void, FileError> makePrivateFolder(const std::filesystem::path& folder,
                                                 FolderContent content = FolderContent::secrets);

// Writes every byte, going on after short writes and EINTR. 0, or the errno of the write that
// failed (EIO for a write that wrote nothing). Async-signal-safe.
[[nodiscard]] int writeAll(int fd, const void* bytes, std::size_t size) noexcept;
[[nodiscard]] inline int writeAll(int fd, std::string_view bytes) noexcept {
    return writeAll(fd, bytes.data(), bytes.size());
}

struct AtomicWriteOptions {
    mode_t mode = 0600;
    // The file's bytes reach the disk before the rename, and the rename before the call
    // returns; for files whose loss after a power cut costs more than the sync.
    bool fsync = true;
    // Seconds after 1970 for the file's modification time; the time of writing when unset.
    std::optional<std::time_t> modificationTime{};
    // false: the file must not exist yet (EEXIST otherwise), and one that appears meanwhile is
    // never touched.
    bool replace = true;
};

// Writes `bytes` to folder/name through a temporary file ".<name>.XXXXXX" in the same folder,
// so that folder/name holds either the old bytes or all of the new ones. No temporary file is
// left behind on failure.
std::expected<void, FileError> writeFileAtomically(const std::filesystem::path& folder, std::string_view name,
                                                   std::string_view bytes, const AtomicWriteOptions& options = {});

// The content of a regular file of at most `maximumSize` bytes, read without following a link at
// its last component and without blocking on a FIFO; nullopt when there is no such file. A link,
// anything that is not a regular file, and a larger file are errors.
std::expected<std::optional<std::string>, FileError> readSmallFile(const std::filesystem::path& file,
                                                                   std::size_t maximumSize);

// The same read into storage the caller owns (key bytes go straight into their wiped-on-release
// holder, with no copy on the heap): the file may hold at most into.size() bytes; gives the
// number of bytes read. The rest of `into` is left as it was.
std::expected<std::optional<std::size_t>, FileError> readSmallFile(const std::filesystem::path& file,
                                                                   std::span<std::uint8_t> into);

} // namespace Foundation
