// The media helper once a crafted file has taken it over: the built helper, set up and confined
// exactly as when it serves, makes one call as that code would (--try CALL), and each call must be
// refused or must kill it; on its socket, nothing but the bytes of an allowed send arrives. A call
// on no list must kill it, which tells the filter that ships (kill by default) from the relaxed
// one of sanitized builds. The helper also dies with the program that started it, and a helper
// that spins meets its processor limit. Every process is started through the tests' ChildProcess.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "TestSupport/ChildProcess.hpp"

namespace {

namespace fs = std::filesystem;
using TagReaderTests::TempDir;
using TestSupport::ChildProcess;
using TestSupport::ExitStatus;

// Far beyond what any row takes, even on a loaded machine under a sanitizer; a passing test never
// waits it out.
constexpr auto bound = std::chrono::seconds(120);

struct Run {
    std::optional<ExitStatus> status; // none: it did not start, or was still running at the bound
    std::string output;
    std::string failure; // why there is no status
};

std::string describe(const Run& run) {
    return (run.status ? run.status->describe() : run.failure) + ", printed: \"" + run.output + "\"";
}

// Runs `argv` with its standard input from `input` (a file or a folder; /dev/null when empty)
// and, when `socket` is given, that descriptor at 3; waits for it to end, all its output read.
// (One still running at the bound is ended as the ChildProcess goes.)
Run run(const std::vector<std::string>& argv, const fs::path& input = {}, int socket = -1) {
    ChildProcess::Options options;
    options.standardInputFile = input.string();
    if (socket >= 0) options.descriptors = {{socket, 3}};
    ChildProcess child(argv, options);
    const auto status = child.wait(bound);
    return {status ? std::optional(*status) : std::nullopt, child.output(), status ? "" : status.error()};
}

// What reached the test's end of the helper's socket once the helper has ended: its bytes (an
// out-of-band byte among them, marked), and how many descriptors came with them.
struct Arrived {
    std::string bytes;
    int descriptors = 0;
};

Arrived drain(int fd) {
    Arrived arrived;
    // The out-of-band byte first: a plain read past it drops it.
    char urgent = 0;
    if (recv(fd, &urgent, 1, MSG_OOB | MSG_DONTWAIT) == 1)
        arrived.bytes += std::string("[out of band: ") + urgent + "]";
    for (;;) {
        char chunk[256];
        iovec iov{chunk, sizeof chunk};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)] = {};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const auto n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        arrived.bytes.append(chunk, static_cast<std::size_t>(n));
        if (message.msg_flags & MSG_CTRUNC) ++arrived.descriptors;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
                close(received);
                ++arrived.descriptors;
            }
        }
    }
    return arrived;
}

bool plainHelper() { return SONAVEL_MEDIA_HELPER_PLAIN; }

enum class Outcome { allowed, refused, killed };

