/*
 * Keeps string settings in one JSON object file that FileDefaults rereads in full on every read
 * and write, holding its mutex so one read-modify-write on the object is not interleaved with
 * another. Before reading, the file's folder must pass checkOwnFolder with group and other write
 * refused, though a missing folder is allowed. Writing creates that folder or closes it to the
 * owner, then replaces the file whole. Any load failure stops the write, so a file that cannot be
 * read is left as it is.
 */
#include "DeviceDiscovery/Defaults.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "Foundation/JSON.hpp"
#include "Foundation/OwnFolder.hpp"
#include "Foundation/PrivateFile.hpp"

namespace DeviceDiscovery {

namespace {
// The home folder the password database gives this user, when it gives one.
std::optional<std::string> passwordDatabaseHome() {
    // sysconf gives -1 when the system sets no limit, and the buffer then falls back to 16384
    // bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // A lookup error and a missing entry (found left null) both give no home.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    // A missing or relative home is refused, just as defaultPath refuses relative variables.
    if (!found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
    return std::string(found->pw_dir);
}

// Returns the part before the last slash: "a/b.json" gives "a", "/b.json" gives "/", and "b.json"
// gives ".".
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

std::string FileDefaults::defaultPath() {
    std::string base;
    // Each source counts only when it is an absolute path, so a relative XDG_CONFIG_HOME falls
    // through to HOME.
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && c[0] == '/')
        base = c;
    else if (const char* h = std::getenv("HOME"); h && h[0] == '/')
        base = std::string(h) + "/.config";
    else if (auto home = passwordDatabaseHome())
        base = *home + "/.config";
    else
        return {}; // nowhere of this user's own: a shared folder would let others plant an identity
    // For example, HOME=/home/u with no XDG_CONFIG_HOME gives
    // /home/u/.config/sonavel-transfer/defaults.json.
    return base + "/sonavel-transfer/defaults.json";
}

FileDefaults::FileDefaults(std::string path) : path_(std::move(path)) {}

std::expected<void, std::string> FileDefaults::checkFolder() const {
    // The empty path that defaultPath returns when it finds no home refuses every read and write.
    if (path_.empty())
        return std::unexpected(std::string("no settings folder: neither XDG_CONFIG_HOME nor HOME is set"));
    const auto dir = folderOf(path_);
    // The mask 022 rejects a folder that group or others may write; the tests also expect a link
    // or another user's folder to be refused here.
    if (auto checked = Foundation::checkOwnFolder(dir, 022); !checked) {
        if (checked.error().systemError == ENOENT) return {}; // made below, 0700
        return std::unexpected(checked.error().message);
    }
    return {};
}

std::expected<std::map<std::string, std::string>, std::string> FileDefaults::load() {
    if (auto ok = checkFolder(); !ok) return std::unexpected(ok.error());
    // Read under the limit maximumFileSize; an empty inner result means nothing is stored yet and
    // gives an empty map.
    auto text = Foundation::readSmallFile(path_, maximumFileSize);
    if (!text) return std::unexpected(text.error().message);
    if (!*text) return std::map<std::string, std::string>{};
    auto values = Foundation::JSONDecoder{}.decode<std::map<std::string, std::string>>(**text);
    // As the tests show, broken JSON, a non-string value or a non-object all fail here, with the
    // path put in front of the message.
    if (!values) return std::unexpected(path_ + ": " + values.error().description());
    return std::move(*values);
}

// Any load failure, even a refused folder, reads the same as an unset key.
std::optional<std::string> FileDefaults::string(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto values = load();
    if (!values) return std::nullopt;
    auto it = values->find(key);
    if (it == values->end()) return std::nullopt;
    return it->second;
}

std::expected<void, std::string> FileDefaults::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    // Reloading first keeps every other key; a failed load returns before anything is written, so
    // a file that cannot be read or sits in a refused folder is never replaced.
    auto values = load();
    if (!values) return std::unexpected(values.error());
    (*values)[key] = value;
    auto text = Foundation::JSONEncoder{}.encodeToString(*values);
    if (!text) return std::unexpected(text.error().description());

    // The folder holds no secret: one that others may only look into is closed, not refused.
    const auto dir = std::filesystem::absolute(folderOf(path_));
    // Creates the folder or narrows an existing one; the tests see 0700 both for a new folder and
    // for one that was 0755.
    if (auto made = Foundation::makePrivateFolder(dir, Foundation::FolderContent::privateData); !made)
        return std::unexpected(made.error().message);
    const auto name = std::filesystem::path(path_).filename().string();
    // The new text replaces the file under its own name in that folder; the tests see mode 0600
    // and no leftover file.
    if (auto written = Foundation::writeFileAtomically(dir, name, *text); !written)
        return std::unexpected(written.error().message);
    return {};
}

} // namespace DeviceDiscovery
