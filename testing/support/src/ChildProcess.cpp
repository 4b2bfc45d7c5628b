/*
 * Starts a program with posix_spawn and hands its output pipe to a reader thread, which appends to
 * buffer_ under mutex_ until the pipe is drained and closed or until it is woken through the
 * eventfd. The waitForLine family consumes lines from buffer_ by moving consumed_ forward. reap
 * polls waitpid and, once the program is gone, calls finishReading, which wakes the reader, joins
 * it and closes the descriptors. stop, closeInput and finishReading may each run more than once,
 * which lets the destructor call all three in turn whatever state the object is in.
 */
#include "TestSupport/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>

extern char** environ;

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds(std::chrono::milliseconds duration) {
    char text[32];
    // For example, 1500 ms gives "1.5 s" and 60000 ms gives "60 s".
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

// The text before the first '='. An entry without '=' is taken whole as its name.
std::string variableName(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// The test's environment with `overrides` in place of the variables of the same name.
std::vector<std::string> environmentFor(const ChildProcess::Options& options) {
    std::vector<std::string> out;
    if (!options.clearEnvironment) {
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string name = variableName(*entry);
            bool replaced = false;
            // Each variable of the test is checked against every override. PATH=/bin is dropped
            // when an override PATH=/x is given, and the override is appended further on.
            for (const auto& o : options.environment) replaced = replaced || variableName(o) == name;
            if (!replaced) out.emplace_back(*entry);
        }
    }
    // Overrides are appended even when the environment is cleared. Two overrides with the same
    // name are both kept.
    out.insert(out.end(), options.environment.begin(), options.environment.end());
    return out;
}

// The pointers point into `strings`, which must stay alive and unchanged until the spawn. The
// final nullptr ends the list, as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

std::string ExitStatus::describe() const {
    if (signal != 0) return "signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
    return "exit code " + std::to_string(code);
}

ChildProcess::ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) : argv_(std::move(argv)) {
    if (argv_.empty()) {
        error_ = "no program given";
        return;
    }
    if (options.standardInput && !options.standardInputFile.empty()) {
        error_ = "standard input cannot be both a stream and a file";
        return;
    }
    for (const auto& d : options.descriptors)
        if (d.fd < 0 || d.as <= STDERR_FILENO) {
            error_ = "descriptor " + std::to_string(d.fd) + " cannot be given as " + std::to_string(d.as);
            return;
        }
    int out[2];
    // Both ends are close-on-exec, so other programs the test starts do not inherit them. The
    // child gets its standard output through dup2, which clears the flag on the copy.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    int in[2] = {-1, -1};
    // A socket rather than a pipe: writing to a program that stopped reading must fail, not
    // raise SIGPIPE in the test.
    if (options.standardInput && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        error_ = std::string("socketpair: ") + std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return;
    }

    // Points into `options`, which lives until the constructor returns, after the spawn.
    const char* inputFile = options.standardInputFile.empty() ? "/dev/null" : options.standardInputFile.c_str();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.standardInput)
        posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inputFile, O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.mergeStandardError) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // The test's descriptors are handed over through copies numbered above every number given,
    // put in place after the standard ones: no copy is overwritten before its turn, and one
    // already at its number loses its close-on-exec flag like any other.
    int above = STDERR_FILENO;
    // For example, targets 3 and 5 make every copy 6 or higher, so dup2 onto 3 cannot overwrite
    // the copy that still has to go to 5.
    for (const auto& d : options.descriptors) above = std::max(above, d.as);
    std::vector<int> copies;
    for (const auto& d : options.descriptors) {
        // The copy itself is close-on-exec and only its dup2 target reaches the program. A failure
        // stops the loop, and the cleanup below closes every copy made so far.
        const int copy = ::fcntl(d.fd, F_DUPFD_CLOEXEC, above + 1);
        if (copy < 0) {
            error_ = "descriptor " + std::to_string(d.fd) + ": " + std::strerror(errno);
            break;
        }
        copies.push_back(copy);
        posix_spawn_file_actions_adddup2(&actions, copy, d.as);
    }
    if (!error_.empty()) {
        for (const int copy : copies) ::close(copy);
        posix_spawn_file_actions_destroy(&actions);
        // in[] stays {-1, -1} when there is no input stream, which is why each descriptor is
        // tested before closing.
        for (const int fd : {out[0], out[1], in[0], in[1]})
            if (fd >= 0) ::close(fd);
        return;
    }

    // Whatever the test blocked or ignored (a sanitizer, gtest) is not the program's business.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and default-handler sets take effect only with these two flags set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto args = pointers(argv_);
    auto environment = environmentFor(options);
    auto envp = pointers(environment);
    const bool searchPath = argv_[0].find('/') == std::string::npos;
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, not errno, so rc goes to strerror.
    const int rc = searchPath ? ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data())
                              : ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    for (const int copy : copies) ::close(copy);
    ::close(out[1]);
    if (options.standardInput) ::close(in[1]);
    if (rc != 0) {
        error_ = "cannot start " + argv_[0] + ": " + std::strerror(rc);
        ::close(out[0]);
        if (options.standardInput) ::close(in[0]);
        return;
    }
    pid_ = pid;
    input_ = options.standardInput ? in[0] : -1;
    output_ = out[0];
    ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    // The thread starts last, after every field it reads has been set.
    reader_ = std::thread([this] { readOutput(); });
}

