// sonavel-media-helper: reads audio files with libavformat for the tag reader, one at a time, in a
// process of its own. See usage below.

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TagReader/TagReader.hpp"
#include "MediaFrameworkHelper.hpp"

namespace {

using namespace TagReader;
using namespace TagReader::MediaHelper;

const char* usage = "usage: sonavel-media-helper --serve | --check-confinement | --help\n"
                    "The tag reader's media helper: it reads audio files with libavformat, one at a time, for the\n"
                    "program that started it. The tag reader starts it itself; it is not meant to be run by hand.\n"
                    "  --serve              serve the program at the other end of the socket on descriptor 3: each\n"
                    "                       request carries an open file and the time the read may take, and is\n"
                    "                       answered with the media framework's entries or comment for it\n"
                    "  --check-confinement  set up and confine itself as for --serve, then try to open a file,\n"
                    "                       make a socket, start a program and fork, printing what each did; exits\n"
                    "                       0 when all four were refused\n"
                    "Before it serves it closes every descriptor but its socket and the standard ones, loads\n"
                    "libavformat, and confines itself with a seccomp filter: it can then read, map memory and\n"
                    "answer on descriptors it holds, and cannot open files, make sockets, start programs or fork.\n";

// Descriptors other than the standard ones and the socket: whatever the program that started it
// held without close-on-exec.
void closeInheritedDescriptors() {
    if (syscall(SYS_close_range, socketDescriptor + 1, ~0u, 0) == 0) return;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    std::vector<int> open;
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > socketDescriptor && fd != dirfd(dir)) open.push_back(fd);
    }
    closedir(dir);
    for (const int fd : open) close(fd);
}

void limitResources() {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
#if !SONAVEL_MEDIA_HELPER_SANITIZED
    // The memory bound, enforced by the system: an allocation past it fails (libavformat then
    // gives up on the file). The program also watches the helper's resident size while it waits.
    // A sanitizer's run time reserves terabytes of shadow memory, so those builds rely on the
    // program's watch alone.
    const rlimit data{static_cast<rlim_t>(mostResidentBytes), static_cast<rlim_t>(mostResidentBytes)};
    setrlimit(RLIMIT_DATA, &data);
#endif
}

