#pragma once
// The check every private folder of ours goes through before we trust what is in it (sockets,
// settings, keys): a real folder, not a link, owned by this user, with none of the given mode
// bits set for others.

#include <expected>
#include <string>

namespace Foundation {

struct FolderProblem {
    int systemError = 0; // errno when the folder could not be looked at (ENOENT: it is not there)
    std::string message; // what is wrong, naming the folder
};

// `forbiddenMode` holds the group/other bits the folder must not have: 077 for a folder no one
// else may even look into, 022 for one no one else may write to.
std::expected<void, FolderProblem> checkOwnFolder(const std::string& path, unsigned forbiddenMode);

} // namespace Foundation
