/*
 * Routes log entries from one free function to three kinds of sink: a private rotating JSON-lines
 * file written by a background thread, standard error, and in-memory recorders. A process-wide
 * Global, guarded by one mutex, holds the current sinks and caches the lowest minimum level in an
 * atomic, so log and isEnabled can drop lines without locking. log copies the sink pointers under
 * the lock and writes outside it. FileSink counts the lines it has flushed into a shared Progress,
 * so flush, disableFile, enableFile and readEntries can wait for the async queue to drain.
 * readEntries reads the rotated files back oldest first and keeps only this process's entries.
 */
#include "SystemLog/SystemLog.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace SystemLog {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Entries older than this were written by an earlier process that had the same pid.
const Clock::time_point loadedAt = std::chrono::floor<std::chrono::milliseconds>(Clock::now());

// Starting value of the cached lowest minimum; updateLowest lowers it to each active sink's
// minimum, and it stays here while no sink is set.
constexpr int noSink = 0xFF;
// Slots in the async queue; with overrun_oldest a full queue drops its oldest lines, which
// waitUntilWritten counts through the pool's overrun counter.
constexpr std::size_t queueCapacity = 8192;
// Upper bound on each wait for the writer, so a stuck disk cannot hang flush, disableFile or a
// fault for good.
constexpr auto flushPatience = std::chrono::seconds(5);

// Notice has no spdlog match and shares info; the loggers are set to trace, so this only labels
// the line, and filtering is done against each sink's own minimum.
spdlog::level::level_enum spdlogLevel(Level level) {
    switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::notice: return spdlog::level::info;
    case Level::error: return spdlog::level::err;
    case Level::fault: return spdlog::level::critical;
    }
    // Reached only when level holds a value outside the listed enumerators.
    return spdlog::level::info;
}

// Writes just the message and a newline, with no time or level prefix: the file line is already a
// full entry from formatLine, and standard error shows the bare message.
std::unique_ptr<spdlog::formatter> messageOnly() {
    return std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, "\n");
}

// Reads errno at call time, so it must run straight after the failing call, before anything else
// can change errno.
std::string errnoText(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// How far the writer has come: lines written and flushed to the file.
struct Progress {
    // Guards written and pairs with changed for the waiters in waitUntilWritten.
    std::mutex mutex;
    std::condition_variable changed;
    // Lines the sink has handed to the file, added in batches at each flush; a line lost to a
    // write error still counts here.
    std::uint64_t written = 0;
};

// The rotating file behind a lock of its own, counting the lines it has flushed so that
// `flush()` can wait for the background writer, and letting the reader open the files while no
// rotation can happen.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The inner sink is the single-threaded kind because base_sink's mutex already serializes
    // every sink_it_ and flush_ call.
    FileSink(const fs::path& file, std::size_t maxSize, std::size_t maxFiles, std::shared_ptr<Progress> progress)
        : progress_(std::move(progress)) {
        spdlog::file_event_handlers handlers;
        // Created 0600 before the library opens it, so no line is ever readable by others.
        handlers.before_open = [](const spdlog::filename_t& name) {
            // The 0600 mode applies only when the file is new; after_open's fchmod narrows a file
            // that already existed with wider rights, and O_NOFOLLOW makes this open fail on a
            // symbolic link.
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) ::close(fd);
        };
        handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
            if (stream) ::fchmod(::fileno(stream), 0600);
        };
        // The false leaves rotation for size only: opening appends to the current file instead of
        // rotating it.
        inner_ =
            std::make_unique<spdlog::sinks::rotating_file_sink_st>(file.string(), maxSize, maxFiles, false, handlers);
        inner_->set_formatter(messageOnly());
    }

    // Runs f under the same mutex base_sink holds around sink_it_ and flush_, so no line is
    // written and no rotation happens while f runs.
    template <class F>
    void whileLocked(F&& f) {
        std::lock_guard lock(mutex_);
        f();
    }

