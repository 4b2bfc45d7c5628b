// The media helper once a crafted file has taken it over: the built helper, set up and confined
// exactly as when it serves, makes one call as that code would (--try CALL), and each call must be
// refused or must kill it. A call on no list must kill it, which tells the filter that ships
// (kill by default) from the relaxed one of sanitized builds. The helper also dies with the
// program that started it, and a helper that spins meets its processor limit.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using TagReaderTests::TempDir;

// Far beyond what any row takes, even on a loaded machine under a sanitizer; a passing test never
// waits it out.
constexpr auto bound = std::chrono::seconds(120);

struct Run {
    std::string output;
    int status = 0; // as waitpid gives it
    bool timedOut = false;
};

std::string describe(const Run& run) {
    std::string how = run.timedOut              ? "still running past the bound"
                      : WIFSIGNALED(run.status) ? std::string("killed by SIG") + sigabbrev_np(WTERMSIG(run.status))
                      : WIFEXITED(run.status)   ? "exit " + std::to_string(WEXITSTATUS(run.status))
                                                : "ended";
    return how + ", printed: \"" + run.output + "\"";
}

// Runs `argv` with standard input from `input` (a file or a folder; /dev/null when empty) and
// standard output read to its end; waits for it to end.
Run run(const std::vector<std::string>& argv, const fs::path& input = {}) {
    Run result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        char chunk[512];
        const auto n = read(out[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

bool plainHelper() { return SONAVEL_MEDIA_HELPER_PLAIN; }

enum class Outcome { allowed, refused, killed };

struct Row {
    const char* call;
    Outcome outcome;
    const char* error = nullptr; // for refused: the errno's name
    enum Input { nothing, file, folder } input = nothing;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.call; }

// What code that had taken the helper over tries, and what must come of it. The allowed rows are
// what the helper itself needs: a filter that refused them would fail every file.
const Row rows[] = {
    // Signals sent by the system on the helper's behalf, to any process of the user, whenever a
    // descriptor becomes readable; leases and notices; duplicates.
    {"fcntl-setown", Outcome::killed},
    {"fcntl-setown-ex", Outcome::killed},
    {"fcntl-setsig", Outcome::killed},
    {"fcntl-async", Outcome::killed},
    {"fcntl-setlease", Outcome::killed, nullptr, Row::file},
    {"fcntl-notify", Outcome::killed, nullptr, Row::folder},
    {"fcntl-dupfd", Outcome::killed, nullptr, Row::file},
    {"fcntl-getfl", Outcome::allowed, nullptr, Row::file},
    {"fcntl-clear-nonblock", Outcome::allowed, nullptr, Row::file},
    // Whether a path exists, and its size, owner and times: refused, whatever the flags say.
    {"stat-path", Outcome::refused, "EPERM"},
    {"newfstatat-empty-path-flag", Outcome::refused, "EPERM"},
    {"newfstatat-cwd", Outcome::refused, "EPERM"},
    {"statx-empty-path-flag", Outcome::refused, "ENOSYS"},
    {"statx-fd", Outcome::refused, "ENOSYS", Row::file},
    {"fstat", Outcome::allowed, nullptr, Row::file},
    // Memory past the bound, of every kind; within it, what libavformat needs.
    {"shared-mapping-past-bound", Outcome::refused, "ENOMEM"},
    {"private-mapping-past-bound", Outcome::refused, "ENOMEM"},
    {"shared-mapping-within-bound", Outcome::allowed},
    {"executable-mapping", Outcome::killed},
    {"madvise-mergeable", Outcome::killed},
    // The bounds cannot be lifted.
    {"raise-cpu-limit", Outcome::killed},
    {"prlimit-address-space", Outcome::killed},
    {"clear-parent-death-signal", Outcome::killed},
    // Other processes, files and programs.
    {"kill", Outcome::refused, "EPERM"},
    {"tgkill-other", Outcome::killed},
    {"write-file", Outcome::killed, nullptr, Row::file},
    {"send-other", Outcome::killed, nullptr, Row::file},
    {"open", Outcome::refused, "EPERM"},
    {"socket", Outcome::refused, "EPERM"},
    {"exec", Outcome::refused, "EPERM"},
    {"fork", Outcome::refused, "EPERM"},
    {"thread", Outcome::refused, "EPERM"},
    // On no list.
    {"uname", Outcome::killed},
};

class ConfinedHelper : public testing::TestWithParam<Row> {};

TEST_P(ConfinedHelper, RefusesOrIsKilled) {
    if (!plainHelper()) GTEST_SKIP() << "the helper of this tree is sanitized: its filter allows by default";
    const Row& row = GetParam();
    TempDir dir;
    fs::path input;
    if (row.input == Row::file) {
        input = dir.path / "song.mka";
        std::ofstream(input) << "not much of a song";
    } else if (row.input == Row::folder) {
        input = dir.path;
    }
    const auto done = run({SONAVEL_MEDIA_HELPER_BINARY, "--try", row.call}, input);
    const std::string name = row.call;
    ASSERT_FALSE(done.timedOut) << describe(done);
    switch (row.outcome) {
    case Outcome::allowed:
        EXPECT_TRUE(WIFEXITED(done.status) && WEXITSTATUS(done.status) == 0 && done.output == name + ": allowed\n")
            << describe(done);
        break;
    case Outcome::refused:
        EXPECT_TRUE(WIFEXITED(done.status) && WEXITSTATUS(done.status) == 0 &&
                    done.output == name + ": refused (" + row.error + ")\n")
            << describe(done);
        break;
    case Outcome::killed:
        EXPECT_TRUE(WIFSIGNALED(done.status) && WTERMSIG(done.status) == SIGSYS && done.output.empty())
            << describe(done);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, ConfinedHelper, testing::ValuesIn(rows), [](const auto& info) {
    std::string name = info.param.call;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
});

// A helper that spins, its alarm cancelled, is killed by the system at its processor limit (a
// small one here; the limit is the same mechanism at any size). SIGKILL, not SIGXCPU: it could
// catch the latter.
TEST(HelperBounds, AHelperThatSpinsMeetsItsProcessorLimit) {
    const auto done = run({SONAVEL_MEDIA_HELPER_BINARY, "--try", "spin", "--cpu-seconds", "1"});
    EXPECT_TRUE(!done.timedOut && WIFSIGNALED(done.status) && WTERMSIG(done.status) == SIGKILL && done.output.empty())
        << describe(done);
}

// A helper that ignores its socket ends when the program that started it is killed. (In the
// place of the program: a shell that starts it and waits.)
TEST(HelperBounds, AHelperEndsWithTheProgramThatStartedIt) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const char* argv[] = {"/bin/sh", "-c", "\"$0\" --try idle & echo \"helper $!\"; wait", SONAVEL_MEDIA_HELPER_BINARY,
                          nullptr};
    pid_t program = -1;
    ASSERT_EQ(posix_spawn(&program, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    // Its pid, and word that it is confined and waiting, in either order.
    std::string said;
    std::optional<pid_t> helper;
    bool waiting = false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!(helper && waiting) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char chunk[256];
        const auto n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        said.append(chunk, static_cast<std::size_t>(n));
        if (const auto at = said.find("helper "); at != std::string::npos && said.find('\n', at) != std::string::npos)
            helper = std::stoi(said.substr(at + 7));
        waiting = said.find("idle: waiting\n") != std::string::npos;
    }
    close(out[0]);
    ASSERT_TRUE(helper && waiting) << "the shell said: " << said;
    // Alive now (it waits for ever), so the descriptor is this helper's.
    // (By number: the C library's header for pidfd_open lacks C linkage for C++.)
    const int helperFd = static_cast<int>(syscall(SYS_pidfd_open, *helper, 0));
    ASSERT_GE(helperFd, 0) << std::strerror(errno);

    kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);

    pollfd p{helperFd, POLLIN, 0};
    const int ended = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(bound).count()));
    EXPECT_EQ(ended, 1) << "the helper outlived the program that started it";
    if (ended != 1) syscall(SYS_pidfd_send_signal, helperFd, SIGKILL, nullptr, 0);
    close(helperFd);
}

} // namespace
