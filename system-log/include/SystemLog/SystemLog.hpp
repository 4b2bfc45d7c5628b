#pragma once
// The process's diagnostic log, standing in for the platform's unified system log.
//
// Every diagnostic line of the system goes through `log(subsystem, category, level, message)`.
// Where a line ends up depends on the sinks the process enabled:
// - the JSON-lines file, rotated by size, under $XDG_STATE_HOME/sonavel-transfer/log/ (the
//   application enables it; libraries and tests never do by default);
// - standard error, for command-line tools (their main files enable it);
// - memory recorders, for tests.
// With no sink enabled a line goes nowhere, except a fault, which goes to standard error so
// that the reason for an abort is never lost.
//
// Logging is thread-safe, never throws, and never waits for the disk: file lines are written by
// a background writer, and when it falls behind the oldest queued lines are dropped.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace SystemLog {

// The platform's levels, lowest first. `notice` is the platform's default level.
enum class Level : std::uint8_t { debug, info, notice, error, fault };

// "debug", "info", "default", "error", "fault": the level as the file writes it.
std::string_view name(Level level) noexcept;
// The level a name (as `name` writes it, or "notice") stands for.
std::optional<Level> levelNamed(std::string_view name) noexcept;

struct Entry {
    std::chrono::system_clock::time_point time; // millisecond precision once read back from a file
    std::int64_t pid = 0;
    std::string subsystem;
    std::string category;
    Level level = Level::notice;
    std::string message;

    bool operator==(const Entry&) const = default;
};

// Writes one entry to every enabled sink that takes its level.
void log(std::string_view subsystem, std::string_view category, Level level, std::string_view message) noexcept;

// Whether an entry of this level would reach a sink now, so callers can skip building a
// costly message.
bool isEnabled(Level level) noexcept;

// Something that builds a message when called: a lambda returning a string.
template <class F>
concept MessageBuilder = std::invocable<F&> && std::convertible_to<std::invoke_result_t<F&>, std::string_view>;

// A subsystem and category to log under, like the platform's Logger. Each module declares its
// loggers once, as constants, and logs through them:
//
//     inline constexpr SystemLog::Logger mainQueue{"co.quillstream.Foundation", "MainQueue"};
//     mainQueue.fault("...");
//
// The names are fixed when the program is built (the constructor runs only then), so a logger
// never points at a text that is gone and needs no construction or destruction at run time: a
// line logged while the process starts or exits is safe.
//
// Each level also takes a builder in place of the message; it is called only when a sink takes
// the level, for messages that cost something to build:
//     log.info([&] { return "adding task: " + task.description(); });
class Logger {
public:
    consteval Logger(std::string_view subsystem, std::string_view category)
        : subsystem_(subsystem), category_(category) {}

    constexpr std::string_view subsystem() const noexcept { return subsystem_; }
    constexpr std::string_view category() const noexcept { return category_; }

    void log(Level level, std::string_view message) const noexcept {
        SystemLog::log(subsystem_, category_, level, message);
    }
    template <MessageBuilder F>
    void log(Level level, F&& build) const {
        if (isEnabled(level)) log(level, std::string_view(std::invoke(build)));
    }

    void debug(std::string_view message) const noexcept { log(Level::debug, message); }
    void info(std::string_view message) const noexcept { log(Level::info, message); }
    void notice(std::string_view message) const noexcept { log(Level::notice, message); }
    void error(std::string_view message) const noexcept { log(Level::error, message); }
    void fault(std::string_view message) const noexcept { log(Level::fault, message); }

    template <MessageBuilder F>
    void debug(F&& build) const {
        log(Level::debug, build);
    }
    template <MessageBuilder F>
    void info(F&& build) const {
        log(Level::info, build);
    }
    template <MessageBuilder F>
    void notice(F&& build) const {
        log(Level::notice, build);
    }
    template <MessageBuilder F>
    void error(F&& build) const {
        log(Level::error, build);
    }
    template <MessageBuilder F>
    void fault(F&& build) const {
        log(Level::fault, build);
    }

private:
    std::string_view subsystem_;
    std::string_view category_;
};

// ---- the JSON-lines file ----

// The file the current lines go to; rotated files are "log.1.jsonl" (newest) to "log.N.jsonl".
inline constexpr std::string_view fileName = "log.jsonl";

// $XDG_STATE_HOME/sonavel-transfer/log, with ~/.local/state for a missing or relative
// XDG_STATE_HOME.
std::filesystem::path defaultDirectory();

struct FileOptions {
    std::filesystem::path directory;           // empty: defaultDirectory()
    std::size_t maxFileSize = 8 * 1024 * 1024; // a file is rotated before it would grow past this
    std::size_t maxRotatedFiles = 4;           // rotated files kept besides the current one
    Level minimum = Level::info;               // debug lines stay out of the file by default
};

// Starts writing lines to the file (replacing an earlier file sink). The folder is created 0700
// and the files 0600. An error says what could not be set up; the file sink is then off.
std::expected<void, std::string> enableFile(const FileOptions& options = {});
// Writes out what is queued and closes the file.
void disableFile() noexcept;
// Returns once every line logged before the call is in the file (or has been dropped); waits
// at most a few seconds.
void flush() noexcept;

// ---- standard error ----

// Prints each message alone on its own line to standard error. Without a minimum, the level
// named by the environment variable SONAVEL_LOG_LEVEL ("debug", "info", ...) is used, and
// "default" when it is unset.
void enableStandardError(std::optional<Level> minimum = std::nullopt);
void disableStandardError() noexcept;

// ---- memory, for tests ----

// Records every entry logged while it exists (from any thread) at or above its minimum.
class MemoryRecorder {
public:
    explicit MemoryRecorder(Level minimum = Level::debug);
    ~MemoryRecorder();
    MemoryRecorder(const MemoryRecorder&) = delete;
    MemoryRecorder& operator=(const MemoryRecorder&) = delete;

    std::vector<Entry> entries() const;
    // The messages of the entries whose subsystem begins with the prefix, oldest first.
    std::vector<std::string> messages(std::string_view subsystemPrefix = {}) const;
    void clear();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// ---- reading back ----

// Streams this process's entries whose subsystem begins with the prefix from the JSON-lines
// files in `directory` (empty: the enabled file sink's folder, else defaultDirectory()), oldest
// first across rotation. Lines that are not entries are skipped. `visit` returns false to stop.
// An error only when the folder cannot be read; a folder without files gives no entries.
std::expected<void, std::string> readEntries(std::string_view subsystemPrefix,
                                             const std::function<bool(const Entry&)>& visit,
                                             const std::filesystem::path& directory = {});

// ---- the line format, for tools and tests ----

// One JSON line without its newline: {"time", "pid", "subsystem", "category", "level",
// "message"} in that order, the time in UTC as 2024-05-01T12:34:56.789Z. Invalid UTF-8 is
// replaced by U+FFFD, so the line is always valid UTF-8.
std::string formatLine(const Entry& entry);
// The entry of one line, or none when the line is not one.
std::optional<Entry> parseLine(std::string_view line);

} // namespace SystemLog