protected:
    // Called on the pool's worker thread under the sink mutex. pending_ rises before the write, so
    // a line that throws is still counted and waitUntilWritten does not sit out its full patience
    // for it.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        ++pending_;
        try {
            inner_->log(msg);
        } catch (...) {
            // A full disk loses the line; logging goes on.
        }
    }

    // Runs after every line because the logger flushes on trace; written grows by the lines since
    // the last flush, and waiters are woken after the progress mutex is released.
    void flush_() override {
        try {
            inner_->flush();
        } catch (...) {
        }
        {
            std::lock_guard lock(progress_->mutex);
            progress_->written += pending_;
        }
        pending_ = 0;
        progress_->changed.notify_all();
    }

private:
    std::unique_ptr<spdlog::sinks::rotating_file_sink_st> inner_;
    std::shared_ptr<Progress> progress_;
    std::uint64_t pending_ = 0;
};

// Everything behind one enabled file. log and readEntries hold their own shared_ptr copy, so a
// replaced or disabled FileState lives until the last caller using it is done.
struct FileState {
    std::shared_ptr<spdlog::details::thread_pool> pool; // first, so it goes last and drains the queue
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
    std::shared_ptr<FileSink> sink;
    std::shared_ptr<spdlog::async_logger> logger;
    fs::path directory;
    Level minimum = Level::info;
    // Lines handed to the async logger; waitUntilWritten compares it with written plus dropped
    // lines to know when the queue has drained.
    std::atomic<std::uint64_t> submitted{0};

    // submitted rises before the enqueue, so a concurrent waitUntilWritten may include this line
    // in its target and wait for it.
    void write(const std::string& line, Level level) {
        submitted.fetch_add(1);
        logger->log(spdlog::source_loc{}, spdlogLevel(level), spdlog::string_view_t(line.data(), line.size()));
    }

    // Waits for every line submitted up to now: with a target of 10, 7 written and 3 overrun count
    // as done. Gives up silently after flushPatience, and lines submitted after target was read
    // are not waited for.
    void waitUntilWritten() {
        const auto target = submitted.load();
        std::unique_lock lock(progress->mutex);
        progress->changed.wait_for(lock, flushPatience,
                                   [&] { return progress->written + pool->overrun_counter() >= target; });
    }
};

// Copied out under the global lock by log, so the logger's shared_ptr keeps the stderr sink alive
// while log writes to it.
struct StandardError {
    std::shared_ptr<spdlog::logger> logger;
    Level minimum = Level::notice;
};

// Never destroyed: lines may be logged while the process exits.
struct Global {
    std::mutex mutex;
    std::shared_ptr<FileState> file;
    std::optional<StandardError> standardError;
    std::vector<std::shared_ptr<MemoryRecorder::State>> recorders;
    // Lowest minimum over all sinks, read without the mutex by log and isEnabled and written only
    // by updateLowest with the mutex held.
    std::atomic<int> lowest{noSink};
    // Makes enableFile register flushAtExit with atexit only the first time.
    bool flushesAtExit = false;
};

// Built on first use and never freed, so it outlives static destructors and atexit handlers that
// may still log.
Global& global() {
    static Global* g = new Global();
    return *g;
}

} // namespace

// Shared by the recorder and the global list. log appends under this mutex while already holding
// the global one, so the lock order is global first, then recorder.
struct MemoryRecorder::State {
    Level minimum;
    mutable std::mutex mutex;
    std::vector<Entry> entries;
    explicit State(Level m) : minimum(m) {}
};

namespace {

// Called with the global lock held.
void updateLowest(Global& g) {
    // Takes the smallest of the active sinks' minimums, so a level passes the fast check whenever
    // at least one sink might keep it.
    int lowest = noSink;
    if (g.file) lowest = std::min(lowest, static_cast<int>(g.file->minimum));
    if (g.standardError) lowest = std::min(lowest, static_cast<int>(g.standardError->minimum));
    for (const auto& r : g.recorders) lowest = std::min(lowest, static_cast<int>(r->minimum));
    g.lowest.store(lowest);
}

// Copies the pointer under the lock; the copy keeps the FileState alive even if the sink is
// swapped out right after.
std::shared_ptr<FileState> currentFile() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return g.file;
}

