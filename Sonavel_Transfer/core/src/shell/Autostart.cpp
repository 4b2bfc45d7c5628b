/*
 * Writes, reads and removes the desktop entry that makes a desktop session start this program at
 * login. The entry's folder is the autostart folder under an absolute XDG_CONFIG_HOME, or under
 * ~/.config, unless the constructor is given one. The executable defaults to the running binary
 * read from /proc/self/exe. desktopExecLine() and execArgument() build the Exec value so that the
 * path survives the entry format's quoting and escaping, and autostartDesktopEntry() assembles the
 * whole text. isEnabled() reads the file back; setEnabled() either writes it through a temporary
 * file and a rename, or deletes it.
 */
#include "Sonavel_Transfer/shell/Autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Sonavel_Transfer/base/Paths.hpp"

namespace Sonavel_Transfer {

namespace {

std::filesystem::path configDirectory() {
    // Only an absolute value counts; an unset, empty or relative XDG_CONFIG_HOME falls back to the
    // home folder.
    if (const char* value = std::getenv("XDG_CONFIG_HOME"); value && value[0] == '/') return value;
    auto home = homeDirectory();
    // An empty path means no config folder is known. The constructor then leaves the folder empty,
    // so isEnabled() reports false and setEnabled() fails.
    return home.empty() ? std::filesystem::path{} : home / ".config";
}

std::filesystem::path ownExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // If the link cannot be read, the bare program name is written instead of a full path.
    return error ? std::filesystem::path("sonavel-transfer") : path;
}

// One argument of an Exec line: quoted when it holds a character the format reserves, with '"',
// '`', '$' and '\' escaped inside the quotes; then every '\' doubled, as in any string value.
std::string execArgument(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    // An empty argument is quoted too, so it still counts as one argument: it becomes "".
    if (argument.find_first_of(reserved) == std::string_view::npos && !argument.empty()) {
        quoted = argument;
    } else {
        quoted = "\"";
        for (char c : argument) {
            // For a$b this gives "a\$b".
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    std::string escaped;
    // The string-value layer doubles each backslash, so "a\$b" is written "a\\$b" in the file.
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    // A field code must not be taken for one.
    std::string result;
    // Each '%' is doubled after both layers. For example, 100%/x needs no quotes and is written
    // 100%%/x.
    for (char c : escaped) {
        result += c;
        if (c == '%') result += '%';
    }
    return result;
}

// Strips spaces and tabs at both ends and a trailing carriage return, so lines with CRLF endings
// still compare equal.
std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

} // namespace

std::string desktopExecLine(const std::filesystem::path& executable, std::string_view arguments) {
    auto line = execArgument(executable.string());
    // The arguments are appended exactly as given; only the executable goes through
    // execArgument().
    if (!arguments.empty()) line += " " + std::string(arguments);
    return line;
}

// The entry starts the program with noWindowArgument. isEnabled() treats any entry without
// Hidden=true or X-GNOME-Autostart-enabled=false as on.
std::string autostartDesktopEntry(const std::filesystem::path& executable) {
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Sonavel Transfer\n"
         << "Comment=Send music to the Sonavel app on your phone\n"
         << "Exec=" << desktopExecLine(executable, noWindowArgument) << "\n"
         << "Icon=" << iconName << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    return text.str();
}

Autostart::Autostart(std::filesystem::path folder, std::filesystem::path executable)
    : folder_(std::move(folder)), executable_(std::move(executable)) {
    // Empty arguments select the defaults; a folder or executable that is given is used as it
    // stands.
    if (folder_.empty()) {
        auto config = configDirectory();
        if (!config.empty()) folder_ = config / "autostart";
    }
    if (executable_.empty()) executable_ = ownExecutable();
}

// Enabled means the file opens and its [Desktop Entry] group has neither Hidden=true nor
// X-GNOME-Autostart-enabled=false. Either key found there disables the entry at once.
bool Autostart::isEnabled() const {
    if (folder_.empty()) return false;
    std::ifstream in(entryPath());
    if (!in) return false;
    bool inEntry = false;
    std::string line;
    while (std::getline(in, line)) {
        auto text = trimmed(line);
        if (text.starts_with("[")) {
            // A group header switches the state, so keys before any header or under another group
            // are skipped.
            inEntry = text == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        // Blanks around the '=' are allowed on both sides, so "Hidden = true" counts.
        auto key = trimmed(std::string_view(text).substr(0, equals));
        auto value = trimmed(std::string_view(text).substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    // An empty file, or one with no [Desktop Entry] group, still reads as enabled.
    return true;
}

std::expected<void, std::string> Autostart::setEnabled(bool enabled) const {
    if (folder_.empty()) return std::unexpected(std::string("no home folder: the autostart folder cannot be located"));
    std::error_code error;
    // Disabling deletes the entry. remove() with an error code reports no error when the file is
    // already gone, so disabling twice succeeds.
    if (!enabled) {
        std::filesystem::remove(entryPath(), error);
        if (error) return std::unexpected("cannot remove " + entryPath().string() + ": " + error.message());
        return {};
    }
    // Enabling creates the folder chain first. It then writes the whole entry to a hidden
    // temporary file beside it and renames it into place, so a reader sees either the old entry or
    // the complete new one.
    std::filesystem::create_directories(folder_, error);
    if (error) return std::unexpected("cannot make " + folder_.string() + ": " + error.message());
    const auto text = autostartDesktopEntry(executable_);
    // mkstemp replaces the trailing XXXXXX in place, which is why the name is copied into a
    // mutable string first.
    auto temporary = folder_ / ("." + std::string(desktopFileName) + ".XXXXXX");
    std::string name = temporary.string();
    int fd = ::mkstemp(name.data());
    if (fd < 0) return std::unexpected("cannot write in " + folder_.string() + ": " + std::strerror(errno));
    // mkstemp creates the file readable only by its owner; the mode is widened to 0644 before the
    // rename.
    bool written = ::fchmod(fd, 0644) == 0;
    std::size_t offset = 0;
    // Short writes continue from offset, and an interrupted write is retried. A zero or failed
    // write ends the loop as a failure.
    while (written && offset < text.size()) {
        auto n = ::write(fd, text.data() + offset, text.size() - offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            written = false;
        else
            offset += static_cast<std::size_t>(n);
    }
    // A failed close counts as a failed write too.
    if (::close(fd) != 0) written = false;
    // On any failure the temporary file is unlinked, so no hidden leftovers gather in the
    // autostart folder.
    if (!written || ::rename(name.c_str(), entryPath().c_str()) != 0) {
        auto reason = std::string(std::strerror(errno));
        ::unlink(name.c_str());
        return std::unexpected("cannot write " + entryPath().string() + ": " + reason);
    }
    return {};
}

} // namespace Sonavel_Transfer
