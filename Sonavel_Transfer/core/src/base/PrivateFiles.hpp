#pragma once
// Small files of ours that hold private things (keys, the paired phones' tokens): folders made
// 0700, files written to a temporary file in the same folder (0600, O_EXCL) and renamed into
// place, so a crash never leaves half a file, and read without following links.

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Sonavel_Transfer::PrivateFiles {

struct Failure {
    int systemError = 0; // errno, 0 when the failure is not the system's
    std::string message;
};

// Makes `folder` and any missing parents (those made here 0700), then checks that `folder` is a
// real folder of this user that no one else can reach (no group or other bits).
std::expected<void, Failure> makePrivateFolder(const std::filesystem::path& folder);

enum class Replace { yes, no };

// Writes `bytes` to folder/name through a temporary file in the same folder; with `mtime` set,
// the file's modification time becomes that many seconds after 1970. Replace::no fails with
// EEXIST when the file is already there, and never touches it.
std::expected<void, Failure> writeFile(const std::filesystem::path& folder, const std::string& name,
                                       std::string_view bytes, Replace replace,
                                       std::optional<std::time_t> mtime = std::nullopt);

// The content of a regular file, read without following a link at its last component; nullopt
// when it does not exist. A file larger than `maximumSize` is an error.
std::expected<std::optional<std::string>, Failure> readFile(const std::filesystem::path& file, std::size_t maximumSize);

} // namespace Sonavel_Transfer::PrivateFiles