// Bypasses spdlog with raw write calls, looping over partial writes and retrying on EINTR; any
// other error or a zero-byte write gives up without a report.
void writeToStandardErrorDirectly(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const auto n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Missing folders are made 0700 (the XDG base folders are private); the log folder itself is
// made private even when it exists.
std::expected<void, std::string> preparePrivateDirectory(const fs::path& directory) {
    // Walks the path one component at a time: for /a/b/log it checks /, then /a, /a/b and
    // /a/b/log, creating each missing one. An existing non-folder stops with an error, and EEXIST
    // from mkdir means the folder appeared in between.
    fs::path current;
    for (const auto& part : directory) {
        current /= part;
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::unexpected(current.string() + " is not a folder");
            continue;
        }
        if (errno != ENOENT) return std::unexpected(errnoText("cannot look at", current));
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(errnoText("cannot create the folder", current));
        }
    }
    // Only the last folder is narrowed to 0700; parents that already existed keep their mode.
    if (::chmod(directory.c_str(), 0700) != 0) return std::unexpected(errnoText("cannot make private", directory));
    return {};
}

// Registered with atexit, so the current file's queue is waited for when the process exits
// normally.
void flushAtExit() { flush(); }

// Gives a file's place in the rotation: the current file is 0 and log.<n>.jsonl is n, so
// log.12.jsonl gives 12. Any other name, an empty number or a non-digit gives nullopt.
std::optional<std::size_t> rotationIndex(const std::string& name) {
    if (name == fileName) return 0;
    // log.<n>.jsonl
    constexpr std::string_view stem = "log.", extension = ".jsonl";
    if (name.size() <= stem.size() + extension.size() || !name.starts_with(stem) || !name.ends_with(extension)) {
        return std::nullopt;
    }
    const auto digits = std::string_view(name).substr(stem.size(), name.size() - stem.size() - extension.size());
    std::size_t index = 0;
    for (char c : digits) {
        // Once index passes one million the next digit is refused, so the multiplication below
        // never overflows.
        if (c < '0' || c > '9' || index > 1'000'000) return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    // log.0.jsonl and log.00.jsonl are not rotated files; 0 belongs to the current file name
    // alone.
    if (index == 0) return std::nullopt;
    return index;
}

} // namespace

// Checks the cached lowest level first. A fault always passes, even with no sink at all, so it can
// still reach standard error.
void log(std::string_view subsystem, std::string_view category, Level level, std::string_view message) noexcept {
    try {
        auto& g = global();
        if (level != Level::fault && static_cast<int>(level) < g.lowest.load(std::memory_order_relaxed)) return;
        // Built once and copied into every recorder that accepts the level.
        const Entry entry{Clock::now(),
                          static_cast<std::int64_t>(::getpid()),
                          std::string(subsystem),
                          std::string(category),
                          level,
                          std::string(message)};
        std::shared_ptr<FileState> file;
        std::optional<StandardError> standardError;
        {
            // Recorders are filled under the global lock, so a recorder whose destructor has
            // removed it from the list gets no more entries; the file and stderr writes happen
            // after the lock is released.
            std::lock_guard lock(g.mutex);
            file = g.file;
            standardError = g.standardError;
            for (const auto& recorder : g.recorders) {
                if (level < recorder->minimum) continue;
                std::lock_guard recorderLock(recorder->mutex);
                recorder->entries.push_back(entry);
            }
        }
        bool shown = false;
        // The line is formatted on the calling thread, and the queue receives the finished text.
        if (file && level >= file->minimum) {
            file->write(formatLine(entry), level);
            shown = true;
        }
        if (standardError && level >= standardError->minimum) {
            standardError->logger->log(spdlog::source_loc{}, spdlogLevel(level),
                                       spdlog::string_view_t(message.data(), message.size()));
            shown = true;
        }
        if (level == Level::fault) {
            // A fault usually comes just before an abort: make sure it is out.
            if (!shown) writeToStandardErrorDirectly(message);
            if (file) file->waitUntilWritten();
        }
    } catch (...) {
        // Logging must never take the caller down.
    }
}

