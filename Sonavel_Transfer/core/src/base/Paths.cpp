/*
 * Finds the user's folders on Linux from the XDG base-directory variables. Each base folder is the
 * variable's value when it is absolute, else a fixed path under the home folder; the program's
 * settings, state, log and reports folders hang below these. The home folder comes from $HOME,
 * else from the password database. An empty path means the folder could not be found. The desktop
 * folder is read from user-dirs.dirs, where the last usable line wins, and is home/Desktop
 * otherwise.
 */
#include "Sonavel_Transfer/base/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace Sonavel_Transfer {

namespace {

std::optional<fs::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    // An unset, empty or relative value counts as absent, for example "cfg" or "~/cfg".
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

// $NAME when it is absolute, else `fallback` below the home folder; empty without a home.
fs::path xdgBase(const char* name, const fs::path& fallback) {
    if (auto value = absoluteVariable(name)) return *value;
    const auto home = homeDirectory();
    if (home.empty()) return {};
    return home / fallback;
}

// One value of user-dirs.dirs: "$HOME/rest" or an absolute path, in double quotes, with
// backslash escapes. Anything else is not a value we can use.
std::optional<fs::path> userDirsValue(std::string_view raw, const fs::path& home) {
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    // This needs an opening quote and at least one more character; a value that does not start
    // with a quote is not used.
    if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
    raw.remove_prefix(1);
    std::string text;
    bool closed = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash takes the next character literally, so \" keeps a quote inside the value. A
        // lone backslash at the very end is kept as it is.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            text.push_back(raw[++i]);
        } else if (raw[i] == '"') {
            closed = true;
            break;
        } else {
            text.push_back(raw[i]);
        }
    }
    // An unterminated quote makes the whole value unusable; any text after the closing quote is
    // ignored.
    if (!closed) return std::nullopt;
    constexpr std::string_view homePrefix = "$HOME";
    if (text.starts_with(homePrefix)) {
        if (home.empty()) return std::nullopt;
        std::string rest = text.substr(homePrefix.size());
        // Only "$HOME" itself or "$HOME/..." is accepted; "$HOMEX/a" is refused.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
        // Leading slashes are stripped because appending an absolute path would replace home; for
        // example "$HOME//Desktop" gives home / "Desktop".
        return rest.empty() ? home : home / rest;
    }
    if (!text.empty() && text.front() == '/') return fs::path(text);
    return std::nullopt;
}

} // namespace

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
    // sysconf returns -1 when it has no limit to report; a 16384-byte buffer is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // The result is empty when the lookup fails, the user has no entry, or the entry's folder is
    // not absolute.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/') {
        return {};
    }
    return fs::path(found->pw_dir);
}

fs::path applicationSupportDirectory() { return xdgBase("XDG_DATA_HOME", fs::path(".local") / "share"); }

fs::path libraryDirectory() { return applicationSupportDirectory(); }

fs::path desktopDirectory() {
    const auto home = homeDirectory();
    const auto config = xdgBase("XDG_CONFIG_HOME", ".config");
    if (!config.empty()) {
        // A file that cannot be opened makes the loop below run zero times, so a missing file
        // falls back to home/Desktop.
        std::ifstream in(config / "user-dirs.dirs");
        std::string line;
        std::optional<fs::path> found;
        while (in && std::getline(in, line)) {
            constexpr std::string_view key = "XDG_DESKTOP_DIR=";
            std::string_view view = line;
            while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
            if (!view.starts_with(key)) continue;
            view.remove_prefix(key.size());
            if (auto value = userDirsValue(view, home)) found = std::move(value); // the last one counts
        }
        if (found) return *found;
    }
    if (home.empty()) return {};
    return home / "Desktop";
}

fs::path settingsDirectory() {
    const auto base = xdgBase("XDG_CONFIG_HOME", ".config");
    // An empty base stays empty instead of becoming the relative path "sonavel-transfer".
    return base.empty() ? base : base / "sonavel-transfer";
}

fs::path stateDirectory() {
    const auto base = xdgBase("XDG_STATE_HOME", fs::path(".local") / "state");
    return base.empty() ? base : base / "sonavel-transfer";
}

fs::path logDirectory() {
    const auto state = stateDirectory();
    return state.empty() ? state : state / "log";
}

fs::path reportsDirectory() {
    const auto state = stateDirectory();
    return state.empty() ? state : state / "reports";
}

} // namespace Sonavel_Transfer
