// The program's side of the media helpers: a pool of warm helpers, started when first needed and
// reused, one per read under way. The reading thread hands its helper the open file and waits
// for the answer on the socket itself (no thread is started per read), watching the helper's
// memory while it waits. A helper that stops, passes the read's budget or the memory bound, or
// answers what cannot be understood is killed and reaped, that file's read fails with an error
// that says so, and the next file gets a fresh helper.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <mutex>
#include <thread>

#include "TagReader/TagReader.hpp"
#include "MediaFrameworkHelper.hpp"
#include "TagReaderLog.hpp"

extern char** environ;

namespace TagReader {

namespace MediaHelper {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting read looks at its helper's memory.
constexpr auto memoryWatchInterval = std::chrono::milliseconds(100);
// Warm helpers kept beyond the reads under way: the worker pool's reads at once.
constexpr std::size_t mostIdleHelpers = 8;
// Kept from the budget a helper is given, so that its own "cannot read" answer, when libavformat
// stops in time, arrives before the helper is killed.
constexpr auto answerMargin = std::chrono::milliseconds(200);

struct Helper {
    pid_t pid = -1;
    int socket = -1;
    bool greeted = false; // its hello has been read
    std::string path;
};

std::atomic<bool> readInProcess{false};

std::mutex settingsMutex;
std::string configuredPath; // guarded by settingsMutex; empty: the default

std::string defaultHelperPath() {
    static const std::string path = [] {
        std::string beside = executableName;
        char exe[PATH_MAX];
        if (const auto n = readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0) {
            std::string self(exe, static_cast<std::size_t>(n));
            beside = self.substr(0, self.rfind('/') + 1) + executableName;
        }
#ifdef SONAVEL_MEDIA_HELPER_BUILT_AT
        // Programs of the build tree that are not given a copy beside them (suites of other
        // modules) use the one the tree built.
        if (access(beside.c_str(), X_OK) != 0 && access(SONAVEL_MEDIA_HELPER_BUILT_AT, X_OK) == 0)
            return std::string(SONAVEL_MEDIA_HELPER_BUILT_AT);
#endif
        return beside;
    }();
    return path;
}

std::string helperPath() {
    std::lock_guard lock(settingsMutex);
    return configuredPath.empty() ? defaultHelperPath() : configuredPath;
}

std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        return "it was ended by signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
    return "it ended";
}

pid_t waitFor(pid_t pid, int& status, int options) {
    pid_t r;
    do r = waitpid(pid, &status, options);
    while (r < 0 && errno == EINTR);
    return r;
}

// Ends a helper: its socket closed, the process killed unless it has ended, and reaped. Gives how
// it had ended when it ended by itself (a helper that closed its socket is given a moment to).
std::optional<std::string> end(Helper& helper, bool mayHaveEnded) {
    if (helper.socket >= 0) ::close(helper.socket);
    helper.socket = -1;
    if (helper.pid <= 0) return std::nullopt;
    std::optional<std::string> ended;
    int status = 0;
    for (int tries = mayHaveEnded ? 100 : 1; tries > 0; --tries) {
        const pid_t r = waitFor(helper.pid, status, WNOHANG);
        if (r == helper.pid) {
            ended = describeStatus(status);
            break;
        }
        if (r < 0) { // reaped elsewhere (a SIGCHLD ignored): nothing left to do
            helper.pid = -1;
            return std::nullopt;
        }
        if (tries > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ended) {
        kill(helper.pid, SIGKILL);
        waitFor(helper.pid, status, 0);
    }
    helper.pid = -1;
    return ended;
}

// Whether a helper is still there. One that has ended is reaped here and its pid forgotten: once
// reaped, that pid may be given to another child of the program (a helper another read has just
// started), which end() must neither wait on nor kill.
bool alive(Helper& helper) {
    int status = 0;
    if (waitFor(helper.pid, status, WNOHANG) == 0) return true;
    helper.pid = -1;
    return false;
}

class Pool {
public:
    // A warm helper of this program, when one is idle and still there.
    std::optional<Helper> take(const std::string& path) {
        std::unique_lock lock(mutex_);
        while (!idle_.empty()) {
            Helper helper = std::move(idle_.back());
            idle_.pop_back();
            if (helper.path == path && alive(helper)) return helper;
            lock.unlock();
            end(helper, true);
            lock.lock();
        }
        return std::nullopt;
    }

    void put(Helper helper) {
        std::unique_lock lock(mutex_);
        if (closed_ || idle_.size() >= mostIdleHelpers) {
            lock.unlock();
            end(helper, false);
            return;
        }
        idle_.push_back(std::move(helper));
    }

    // The idle helpers are ended; with `close`, so is every helper given back afterwards.
    void endIdle(bool close) {
        std::vector<Helper> ending;
        {
            std::lock_guard lock(mutex_);
            closed_ = closed_ || close;
            ending.swap(idle_);
        }
        for (auto& helper : ending) end(helper, false);
    }

private:
    std::mutex mutex_;
    std::vector<Helper> idle_;
    bool closed_ = false;
};

// Never destroyed: reads may still be under way on other threads while the program exits. At
// exit the idle helpers are ended and reaped (they would end by themselves once the program's
// end of their socket closes).
Pool& pool() {
    static Pool* const pool = [] {
        auto* made = new Pool;
        std::atexit([] { MediaHelper::pool().endIdle(true); });
        return made;
    }();
    return *pool;
}

std::expected<Helper, std::string> start(const std::string& path) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(std::string("no socket for it: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its socket, and /dev/null for the standard descriptors: nothing else of this program (every
    // descriptor here is close-on-exec, and the helper closes any other it finds). Builds with a
    // sanitizer keep standard error for its reports.
    posix_spawn_file_actions_adddup2(&actions, pair[1], socketDescriptor);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!SONAVEL_MEDIA_HELPER_SANITIZED) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A group of its own: the terminal's signals go to the program alone, which ends its helpers.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--serve"), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pair[1]);
    if (rc != 0) {
        ::close(pair[0]);
        return std::unexpected(std::strerror(rc));
    }
    return Helper{pid, pair[0], false, path};
}

long pageSize() {
    static const long size = sysconf(_SC_PAGESIZE);
    return size;
}

// The helper's resident memory in bytes, or 0 when it cannot be read.
std::int64_t residentBytes(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "re");
    if (!f) return 0;
    long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * pageSize() : 0;
}

enum class Failure { notStarted, stopped, tooSlow, tooLarge, notUnderstood };

struct Failed {
    Failure failure;
    std::string detail; // for the log
};

// Fills `out` from the helper's socket by the deadline.
std::optional<Failed> receive(const Helper& helper, std::span<std::uint8_t> out, Deadline deadline) {
    std::size_t done = 0;
    while (done < out.size()) {
        const auto n = recv(helper.socket, out.data() + done, out.size() - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Failed{Failure::stopped, {}};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Failed{Failure::stopped, std::strerror(errno)};
        const auto now = Clock::now();
        if (now >= deadline) return Failed{Failure::tooSlow, {}};
        const auto wait = std::min<Clock::duration>(deadline - now, memoryWatchInterval);
        pollfd p{helper.socket, POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        if (poll(&p, 1, static_cast<int>(ms)) == 0) {
            if (const auto bytes = residentBytes(helper.pid); bytes > mostResidentBytes)
                return Failed{Failure::tooLarge, std::to_string(bytes / (1024 * 1024)) + " MB resident"};
        }
    }
    return std::nullopt;
}

bool sendRequest(const Helper& helper, int fd, Operation operation, Clock::duration budget) {
    Request request{requestMagic, protocolVersion, operation,
                    std::chrono::duration_cast<std::chrono::microseconds>(budget).count()};
    iovec iov{&request, sizeof request};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ssize_t n;
    do n = sendmsg(helper.socket, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof request);
}

// One file through a helper: the answer's body, or why there is none.
std::expected<std::vector<std::uint8_t>, Failed> exchange(Helper& helper, int fd, Operation operation,
                                                          Deadline deadline) {
    const auto budget = deadline - Clock::now();
    const auto margin = std::min<Clock::duration>(budget / 10, answerMargin);
    if (!sendRequest(helper, fd, operation, budget - margin)) return std::unexpected(Failed{Failure::stopped, {}});
    if (!helper.greeted) {
        Hello hello{};
        if (auto failed = receive(helper, {reinterpret_cast<std::uint8_t*>(&hello), sizeof hello}, deadline))
            return std::unexpected(*failed);
        if (hello.magic != helloMagic || hello.version != protocolVersion)
            return std::unexpected(Failed{Failure::notUnderstood, "it is not a media helper of this program"});
        helper.greeted = true;
    }
    AnswerHeader header{};
    if (auto failed = receive(helper, {reinterpret_cast<std::uint8_t*>(&header), sizeof header}, deadline))
        return std::unexpected(*failed);
    if (header.magic != answerMagic || header.version != protocolVersion || header.operation != operation ||
        header.bodyLength > mostBodyBytes)
        return std::unexpected(Failed{Failure::notUnderstood, "its answer's header is malformed"});
    std::vector<std::uint8_t> body(header.bodyLength);
    if (auto failed = receive(helper, body, deadline)) return std::unexpected(*failed);
    return body;
}

TagReaderError errorFor(Failure failure) {
    switch (failure) {
    case Failure::notStarted:
        return TagReaderError::decodingError("The helper program that reads audio files could not be started");
    case Failure::stopped:
        return TagReaderError::decodingError(
            "The helper program that reads audio files stopped while reading this file");
    case Failure::tooSlow: return timeLimitReached();
    case Failure::tooLarge:
        return TagReaderError::decodingError(
            "The helper program that reads audio files needed more than 512 MB of memory for this file");
    case Failure::notUnderstood:
        return TagReaderError::decodingError(
            "The helper program that reads audio files gave an answer that could not be understood");
    }
    return TagReaderError::decodingError("The helper program that reads audio files failed");
}

std::string describe(std::string_view name) { return name.empty() ? std::string("a file") : std::string(name); }

template <class T, class Decode>
Result<T> ask(const OpenedFile& file, Operation operation, Deadline deadline, std::string_view name, Decode decode) {
    const auto started = Clock::now();
    if (started >= deadline) return std::unexpected(timeLimitReached());
    const auto path = helperPath();
    auto helper = pool().take(path);
    if (!helper) {
        auto made = start(path);
        if (!made) {
            Log::mediaFramework.error([&] {
                return describe(name) + ": the media helper " + path + " could not be started: " + made.error();
            });
            return std::unexpected(errorFor(Failure::notStarted));
        }
        helper = std::move(*made);
    }
    auto body = exchange(*helper, file.descriptor(), operation, deadline);
    std::optional<T> answer;
    if (body) {
        answer = decode(std::span<const std::uint8_t>(*body));
        if (!answer) body = std::unexpected(Failed{Failure::notUnderstood, "its answer's entries are malformed"});
    }
    if (answer) {
        pool().put(std::move(*helper));
        return std::move(*answer);
    }
    const auto failed = body.error();
    const pid_t pid = helper->pid;
    const bool greeted = helper->greeted;
    const auto ended = end(*helper, failed.failure == Failure::stopped);
    Log::mediaFramework.error([&] {
        const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::string why;
        switch (failed.failure) {
        case Failure::stopped: why = greeted ? "stopped while reading it" : "stopped before it was ready"; break;
        case Failure::tooSlow: why = "did not answer within the read's budget and was killed"; break;
        case Failure::tooLarge: why = "passed its memory bound and was killed"; break;
        case Failure::notUnderstood: why = "answered what could not be understood and was killed"; break;
        case Failure::notStarted: why = "could not be started"; break;
        }
        std::string line = describe(name) + ": the media helper " + path + " (pid " + std::to_string(pid) + ") " + why;
        if (!failed.detail.empty()) line += ": " + failed.detail;
        if (ended) line += "; " + *ended;
        char after[32];
        std::snprintf(after, sizeof after, " (after %.3f s)", seconds);
        return line + after;
    });
    // Something that is not the helper (an old or foreign program put where it belongs) is one
    // that could not be started, as far as the user can act on it.
    if (!greeted && failed.failure != Failure::tooSlow && failed.failure != Failure::tooLarge)
        return std::unexpected(errorFor(Failure::notStarted));
    return std::unexpected(errorFor(failed.failure));
}

} // namespace

Result<TagMap> tags(const OpenedFile& file, Deadline deadline, std::string_view name) {
    return ask<TagMap>(file, Operation::tags, deadline, name, decodeTags);
}

Result<std::optional<std::string>> comment(const OpenedFile& file, Deadline deadline, std::string_view name) {
    return ask<std::optional<std::string>>(file, Operation::comment, deadline, name, decodeComment);
}

bool inProcess() { return readInProcess.load(std::memory_order_relaxed); }

} // namespace MediaHelper

void setMediaFrameworkInProcess(bool inProcess) { MediaHelper::readInProcess.store(inProcess); }

void setMediaFrameworkHelperPath(std::string path) {
    {
        std::lock_guard lock(MediaHelper::settingsMutex);
        MediaHelper::configuredPath = std::move(path);
    }
    MediaHelper::pool().endIdle(false);
}

} // namespace TagReader