// Uses the same test as log's fast path; true means at least one sink might keep the line, not
// that a given sink will.
bool isEnabled(Level level) noexcept {
    return level == Level::fault || static_cast<int>(level) >= global().lowest.load(std::memory_order_relaxed);
}

// XDG_STATE_HOME counts only when set, non-empty and absolute; otherwise HOME, then the password
// database entry, gives <home>/.local/state. When no home can be found the result is an empty
// path, which enableFile turns into an error.
fs::path defaultDirectory() {
    fs::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state && fs::path(state).is_absolute()) {
        base = state;
    } else {
        std::string home;
        if (const char* h = std::getenv("HOME"); h && *h) {
            home = h;
        } else {
            struct passwd pw {};
            struct passwd* found = nullptr;
            std::vector<char> buffer(16384);
            // Uses a fixed buffer; if the lookup fails, home stays empty and the function returns
            // an empty path.
            if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
                home = found->pw_dir;
            }
        }
        if (home.empty()) return {};
        base = fs::path(home) / ".local" / "state";
    }
    return base / "sonavel-transfer" / "log";
}

// Prepares the folder and builds the whole pipeline before touching Global, so a failure leaves
// any earlier file sink running as it was.
std::expected<void, std::string> enableFile(const FileOptions& options) {
    const fs::path directory = options.directory.empty() ? defaultDirectory() : options.directory;
    if (directory.empty()) return std::unexpected(std::string("no folder for the log: HOME is not set"));
    if (options.maxFileSize == 0) return std::unexpected(std::string("the log file size limit must be above zero"));
    if (auto ok = preparePrivateDirectory(directory); !ok) return ok;

    auto state = std::make_shared<FileState>();
    state->directory = directory;
    state->minimum = options.minimum;
    try {
        // One worker thread, so lines reach the file in the order they entered the queue.
        state->pool = std::make_shared<spdlog::details::thread_pool>(queueCapacity, 1);
        state->sink = std::make_shared<FileSink>(directory / std::string(fileName), options.maxFileSize,
                                                 options.maxRotatedFiles, state->progress);
        state->logger = std::make_shared<spdlog::async_logger>("SystemLog", state->sink, state->pool,
                                                               spdlog::async_overflow_policy::overrun_oldest);
        state->logger->set_level(spdlog::level::trace);
        state->logger->flush_on(spdlog::level::trace); // each line reaches the file as it is written
        // Silences spdlog's default error report; a failed write just loses the line.
        state->logger->set_error_handler([](const std::string&) {});
    } catch (const std::exception& e) {
        return std::unexpected(std::string("cannot open the log in ") + directory.string() + ": " + e.what());
    }

    std::shared_ptr<FileState> previous;
    bool registerExit = false;
    {
        auto& g = global();
        std::lock_guard lock(g.mutex);
        // The new state is swapped in under the lock, and the old one is drained after the lock is
        // released, so other threads can keep logging meanwhile.
        previous = std::exchange(g.file, state);
        updateLowest(g);
        registerExit = !std::exchange(g.flushesAtExit, true);
    }
    if (previous) previous->waitUntilWritten();
    if (registerExit) std::atexit(flushAtExit);
    return {};
}

// Lines logged after the swap go to no file; lines already queued are waited for, up to
// flushPatience.
void disableFile() noexcept {
    std::shared_ptr<FileState> previous;
    {
        auto& g = global();
        std::lock_guard lock(g.mutex);
        previous = std::exchange(g.file, nullptr);
        updateLowest(g);
    }
    if (previous) previous->waitUntilWritten();
}

// Waits only on the file; standard error is already flushed after every line.
void flush() noexcept {
    try {
        if (auto file = currentFile()) file->waitUntilWritten();
    } catch (...) {
    }
}