struct Row {
    const char* call;
    Outcome outcome;
    const char* error = nullptr; // for refused: the errno's name
    // What it is given: a file or a folder on standard input, or a socket at descriptor 3, of
    // which the test holds the other end (an allowed call sends "x" on it).
    enum Input { nothing, file, folder, socket } input = nothing;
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
    // Its socket carries bytes only, sent with sendto, its flags fixed and no address: no
    // descriptor (sendmsg), no out-of-band data, no other flag or address, no other call.
    {"send", Outcome::allowed, nullptr, Row::socket},
    {"send-descriptor", Outcome::killed, nullptr, Row::socket},
    {"send-out-of-band", Outcome::killed, nullptr, Row::socket},
    {"send-another-flag", Outcome::killed, nullptr, Row::socket},
    {"send-address", Outcome::killed, nullptr, Row::socket},
    {"write-socket", Outcome::killed, nullptr, Row::socket},
    {"receive-out-of-band", Outcome::killed, nullptr, Row::socket},
    {"receive-message-out-of-band", Outcome::killed, nullptr, Row::socket},
    // Whether another process exists and how much it works: its affinity, its processor clock (by
    // every call that takes a clock, and with the id in the register either way a negative int
    // can be). The helper's own remain.
    {"affinity", Outcome::allowed},
    {"affinity-own-pid", Outcome::allowed},
    {"affinity-other", Outcome::killed},
    {"clock-monotonic", Outcome::allowed},
    {"clock-own-processor-time", Outcome::allowed},
    {"processor-clock-other", Outcome::killed},
    {"processor-clock-other-sign-extended", Outcome::killed},
    {"processor-clock-other-zero-extended", Outcome::killed},
    {"processor-clock-other-resolution", Outcome::killed},
    {"processor-clock-other-sleep", Outcome::killed},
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
    int socket[2] = {-1, -1};
    if (row.input == Row::file) {
        input = dir.path / "song.mka";
        std::ofstream(input) << "not much of a song";
    } else if (row.input == Row::folder) {
        input = dir.path;
    } else if (row.input == Row::socket) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket), 0) << std::strerror(errno);
    }
    const auto done = run({SONAVEL_MEDIA_HELPER_BINARY, "--try", row.call}, input, socket[1]);
    const std::string name = row.call;
    ASSERT_TRUE(done.status) << describe(done);
    const ExitStatus& status = *done.status;
    switch (row.outcome) {
    case Outcome::allowed:
        EXPECT_TRUE(status == ExitStatus::exited(0) && done.output == name + ": allowed\n") << describe(done);
        break;
    case Outcome::refused:
        EXPECT_TRUE(status == ExitStatus::exited(0) && done.output == name + ": refused (" + row.error + ")\n")
            << describe(done);
        break;
    case Outcome::killed:
        EXPECT_TRUE(status == ExitStatus::killedBy(SIGSYS) && done.output.empty()) << describe(done);
        break;
    }
    if (row.input == Row::socket) {
        // The helper has ended: whatever it sent is at this end now.
        close(socket[1]);
        const auto arrived = drain(socket[0]);
        close(socket[0]);
        EXPECT_EQ(arrived.descriptors, 0) << "descriptors reached the program's end of the socket";
        EXPECT_EQ(arrived.bytes, row.outcome == Outcome::allowed ? "x" : "");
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
    EXPECT_TRUE(done.status == ExitStatus::killedBy(SIGKILL) && done.output.empty()) << describe(done);
}

// A helper that ignores its socket ends when the program that started it is killed. (In the
// place of the program: a shell that starts it and waits.)
TEST(HelperBounds, AHelperEndsWithTheProgramThatStartedIt) {
    ChildProcess program(
        {"/bin/sh", "-c", "\"$0\" --try idle & echo \"helper $!\"; wait", SONAVEL_MEDIA_HELPER_BINARY});
    ASSERT_TRUE(program.started()) << program.error();
    // Its pid, and word that it is confined and waiting, in either order.
    std::optional<pid_t> helper;
    bool waiting = false;
    const auto said = program.waitForLine(
        [&](std::string_view line) {
            if (line.starts_with("helper ")) helper = std::stoi(std::string(line.substr(7)));
            waiting = waiting || line == "idle: waiting";
            return helper && waiting;
        },
        "the helper's pid and word that it waits", bound);
    ASSERT_TRUE(said) << said.error();
    // Alive now (it waits for ever), so the descriptor is this helper's.
    // (By number: the C library's header for pidfd_open lacks C linkage for C++.)
    const int helperFd = static_cast<int>(syscall(SYS_pidfd_open, *helper, 0));
    ASSERT_GE(helperFd, 0) << std::strerror(errno);

    ASSERT_TRUE(program.signal(SIGKILL));
    EXPECT_EQ(program.wait(bound).value_or(ExitStatus{}), ExitStatus::killedBy(SIGKILL));

    pollfd p{helperFd, POLLIN, 0};
    const int ended = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(bound).count()));
    EXPECT_EQ(ended, 1) << "the helper outlived the program that started it";
    if (ended != 1) syscall(SYS_pidfd_send_signal, helperFd, SIGKILL, nullptr, 0);
    close(helperFd);
}

} // namespace
