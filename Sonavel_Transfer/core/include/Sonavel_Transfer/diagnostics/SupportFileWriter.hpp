#pragma once
// The support-information file: the application's own log lines of this process, one file line
// per entry, in a dated text file on the user's Desktop, for a user to attach to a problem report.
//
// The file is "SonavelTransferSupport YYYY-MM-DD HHMMSS.log" (local time); each line is
// "[HH:MM:SS.mmm] " (the entry's time of day in UTC) + the entry's message, escaped + "\n".
//
// One entry is one line, whatever its message holds: messages carry text from peers (a phone's
// name, a server's error), and a line break in one must not forge a line with a real-looking time
// below it. The escapes are visible and can be read back exactly: "\\" for a backslash, "\n",
// "\r" and "\t", "\u{1B}" or "\u{202E}" (upper-case hex) for any other control character (C0, DEL, C1), for
// the line and paragraph separators U+2028 and U+2029 and for the bidirectional formatting
// characters (U+200E, U+200F, U+061C, U+202A to U+202E, U+2066 to U+2069), which would reorder
// what a reader sees; "\xFF" for a byte that is not part of well-formed UTF-8.
//
// The writer blocks its thread while it reads the log and writes the file, streaming: neither
// the entries nor the text are gathered first. Run it off the main thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/NSError.hpp"
#include "SystemLog/SystemLog.hpp"

namespace Sonavel_Transfer {

struct SupportFileError {
    enum class Kind {
        logUnreadable,     // the log could not be read
        cancelled,         // cancelled before any file was made
        folderUnavailable, // the Desktop folder is missing and could not be made
        cannotCreate,      // the file could not be made (a link or folder in the way, no permission)
        writeFailed,       // a line could not be written; the lines before it stay in the file
    };
    Kind kind = Kind::writeFailed;
    std::string message; // what failed, naming the path
    int systemError = 0; // errno where one applies

    std::string description() const { return message; }
    bool operator==(const SupportFileError&) const = default;
};

// Domain "Sonavel_Transfer.SupportFileError", code the kind's position.
Foundation::NSError toNSError(const SupportFileError& error);

class SupportFileWriter {
public:
    using Visit = std::function<bool(const SystemLog::Entry&)>;
    // Streams the entries, oldest first, to `visit` until it returns false; an error when the
    // entries cannot be read at all.
    using EntrySource = std::function<std::expected<void, std::string>(const Visit& visit)>;
    using Clock = std::chrono::system_clock;

    // The subsystems the export takes: ours and those of our libraries.
    static constexpr std::string_view subsystemPrefix = "co.quillstream.";
    static constexpr std::string_view fileNamePrefix = "SonavelTransferSupport ";

    // This process's entries whose subsystem begins with any of the prefixes (no prefix: every
    // entry), from the system log's files in `logDirectory` (empty: where the log is written).
    static EntrySource
    currentProcessEntries(std::vector<std::string> subsystemPrefixes = {std::string(subsystemPrefix)},
                          std::filesystem::path logDirectory = {});

    // `desktopDirectory`: where the file goes (made when missing). `entries`: the log to read
    // (default: currentProcessEntries()). `now`: the clock the file name is taken from.
    explicit SupportFileWriter(std::filesystem::path desktopDirectory, EntrySource entries = {},
                               std::function<Clock::time_point()> now = {});

    // Reads the entries, then, unless `isCancelled` says so at that one moment (after the log
    // has answered, before any file exists), writes the file and gives its path. Once writing has
    // begun it goes on to the end. An existing regular file of the same name is replaced; a
    // link of that name is never followed nor replaced (an error instead).
    std::expected<std::filesystem::path, SupportFileError> write(const std::function<bool()>& isCancelled = {}) const;

    // "SonavelTransferSupport 2026-05-01 090512.log" for that moment in the local time zone.
    static std::string fileName(Clock::time_point moment);
    // "14:05:09.123": the time of day in UTC with milliseconds.
    static std::string timeOfDay(Clock::time_point moment);
    // Appends `message` to `line` with the escapes above: no control character, no line
    // separator and no bidirectional formatting character is left, and the rest is kept as it is.
    static void appendEscaped(std::string& line, std::string_view message);
    static std::string escaped(std::string_view message);

private:
    std::filesystem::path desktopDirectory_;
    EntrySource entries_;
    std::function<Clock::time_point()> now_;
};

} // namespace Sonavel_Transfer