// With no level given, the environment variable is looked up by level name; a missing or unknown
// name falls back to notice. Any earlier standard error logger is replaced.
void enableStandardError(std::optional<Level> minimum) {
    if (!minimum) {
        const char* named = std::getenv("SONAVEL_LOG_LEVEL");
        minimum = named ? levelNamed(named) : std::nullopt;
        if (!minimum) minimum = Level::notice;
    }
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(messageOnly());
    auto logger = std::make_shared<spdlog::logger>("SystemLog.stderr", std::move(sink));
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    logger->set_error_handler([](const std::string&) {});
    auto& g = global();
    std::lock_guard lock(g.mutex);
    g.standardError = StandardError{std::move(logger), *minimum};
    updateLowest(g);
}

void disableStandardError() noexcept {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    g.standardError.reset();
    updateLowest(g);
}

// Joins the global list under the lock, so log starts copying entries here; the destructor removes
// it, after which no new entry arrives.
MemoryRecorder::MemoryRecorder(Level minimum) : state_(std::make_shared<State>(minimum)) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    g.recorders.push_back(state_);
    updateLowest(g);
}

MemoryRecorder::~MemoryRecorder() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    std::erase(g.recorders, state_);
    updateLowest(g);
}

std::vector<Entry> MemoryRecorder::entries() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
}

// A plain string prefix test, so an empty prefix returns every message.
std::vector<std::string> MemoryRecorder::messages(std::string_view subsystemPrefix) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& e : state_->entries) {
        if (e.subsystem.starts_with(subsystemPrefix)) out.push_back(e.message);
    }
    return out;
}

void MemoryRecorder::clear() {
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
}

// Reads the given folder, else the live file's folder, else the default one. Lines come back
// oldest file first and in file order within each. Unparsable lines, other pids and entries from
// before loadedAt are skipped; a visit that returns false ends the read without error.
std::expected<void, std::string> readEntries(std::string_view subsystemPrefix,
                                             const std::function<bool(const Entry&)>& visit,
                                             const fs::path& directory) {
    auto file = currentFile();
    fs::path folder = directory;
    if (folder.empty()) folder = file ? file->directory : defaultDirectory();
    std::error_code ec;
    // equivalent compares the actual folders, so another spelling of the live folder still counts;
    // on error it yields false and the files are read without the sink's lock.
    const bool ours = file && fs::equivalent(folder, file->directory, ec);
    // Queued lines are drained first, so entries logged just before this call are in the files.
    if (ours) file->waitUntilWritten();

    // A missing folder is an empty result, not an error.
    if (!fs::exists(folder, ec)) return {};
    std::vector<std::pair<std::size_t, fs::path>> files;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected("cannot read the log folder " + folder.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected("cannot read the log folder " + folder.string() + ": " + ec.message());
        if (auto index = rotationIndex(it->path().filename().string())) files.emplace_back(*index, it->path());
    }
    // Highest index first: the oldest rotated file, the current file last.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    // Opened together, under the writer's lock, so a rotation cannot move lines between files
    // while we pick them up; an open file keeps its lines even if it is renamed afterwards.
    std::vector<std::ifstream> streams;
    const auto openAll = [&] {
        for (const auto& [index, path] : files) streams.emplace_back(path, std::ios::binary);
    };
    if (ours) {
        file->sink->whileLocked(openAll);
    } else {
        openAll();
    }

    // Entries from this pid older than loadedAt were left by an earlier process that had the same
    // pid.
    const auto pid = static_cast<std::int64_t>(::getpid());
    std::string line;
    for (auto& stream : streams) {
        while (std::getline(stream, line)) {
            auto entry = parseLine(line);
            if (!entry || entry->pid != pid || entry->time < loadedAt ||
                !entry->subsystem.starts_with(subsystemPrefix)) {
                continue;
            }
            // The visitor's false return stops the read and reports success.
            if (!visit(*entry)) return {};
        }
    }
    return {};
}

} // namespace SystemLog
