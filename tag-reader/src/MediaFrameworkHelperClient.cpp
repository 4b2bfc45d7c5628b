// The program's side of the media helpers: a pool of warm helpers, started when first needed and
// reused, one per read under way, and retired after a bounded amount of work. The reading thread
// waits for a fresh helper's hello (on a bound of its own, so start-up never costs a file its
// time), hands its helper the open file and waits for the answer on the socket itself (no thread
// is started per read), looking at the helper's memory on its own clock while it waits; no send
// to a helper waits past the read's deadline either. A helper that stops, passes the read's budget
// or the memory bound, answers what cannot be understood, answers without reading its request or
// says anything out of turn is killed and reaped, that file's read fails with an error that says
// so, and the next file gets a fresh helper.

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "TagReader/TagReader.hpp"
#include "MediaFrameworkEntries.hpp"
#include "MediaFrameworkHelper.hpp"
#include "TagReaderLog.hpp"

namespace TagReader {

namespace MediaHelper {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting read looks at its helper's memory, however its bytes arrive.
constexpr auto memoryWatchInterval = std::chrono::milliseconds(100);
// What a fresh helper may take to load libavformat and greet (70 ms or more on a busy machine,
// several times that under a sanitizer); one that does not greet by then could not be started.
constexpr auto startUpWait = std::chrono::seconds(10);
// Warm helpers kept beyond the reads under way: the worker pool's reads at once.
constexpr std::size_t mostIdleHelpers = 8;
// Kept from the budget a helper is given, so that its own "cannot read" answer, when libavformat
// stops in time, arrives before the helper is killed.
constexpr auto answerMargin = std::chrono::milliseconds(200);

struct Helper {
    pid_t pid = -1;
    int socket = -1;
    std::string path;
    std::uint32_t requests = 0; // sent so far; the next one's number is one more
    Clock::duration work{};     // summed time of its reads
};

std::atomic<bool> readInProcess{false};

// What reads on worker threads look at is never destroyed (as the pool below): a read may still
// be under way while the program exits and static objects are destroyed.
std::mutex settingsMutex;       // (trivially destructible)
std::string& configuredPath() { // guarded by settingsMutex; empty: the default
    static std::string* const path = new std::string;
    return *path;
}

// Beside the program's own executable; else (programs of the build tree that are not given a
// copy beside them, suites of other modules) the one the tree built. Never a relative path,
// which posix_spawn would look up in the current directory: empty when there is none.
const std::string& defaultHelperPath() {
    static const std::string* const path = [] {
        std::string beside;
        char exe[PATH_MAX];
        if (const auto n = readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0 && exe[0] == '/') {
            std::string self(exe, static_cast<std::size_t>(n));
            beside = self.substr(0, self.rfind('/') + 1) + executableName;
        }
#ifdef SONAVEL_MEDIA_HELPER_BUILT_AT
        if ((beside.empty() || access(beside.c_str(), X_OK) != 0) && access(SONAVEL_MEDIA_HELPER_BUILT_AT, X_OK) == 0)
            beside = SONAVEL_MEDIA_HELPER_BUILT_AT;
#endif
        return new std::string(std::move(beside));
    }();
    return *path;
}

std::string helperPath() {
    std::lock_guard lock(settingsMutex);
    return configuredPath().empty() ? defaultHelperPath() : configuredPath();
}

// `deadline` moved later by `by`, and never past the end of the clock.
Deadline later(Deadline deadline, Clock::duration by) {
    return deadline > Deadline::max() - by ? Deadline::max() : deadline + by;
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

// A helper is retired after retireAfterFiles files or retireAfterWork spent on its reads, so that
// what a file may have left in it (memory, a state libavformat keeps) does not last. Its CPU limit
// (set by the helper itself) lies well above the time bound. Looked at as it is given back: a
// retired helper never waits idle.
bool retired(const Helper& helper) { return helper.requests >= retireAfterFiles || helper.work >= retireAfterWork; }

// Why a helper has not taken everything it was sent, or nothing when it has. Its answer comes
// only after it has read its request; a helper that answers without reading leaves each request
// and its file's descriptor on the socket, in flight and counted against the user, until the
// socket is full and a send waits for it.
std::optional<std::string> leftUnread(const Helper& helper) {
    int unread = 0;
    if (ioctl(helper.socket, SIOCOUTQ, &unread) != 0)
        return std::string("its socket could not be looked at: ") + std::strerror(errno);
    if (unread > 0) return "it left " + std::to_string(unread) + " bytes of its requests unread";
    return std::nullopt;
}

// Why an idle helper may not serve another file, or nothing when it may: it has ended, said
// something while nobody asked, left a request unread, or holds more memory than a read may
// leave it.
std::optional<std::string> unfitToServe(Helper& helper) {
    if (!alive(helper)) return "it had ended";
    pollfd p{helper.socket, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) return "it spoke or hung up while idle";
    if (auto unread = leftUnread(helper)) return unread;
    if (const auto bytes = residentBytes(helper.pid); bytes > mostResidentBytes)
        return "it held " + std::to_string(bytes / (1024 * 1024)) + " MB while idle";
    return std::nullopt;
}

class Pool {
public:
    // A warm helper of this program, when one is idle and fit to serve.
    std::optional<Helper> take(const std::string& path) {
        std::unique_lock lock(mutex_);
        while (!idle_.empty()) {
            Helper helper = std::move(idle_.back());
            idle_.pop_back();
            lock.unlock();
            const pid_t pid = helper.pid;
            std::optional<std::string> unfit =
                helper.path == path ? unfitToServe(helper) : std::optional<std::string>("its program was replaced");
            if (!unfit) return helper;
            end(helper, true);
            if (pid > 0)
                Log::mediaFramework.debug(
                    [&] { return "the idle media helper (pid " + std::to_string(pid) + ") was ended: " + *unfit; });
            lock.lock();
        }
        return std::nullopt;
    }

    void put(Helper helper) {
        std::unique_lock lock(mutex_);
        if (closed_ || retired(helper) || idle_.size() >= mostIdleHelpers) {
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

enum class Failure { notStarted, stopped, tooSlow, tooLarge, notUnderstood };

struct Failed {
    Failure failure;
    std::string detail; // for the log
};

// Fills `out` from the helper's socket by the deadline. The helper's memory is looked at every
// memoryWatchInterval of this wait, whether or not bytes keep arriving.
std::optional<Failed> receive(const Helper& helper, std::span<std::uint8_t> out, Deadline deadline,
                              Clock::time_point& nextWatch) {
    std::size_t done = 0;
    while (done < out.size()) {
        const auto now = Clock::now();
        if (now >= nextWatch) {
            if (const auto bytes = residentBytes(helper.pid); bytes > mostResidentBytes)
                return Failed{Failure::tooLarge, std::to_string(bytes / (1024 * 1024)) + " MB resident"};
            nextWatch = now + memoryWatchInterval;
        }
        const auto n = recv(helper.socket, out.data() + done, out.size() - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Failed{Failure::stopped, {}};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Failed{Failure::stopped, std::strerror(errno)};
        if (now >= deadline) return Failed{Failure::tooSlow, {}};
        const auto wait = std::min(deadline, nextWatch) - now;
        pollfd p{helper.socket, POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0)));
    }
    return std::nullopt;
}

// The helper asks the kernel to end it when its parent ends, and for the kernel the parent is
// the thread that started it, not the program: a helper started on a thread that then ends (a
// caller's own thread, std::async) would be killed with it. So every helper is started from one
// thread that lasts as long as the program. Never destroyed, like the pool: reads may still start
// helpers while the program exits. Jobs are tiny (one posix_spawn each) and never block.
class LastingThread {
public:
    static LastingThread& shared() {
        static LastingThread* const thread = new LastingThread;
        return *thread;
    }

    // Runs `job` on the lasting thread and waits for it.
    void run(const std::function<void()>& job) {
        bool done = false;
        std::unique_lock lock(mutex_);
        jobs_.push_back([&] {
            job();
            std::lock_guard doneLock(mutex_);
            done = true;
            changed_.notify_all();
        });
        changed_.notify_all();
        changed_.wait(lock, [&] { return done; });
    }

private:
    LastingThread() {
        std::thread([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                changed_.wait(lock, [&] { return !jobs_.empty(); });
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                lock.lock();
            }
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
};

// What a helper finds in its environment: nothing of the program's (a user's session sets names,
// paths, addresses of its services, tokens), only what this build's helper needs. A helper built
// with the sanitizers (SONAVEL_SANITIZED_MEDIA_HELPER) takes their options, which their run time
// reads as it starts; a plain helper, the one that ships, takes nothing.
std::vector<std::string> helperEnvironment() {
    std::vector<std::string> fixed;
#if SONAVEL_MEDIA_HELPER_RUNS_SANITIZED
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "MSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) fixed.push_back(std::string(name) + "=" + value);
#endif
    return fixed;
}

// A helper started and greeting, by its own bound (never the file's), or why not.
std::expected<Helper, std::string> start(const std::string& path) {
    // posix_spawn would look a relative path up in the current directory.
    if (path.empty() || path.front() != '/') return std::unexpected(std::string("its path is not absolute"));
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
    auto environment = helperEnvironment();
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = 0;
    LastingThread::shared().run(
        [&] { rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data()); });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pair[1]);
    if (rc != 0) {
        ::close(pair[0]);
        return std::unexpected(std::strerror(rc));
    }
    Helper helper{pid, pair[0], path};
    Hello hello{};
    auto nextWatch = Clock::now();
    std::string why;
    if (auto failed = receive(helper, {reinterpret_cast<std::uint8_t*>(&hello), sizeof hello},
                              Clock::now() + startUpWait, nextWatch)) {
        switch (failed->failure) {
        case Failure::tooSlow: why = "it did not greet within " + std::to_string(startUpWait.count()) + " s"; break;
        case Failure::tooLarge: why = "it passed its memory bound before it greeted: " + failed->detail; break;
        default: why = "it ended before it greeted"; break;
        }
    } else if (hello.magic != helloMagic || hello.version != protocolVersion) {
        why = "it is not a media helper of this program";
    } else {
        return helper;
    }
    if (const auto ended = end(helper, true)) why += "; " + *ended;
    return std::unexpected(why);
}

// Hands the helper its request by the read's deadline: a helper that does not take it by then
// holds the reading thread no longer than its answer could have.
std::optional<Failed> sendRequest(const Helper& helper, int fd, Operation operation, Deadline helperDeadline,
                                  Deadline deadline) {
    Request request{requestMagic,
                    protocolVersion,
                    operation,
                    helper.requests,
                    0,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(helperDeadline.time_since_epoch()).count()};
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(&request), sizeof request);
    if (sendWithDescriptorBy(helper.socket, bytes, fd, deadline)) return std::nullopt;
    if (errno == ETIMEDOUT) return Failed{Failure::tooSlow, "it did not take its request by the read's deadline"};
    return Failed{Failure::stopped, std::string("its request could not be sent: ") + std::strerror(errno)};
}

struct Answer {
    std::vector<std::uint8_t> body;
    bool pastDeadline = false; // the helper stopped at its deadline (and may serve again)
};

// One file through a greeted helper: its answer, or why there is none.
std::expected<Answer, Failed> exchange(Helper& helper, int fd, Operation operation, Deadline deadline) {
    const auto sent = Clock::now();
    // The helper's own deadline comes early enough for its "cannot read" answer, when
    // libavformat stops in time, to arrive before it would be killed.
    const auto budget = deadline - sent;
    const auto margin = std::min<Clock::duration>(budget / 10, answerMargin);
    ++helper.requests;
    if (auto failed = sendRequest(helper, fd, operation, deadline - margin, deadline)) return std::unexpected(*failed);
    auto nextWatch = sent + memoryWatchInterval;
    AnswerHeader header{};
    if (auto failed = receive(helper, {reinterpret_cast<std::uint8_t*>(&header), sizeof header}, deadline, nextWatch))
        return std::unexpected(*failed);
    if (header.magic != answerMagic || header.version != protocolVersion || header.operation != operation ||
        header.bodyLength > mostBodyBytes || (header.flags & ~answerPastDeadline) != 0)
        return std::unexpected(Failed{Failure::notUnderstood, "its answer's header is malformed"});
    if (header.number != helper.requests)
        return std::unexpected(Failed{Failure::notUnderstood, "its answer names request " +
                                                                  std::to_string(header.number) + ", not " +
                                                                  std::to_string(helper.requests)});
    // The body grows as its bytes arrive: a length announced is not memory given.
    constexpr std::size_t chunk = 64 * 1024;
    std::vector<std::uint8_t> body;
    while (body.size() < header.bodyLength) {
        const auto at = body.size();
        body.resize(at + std::min<std::size_t>(chunk, header.bodyLength - at));
        if (auto failed = receive(helper, std::span(body).subspan(at), deadline, nextWatch))
            return std::unexpected(*failed);
    }
    // One answer per request: anything after it is out of turn.
    std::uint8_t extra = 0;
    if (recv(helper.socket, &extra, 1, MSG_DONTWAIT | MSG_PEEK) > 0)
        return std::unexpected(Failed{Failure::notUnderstood, "it sent more than its answer"});
    // It read the request before it answered: one that did not knows nothing of the file.
    if (auto unread = leftUnread(helper))
        return std::unexpected(Failed{Failure::notUnderstood, "it answered request " + std::to_string(helper.requests) +
                                                                  " without reading it: " + *unread});
    return Answer{std::move(body), (header.flags & answerPastDeadline) != 0};
}

// The helper's entries, held to what our own readers' entries are: each field only of the kind
// the framework's table gives it, and finished as theirs are (a duration that is not a finite,
// non-negative number is 0; text trimmed of white space and control characters).
std::optional<TagMap> checkedTags(std::span<const std::uint8_t> body) {
    using namespace MediaFrameworkEntries;
    auto tags = decodeTags(body);
    if (!tags) return std::nullopt;
    for (const auto& [key, value] : *tags) {
        const auto field = static_cast<CommonTag>(key.code());
        bool fits = false;
        if (field == CommonTag::duration)
            fits = std::holds_alternative<double>(value);
        else if (field == CommonTag::artwork)
            fits = std::holds_alternative<Foundation::Data>(value);
        else
            for (const auto& source : commonSources) {
                if (source.field != field) continue;
                fits = fits || (source.reading == Reading::text ? std::holds_alternative<std::string>(value)
                                                                : std::holds_alternative<std::int64_t>(value));
            }
        if (!fits) return std::nullopt;
    }
    const double duration = std::get<double>(tags->at(TagId::common(CommonTag::duration)));
    finishEntries(*tags, duration);
    return tags;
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
    const auto asked = Clock::now();
    if (asked >= deadline) return std::unexpected(timeLimitReached());
    const auto path = helperPath();
    auto helper = pool().take(path);
    if (!helper) {
        auto made = start(path);
        if (!made) {
            Log::mediaFramework.error([&] {
                return describe(name) + ": the media helper " + (path.empty() ? "(none found)" : path) +
                       " could not be started: " + made.error();
            });
            return std::unexpected(errorFor(Failure::notStarted));
        }
        helper = std::move(*made);
        // A fresh helper's start-up is not the file's: its read has its whole budget after it.
        deadline = later(deadline, Clock::now() - asked);
    }
    const auto sent = Clock::now();
    auto body = exchange(*helper, file.descriptor(), operation, deadline);
    helper->work += Clock::now() - sent;
    std::optional<T> answer;
    if (body) {
        answer = decode(std::span<const std::uint8_t>(body->body));
        if (!answer) body = std::unexpected(Failed{Failure::notUnderstood, "its answer's entries are malformed"});
    }
    if (answer) {
        const bool late = body->pastDeadline;
        pool().put(std::move(*helper));
        // Stopped by its own deadline: what libavformat had found by then is not the file's answer.
        if (late) {
            Log::mediaFramework.info([&] { return describe(name) + ": the media helper stopped at its deadline"; });
            return std::unexpected(errorFor(Failure::tooSlow));
        }
        return std::move(*answer);
    }
    const auto failed = body.error();
    const pid_t pid = helper->pid;
    const auto ended = end(*helper, failed.failure == Failure::stopped);
    Log::mediaFramework.error([&] {
        const auto seconds = std::chrono::duration<double>(Clock::now() - asked).count();
        std::string why;
        switch (failed.failure) {
        case Failure::stopped: why = "stopped while reading it"; break;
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
    return std::unexpected(errorFor(failed.failure));
}

} // namespace

Result<TagMap> tags(const OpenedFile& file, Deadline deadline, std::string_view name) {
    return ask<TagMap>(file, Operation::tags, deadline, name, checkedTags);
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
        MediaHelper::configuredPath() = std::move(path);
    }
    MediaHelper::pool().endIdle(false);
}

} // namespace TagReader
