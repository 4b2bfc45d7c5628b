/*
 * Checks that a path is a real directory (lstat, so a link fails), owned by the effective user and
 * carrying none of the caller's forbidden permission bits, reporting the first broken rule as a
 * FolderProblem.
 */
#include "Foundation/OwnFolder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Foundation/PrivateFile.hpp"

namespace Foundation {

std::expected<void, FolderProblem> checkOwnFolder(const std::string& path, unsigned forbiddenMode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        return std::unexpected(FolderProblem{error, errnoText("lstat " + path, error)});
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(FolderProblem{0, path + " is not a directory"});
    if (st.st_uid != ::geteuid()) return std::unexpected(FolderProblem{0, path + " belongs to another user"});
    if ((st.st_mode & forbiddenMode) != 0) {
        // The message follows the mask: 077 includes others' read bits (044), while 022 does not.
        const bool readable = (forbiddenMode & 044) != 0;
        return std::unexpected(
            FolderProblem{0, path + (readable ? " is open to other users" : " is writable by other users")});
    }
    return {};
}

} // namespace Foundation