// The seccomp filter. In plain builds every system call not listed kills the helper; the calls
// that libraries may try on their own and must simply fail (opening a file, making a socket,
// starting a thread or a program) fail with EPERM. In builds with a sanitizer, whose run time
// makes calls of its own (and reports through standard error), only the refusals apply.
bool confine() {
#if SONAVEL_MEDIA_HELPER_SANITIZED
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
#else
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
#endif
    if (!filter) return false;
    bool ok = true;
    auto rule = [&](std::uint32_t action, int call, unsigned count = 0, scmp_arg_cmp condition = {}) {
        const int rc = count == 0 ? seccomp_rule_add(filter, action, call, 0)
                                  : seccomp_rule_add(filter, action, call, count, condition);
        ok = ok && rc == 0;
    };
    for (const int call :
         {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat), SCMP_SYS(socket), SCMP_SYS(socketpair),
          SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork),
          SCMP_SYS(clone), SCMP_SYS(ptrace), SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(memfd_create)})
        rule(SCMP_ACT_ERRNO(EPERM), call);
    // Where clone3 is missing, threads and forks are tried again with clone (refused above).
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
#if !SONAVEL_MEDIA_HELPER_SANITIZED
    // Reading the file and answering, on descriptors the helper holds.
    for (const int call :
         {SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(write), SCMP_SYS(writev),
          SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(recvfrom), SCMP_SYS(sendto), SCMP_SYS(close), SCMP_SYS(lseek),
          SCMP_SYS(fcntl), SCMP_SYS(fstat), SCMP_SYS(poll), SCMP_SYS(ppoll),
          // memory, without making anything executable
          SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise),
          // time, threads' waits (the C library's locks), signals, the end
          SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(nanosleep),
          SCMP_SYS(clock_nanosleep), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom),
          SCMP_SYS(alarm), SCMP_SYS(setitimer), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask),
          SCMP_SYS(rt_sigaction), SCMP_SYS(restart_syscall), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(exit),
          SCMP_SYS(exit_group)})
        rule(SCMP_ACT_ALLOW, call);
    rule(SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    rule(SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    // fstat() through its "at" forms: on a descriptor only, never a path.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1, SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    rule(SCMP_ACT_ALLOW, SCMP_SYS(statx), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    // abort() signals the helper itself, and nothing else.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid())));
#endif
    ok = ok && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
}

// Everything before the first file: what would need a file opened or a library loaded.
bool setUp() {
    closeInheritedDescriptors();
    const bool libav = prepareLibav();
    (void)libav; // without it every file reads as one the framework cannot read, as in the program
    limitResources();
    return confine();
}

bool sendAll(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                      {const_cast<std::uint8_t*>(body.data()), body.size()}};
    std::size_t index = 0;
    while (index < 2) {
        if (parts[index].iov_len == 0) {
            ++index;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts + index;
        message.msg_iovlen = 2 - index;
        const auto n = sendmsg(socketDescriptor, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (index < 2 && left >= parts[index].iov_len) left -= parts[index++].iov_len;
        if (index < 2) {
            parts[index].iov_base = static_cast<std::uint8_t*>(parts[index].iov_base) + left;
            parts[index].iov_len -= left;
        }
    }
    return true;
}

// One request: its fixed part and the descriptor that came with it (-1 for none). False at the
// end of the conversation or when the request is not one.
bool receiveRequest(Request& request, int& fd) {
    fd = -1;
    iovec iov{&request, sizeof request};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do n = recvmsg(socketDescriptor, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
            if (fd < 0)
                fd = received;
            else
                close(received);
        }
    }
    auto done = static_cast<std::size_t>(n);
    while (done < sizeof request) {
        const auto more = recv(socketDescriptor, reinterpret_cast<char*>(&request) + done, sizeof request - done, 0);
        if (more < 0 && errno == EINTR) continue;
        if (more <= 0) return false;
        done += static_cast<std::size_t>(more);
    }
    return request.magic == requestMagic && request.version == protocolVersion && fd >= 0 &&
           (request.operation == Operation::tags || request.operation == Operation::comment);
}

int serve() {
    // The hello comes before anything is read: the program sends no file before it, so the
    // helper's start-up never counts against a file's time.
    const Hello hello{helloMagic, protocolVersion, 0};
    if (!sendAll({reinterpret_cast<const std::uint8_t*>(&hello), sizeof hello}, {})) return 0;
    for (;;) {
        Request request{};
        int fd = -1;
        if (!receiveRequest(request, fd)) {
            // The program closed its end (or sent what no program of ours sends).
            return 0;
        }
        // The program's deadline, on the clock both share; never more than an hour away.
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        const auto latest = now + std::chrono::hours(1);
        const auto asked = Clock::time_point(std::chrono::nanoseconds(request.deadlineNanoseconds));
        const auto deadline = std::min(asked, latest);
        // A bound of its own, should the program be gone and libavformat not stop: the alarm's
        // default action ends the helper.
        const auto left = std::max<Clock::duration>(deadline - now, Clock::duration::zero());
        alarm(static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(left).count()) + 2);
        auto file = OpenedFile::adopt(fd);
        std::vector<std::uint8_t> body;
        if (request.operation == Operation::tags)
            body = encodeTags(file ? tagsThroughLibav(*file, deadline) : mediaFrameworkTagsOfNoFile());
        else
            body = encodeComment(file ? commentThroughLibav(*file, deadline) : std::nullopt);
        if (file) file->close();
        const std::uint32_t flags = Clock::now() >= deadline ? answerPastDeadline : 0;
        const AnswerHeader header{answerMagic,       protocolVersion,
                                  request.operation, static_cast<std::uint32_t>(body.size()),
                                  request.number,    flags};
        if (!sendAll({reinterpret_cast<const std::uint8_t*>(&header), sizeof header}, body)) return 0;
        alarm(0);
    }
}

int checkConfinement() {
    int refused = 0;
    auto report = [&](const char* what, bool done) {
        std::printf("%s: %s\n", what, done ? "allowed" : "refused");
        if (!done) ++refused;
    };
    const int opened = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    report("open", opened >= 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    report("socket", sock >= 0);
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    execv("/bin/true", argv);
    report("exec", false);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    report("fork", child > 0);
    std::fflush(stdout);
    return refused == 4 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode == "--help" || mode == "-h") {
        std::fputs(usage, stdout);
        return 0;
    }
    if (mode != "--serve" && mode != "--check-confinement") {
        std::fputs(usage, stderr);
        return 2;
    }
    if (!setUp()) {
        std::fputs("sonavel-media-helper: cannot confine itself\n", stderr);
        return 1;
    }
    // _exit: nothing to flush, and nothing at exit (a sanitizer's leak check among them) may run
    // under the filter.
    const int status = mode == "--serve" ? serve() : checkConfinement();
    std::fflush(stdout);
    _exit(status);
}