ChildProcess::~ChildProcess() {
    // stop reaps the program, which also finishes reading. The finishReading call here covers an
    // object that never started.
    stop();
    closeInput();
    finishReading();
}

void ChildProcess::readOutput() {
    char chunk[4096];
    bool more = true;
    while (more) {
        pollfd fds[2] = {{output_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // No time-out: only output, end of file, an error or the wake event ends the wait.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Once the program is gone, what it wrote is in the pipe: read that and stop, even if
        // something it started still holds the pipe open.
        const bool last = (fds[1].revents & POLLIN) != 0;
        for (;;) {
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                buffer_.append(chunk, static_cast<std::size_t>(n));
                changed_.notify_all();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // End of file or a real error ends reading. EAGAIN only means the pipe is empty for
            // now.
            if (n == 0 || errno != EAGAIN) more = false;
            break;
        }
        if (last) more = false;
    }
    std::lock_guard lock(mutex_);
    // Set under the lock so that waitForLine sees every appended byte before it sees the end.
    ended_ = true;
    changed_.notify_all();
}

void ChildProcess::finishReading() {
    if (reader_.joinable()) {
        const std::uint64_t one = 1;
        // Writing 8 bytes makes the eventfd readable, so the reader's poll returns and it takes
        // its last pass.
        [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
        // The join comes before the descriptors are closed, so the reader never polls a closed
        // descriptor.
        reader_.join();
    }
    if (output_ >= 0) ::close(output_);
    if (wake_ >= 0) ::close(wake_);
    output_ = wake_ = -1;
}

// Polls waitpid every 2 ms with WNOHANG. It returns true once the program is reaped, now or
// earlier, and false when it never started or the deadline passes.
bool ChildProcess::reap(Clock::time_point deadline) {
    if (pid_ <= 0) return false;
    while (!reaped_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? ExitStatus::exited(WEXITSTATUS(status))
                                        : ExitStatus::killedBy(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            break;
        }
        if (r < 0 && errno != EINTR) {
            // Reaped elsewhere: nothing more can be known about it.
            reaped_ = true;
            break;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    finishReading();
    return true;
}

std::string ChildProcess::name() const {
    // The last path component: "/usr/bin/env" gives "env".
    const auto slash = argv_.empty() ? std::string::npos : argv_[0].rfind('/');
    return argv_.empty() ? "(nothing)" : slash == std::string::npos ? argv_[0] : argv_[0].substr(slash + 1);
}

std::string ChildProcess::outputForMessage() const {
    const std::string text = output();
    if (text.empty()) return "; it printed nothing";
    return "; its output:\n" + text;
}

std::string ChildProcess::output() const {
    std::lock_guard lock(mutex_);
    return buffer_;
}

std::expected<std::string, std::string> ChildProcess::waitForLine(const std::function<bool(std::string_view)>& match,
                                                                  std::string_view what,
                                                                  std::chrono::milliseconds timeout) {
    if (!started()) return std::unexpected(error_);
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Complete lines first; at the end of the output an unfinished last line counts too.
        while (consumed_ < buffer_.size()) {
            // Worked case: buffer "a\nb" with consumed_ 0 yields "a" and consumed_ 2. "b" is then
            // held back until ended_ is true, after which it is yielded and consumed_ becomes 3.
            const auto eol = buffer_.find('\n', consumed_);
            if (eol == std::string::npos && !ended_) break;
            const auto end = eol == std::string::npos ? buffer_.size() : eol;
            std::string line = buffer_.substr(consumed_, end - consumed_);
            consumed_ = eol == std::string::npos ? end : eol + 1;
            // `match` runs with mutex_ held, so it must not call output() or any other method that
            // takes the lock.
            if (match(line)) return line;
        }
        // Checked only after draining, so lines already buffered are still matched once the output
        // has ended.
        if (ended_) break;
        if (Clock::now() >= deadline) {
            lock.unlock();
            return std::unexpected(name() + " printed no " + std::string(what) + " within " + seconds(timeout) +
                                   outputForMessage());
        }
        // No predicate is needed because the loop scans the buffer again after every wake-up.
        changed_.wait_until(lock, deadline);
    }
    lock.unlock();
    // The output ended: say how the program did, if it ends soon.
    std::string how = "closed its output";
    // Gives the program up to 5 s, but not past the deadline. With the deadline already gone, reap
    // still checks once.
    if (reap(std::min(deadline, Clock::now() + std::chrono::seconds(5)))) how = "ended with " + status_.describe();
    return std::unexpected(name() + " " + how + " before printing " + std::string(what) + outputForMessage());
}

std::expected<std::string, std::string> ChildProcess::waitForLineStartingWith(std::string_view prefix,
                                                                              std::chrono::milliseconds timeout) {
    // Capturing `prefix` by reference holds because waitForLine uses the lambda only before it
    // returns.
    return waitForLine([&](std::string_view line) { return line.starts_with(prefix); },
                       "line starting with \"" + std::string(prefix) + "\"", timeout);
}

std::expected<std::string, std::string> ChildProcess::waitForLineContaining(std::string_view text,
                                                                            std::chrono::milliseconds timeout) {
    return waitForLine([&](std::string_view line) { return line.find(text) != std::string_view::npos; },
                       "line containing \"" + std::string(text) + "\"", timeout);
}

std::expected<std::string, std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    return waitForLine([](std::string_view) { return true; }, "line", timeout);
}

bool ChildProcess::write(std::string_view text) {
    while (input_ >= 0 && !text.empty()) {
        // MSG_NOSIGNAL turns a closed reader into an error instead of SIGPIPE.
        const ssize_t n = ::send(input_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // True only when every byte was sent. Without an input stream, input_ is -1 and the result is
    // false.
    return input_ >= 0;
}

void ChildProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

std::expected<ExitStatus, std::string> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!started()) return std::unexpected(error_);
    // On time-out the program is left running and its output keeps being read.
    if (!reap(Clock::now() + timeout))
        return std::unexpected(name() + " was still running after " + seconds(timeout) + outputForMessage());
    return status_;
}

ExitStatus ChildProcess::stop(std::chrono::milliseconds grace) {
    // A program that never started gives the default status, code -1 and signal 0.
    if (pid_ <= 0) return status_;
    if (!reaped_) {
        ::kill(pid_, SIGTERM);
        if (!reap(Clock::now() + grace)) {
            ::kill(pid_, SIGKILL);
            // now() never reaches time_point::max(), so this waits until the killed program is
            // reaped.
            reap(Clock::time_point::max());
        }
    }
    return status_;
}

// running() is false after reaping, so no signal goes to a pid the system may have reused.
bool ChildProcess::signal(int number) { return running() && ::kill(pid_, number) == 0; }

} // namespace TestSupport
