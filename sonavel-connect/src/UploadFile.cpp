#include "UploadFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SonavelConnect::detail {

std::expected<UploadFile, int> openUploadFile(const Foundation::URL& url) {
    if (!url.isFileURL()) return std::unexpected(EINVAL);
    if (const auto host = url.host(); !host.empty() && host != "localhost") return std::unexpected(EINVAL);
    const auto path = url.path();
    // A decoded NUL would cut the path short: another file than the URL names.
    if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno != 0 ? errno : ENOENT);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : ENODEV);
    }
    // Reads of a regular file never wait on a peer: back to ordinary blocking reads.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(code);
    }
    return UploadFile{FileHandle(file), static_cast<std::uint64_t>(st.st_size)};
}

} // namespace SonavelConnect::detail
