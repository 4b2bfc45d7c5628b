/*
 * Runs a program in the background with its standard output on a pipe, so a test can wait for a
 * line it prints, keep all it printed, and reap or stop it. The constructor spawns the program and
 * keeps only the pipe's read end. lineStartingWith and wait both pull bytes through readSome into
 * buffer_, and move consumed text into output_. stop and the destructor send SIGTERM and reap, so
 * a program still running when the object goes is ended.
 */
#pragma once
// What the picker's suites share: a program run in the background with its standard output
// read through a pipe, stopped by its PID.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace PickerTest {

class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int fds[2];
        // Without a pipe nothing is spawned: pid_ and out_ stay -1, so started() is false and
        // every read returns false at once.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The dup2 copy on standard output does not carry the close-on-exec flag, so only it
        // survives exec in the child while both pipe2 ends close there.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // The parent closes its write end so the read end reports end of file once the program and
        // its children exit.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // The rest of the first line starting with `prefix`, or none after `timeout`.
    std::optional<std::string> lineStartingWith(const std::string& prefix,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto eol = buffer_.find('\n');
            if (eol != std::string::npos) {
                auto line = buffer_.substr(0, eol);
                output_ += line + "\n";
                buffer_.erase(0, eol + 1);
                // Lines before the match are consumed as well and kept only in output_, so a later
                // call never sees them.
                if (line.starts_with(prefix)) return line.substr(prefix.size());
                continue;
            }
            if (!readSome(deadline)) return std::nullopt;
        }
    }

    // Reads the output to its end and reaps the program: its exit status, or -1 on a time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readSome(deadline)) {
        }
        output_ += buffer_;
        buffer_.clear();
        if (pid_ <= 0) return -1;
        int status = 0;
        // On a time-out the program is left running; stop() or the destructor ends it.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A program ended by a signal reports 128 plus its number, so SIGTERM gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    const std::string& output() const { return output_; }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        // A time-out, a poll error and end of file all return false, which ends the caller's loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[1024];
        const auto n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string output_;
};

} // namespace PickerTest
