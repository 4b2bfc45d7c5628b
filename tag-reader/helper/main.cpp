// sonavel-media-helper: reads audio files with libavformat for the tag reader, one at a time, in a
// process of its own. See usage below.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/futex.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <type_traits>
#include <vector>

#include "TagReader/TagReader.hpp"
#include "MediaFrameworkHelper.hpp"

namespace {

using namespace TagReader;
using namespace TagReader::MediaHelper;

const char* usage =
    "usage: sonavel-media-helper --serve | --check-confinement | --try CALL [--cpu-seconds N] | --help\n"
    "The tag reader's media helper: it reads audio files with libavformat, one at a time, for the\n"
    "program that started it. The tag reader starts it itself; it is not meant to be run by hand.\n"
    "  --serve              serve the program at the other end of the socket on descriptor 3: each\n"
    "                       request carries an open file and the time the read may take, and is\n"
    "                       answered with the media framework's entries or comment for it\n"
    "  --check-confinement  set up and confine itself as for --serve, then try to open a file,\n"
    "                       make a socket, start a program and fork, printing what each did; exits\n"
    "                       0 when all four were refused\n"
    "  --try CALL           set up and confine itself as for --serve, then make one call as code\n"
    "                       that had taken it over would, and print \"CALL: allowed\" or\n"
    "                       \"CALL: refused (ERRNO)\" (a call the filter kills prints nothing: the\n"
    "                       helper ends by SIGSYS). For the confinement tests; --try list names\n"
    "                       the calls. Some use standard input: give them a file (or a folder);\n"
    "                       some use descriptor 3: give them a socket and keep its other end.\n"
    "                       spin spins until the processor limit ends it; idle waits for ever\n"
    "  --cpu-seconds N      with --try: the processor time limit, 1 to 60 seconds, instead of 60\n"
    "Before it serves it closes every descriptor but its socket and the standard ones, arranges to\n"
    "be killed when the program that started it ends, loads libavformat, limits its address space\n"
    "(512 MiB beyond what it holds once loaded) and its processor time (60 s, which it cannot\n"
    "raise), and confines itself with a seccomp filter: every call not listed kills it; it can read\n"
    "and map memory, stat and read the descriptors it holds and answer on its socket (bytes only,\n"
    "never descriptors), and cannot open or stat a path, make sockets, start programs, fork, signal\n"
    "or look at other processes or lift its limits. It takes nothing from its environment. In\n"
    "builds with a sanitizer, whose run time makes calls of its own, the filter lets through what\n"
    "it does not refuse, and the address space is not limited.\n";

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

// The helper ends with the program that started it, whatever it does once taken over (the
// signal cannot be caught, and the filter keeps prctl from clearing it). False when that program
// has already gone: the helper was then handed to another parent before it could ask.
bool dieWithParent(pid_t parent) { return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent; }

#if !SONAVEL_MEDIA_HELPER_SANITIZED
// The address space it has once libavformat and its codecs are loaded (0 when unknown).
rlim_t mappedBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return 0;
    unsigned long pages = 0;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    return read ? static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) : 0;
}
#endif

// The processor limit set, for --try spin (getrlimit's prlimit64 is on no list).
rlim_t processorLimit = 0;

// Bounds the system enforces and the filter keeps it from lifting (setrlimit and prlimit are on
// no list).
bool limitResources(rlim_t cpuSeconds) {
    bool ok = true;
    const rlimit noCore{0, 0};
    ok = setrlimit(RLIMIT_CORE, &noCore) == 0 && ok;
    // Processor time, with the soft limit at the hard one: past it the system sends SIGKILL,
    // which cannot be caught. This bounds a helper that spins once taken over (after alarm(0),
    // say); the program retires a helper well before its work reaches it.
    const rlimit cpu{cpuSeconds, cpuSeconds};
    processorLimit = cpuSeconds;
    ok = setrlimit(RLIMIT_CPU, &cpu) == 0 && ok;
#if !SONAVEL_MEDIA_HELPER_SANITIZED
    // Memory: the address space, which counts every mapping (shared, anonymous or of a file)
    // where the data limit counts only private ones. A mapping or allocation past it fails
    // (libavformat then gives up on the file). A sanitizer's run time reserves terabytes of shadow
    // memory, so those builds rely on the program's watch of the resident size alone.
    const rlim_t held = mappedBytes();
    const rlim_t most = (held ? held : rlim_t{256} << 20) + static_cast<rlim_t>(mostResidentBytes);
    const rlimit space{most, most};
    ok = setrlimit(RLIMIT_AS, &space) == 0 && ok;
#endif
    return ok;
}

// fstat() of the C library is newfstatat(fd, "", buf, AT_EMPTY_PATH), and seccomp cannot see
// whether a path is empty, so newfstatat is trapped and answered here: with fstat of the
// descriptor when the path is empty and AT_EMPTY_PATH is set, and EPERM for anything that names a
// path. The path is only looked at, never handed to the system, so nothing can change it between
// the look and the call.
void answerStat(int, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    const auto argument = [&](int n) {
        static constexpr int order[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10};
        return static_cast<unsigned long>(registers.gregs[order[n]]);
    };
    auto& result = registers.gregs[REG_RAX];
#elif defined(__aarch64__)
    const auto argument = [&](int n) { return static_cast<unsigned long>(registers.regs[n]); };
    auto& result = registers.regs[0];
#else
#error "the stat trap needs this architecture's system-call registers"
#endif
    long answer = -EPERM;
    const int fd = static_cast<int>(argument(0));
    const auto* path = reinterpret_cast<const char*>(argument(1));
    if (info->si_syscall == SYS_newfstatat && (argument(3) & AT_EMPTY_PATH) && fd >= 0 && path && path[0] == '\0') {
        const long rc = syscall(SYS_fstat, fd, reinterpret_cast<struct stat*>(argument(2)));
        answer = rc < 0 ? -errno : rc;
    }
    result = static_cast<std::remove_reference_t<decltype(result)>>(answer);
    errno = savedErrno;
}

bool trapStat() {
    struct sigaction action {};
    action.sa_sigaction = answerStat;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
    sigset_t sys;
    sigemptyset(&sys);
    sigaddset(&sys, SIGSYS);
    return sigprocmask(SIG_UNBLOCK, &sys, nullptr) == 0;
}

// The flags of the helper's sends and receives on its socket, the only ones the filter lets
// through.
constexpr int socketSendFlags = MSG_NOSIGNAL;
constexpr int socketReceiveFlags = MSG_CMSG_CLOEXEC;
// The system's fixed clocks are 0 to CLOCK_TAI; other processes' and threads' processor clocks
// have negative ids.
constexpr int lastFixedClock = CLOCK_TAI;

// The seccomp filter.
//
// In plain builds every system call not listed kills the helper. Listed, with what each can do
// at worst once the helper is taken over:
// - read, readv, pread64, preadv, lseek: read the descriptors it holds (the file it was handed,
//   its socket, standard input, which is /dev/null) and move their offsets (the program reads by
//   position, never by offset).
// - write, writev: only on standard output and error (/dev/null).
// - Its socket carries bytes only, with flags the filter fixes:
//   - sendto on its socket, with exactly MSG_NOSIGNAL and no address: it can say anything to the
//     program (which checks every answer), but never pass a descriptor or send out-of-band data.
//     sendmsg is on no list: seccomp cannot see a message's control data, which may carry
//     descriptors (SCM_RIGHTS), and descriptors in flight count against every process of the user.
//   - recvmsg on its socket, with exactly MSG_CMSG_CLOEXEC: how the file it is to read arrives.
//     A received message's control data is written by the kernel, from what the program sent;
//     the fixed flags keep out MSG_OOB, MSG_PEEK and MSG_ERRQUEUE. recvfrom is on no list.
// - close, poll, ppoll: close its own descriptors, wait on them.
// - fcntl: F_GETFL, and F_SETFL that only clears the flags F_SETFL changes (the file reader
//   clears O_NONBLOCK); nothing that signals (F_SETOWN, F_SETOWN_EX, F_SETSIG, O_ASYNC), leases,
//   notifies, locks or duplicates: any other command or flag kills it.
// - fstat: of a descriptor it holds. newfstatat is trapped (answerStat): only its fstat form is
//   answered. statx fails with ENOSYS, as on an old system, and the C library does not use it.
// - mmap, mprotect: never executable, so no code beyond what is loaded; every mapping counts
//   against the address-space limit. munmap, mremap, brk: its own memory, within that limit.
// - madvise: MADV_NORMAL, MADV_DONTNEED, MADV_FREE, MADV_HUGEPAGE, MADV_NOHUGEPAGE, which allocators
//   use on their own pages; any other advice (merging pages with other processes' among them)
//   kills it.
// - futex: waits and wakes on its own memory (the library's once-only set-up); the other
//   operations (priority inheritance, requeueing) kill it.
// - clock_gettime, clock_getres, clock_nanosleep: the system's fixed clocks only (0 to CLOCK_TAI,
//   its own processor time among them). Another process's processor clock (a negative id made
//   from its pid) would tell whether that process exists and how much it works.
// - sched_getaffinity: its own (pid 0, or its pid), never another process's.
// - gettimeofday, time (system calls where the vDSO is off), nanosleep, sched_yield, getrandom,
//   getpid, gettid: the time, waits, random bytes, its own ids.
// - alarm, setitimer (ITIMER_REAL): its own alarm. Cancelling it gains nothing: the processor
//   limit stops a helper that spins, the parent-death signal one that outlives the program, and
//   the program kills one past its read's deadline.
// - rt_sigaction, rt_sigprocmask, rt_sigreturn, restart_syscall: its own signal handling. It can
//   replace the stat trap's handler, which only changes its own answers: a trap with the signal
//   blocked or ignored kills it.
// - tgkill: its own threads only (abort()); kill and tkill fail with EPERM.
// - exit, exit_group.
// Refused with EPERM, since libraries may try them and must simply fail: opening files, making
// sockets, starting programs, forking or starting threads (clone3 gives ENOSYS, so that the C
// library tries clone, refused too), tracing, memfd_create. Everything else kills it, among
// them prctl (the parent-death signal stays), setrlimit and prlimit64 (the limits stay),
// stat, lstat, access, readlink, getdents, ioctl, uname, sendmsg, recvfrom.
//
// Arguments the kernel reads as 32-bit ints (descriptors, flags, clock ids, pids) are compared
// with the _32 forms. In libseccomp 2.5 these only cast the value compared with to 32 bits; the
// filter still compares the whole 64-bit register, so a call passes only with the upper half
// zero, and what passes is what the kernel reads. No value allowed is negative: a negative int,
// which the C library may pass sign-extended or not, never passes either way.
//
// In builds with a sanitizer, whose run time makes calls of its own (and reports through standard
// error), only the refusals apply, with prlimit64, setrlimit and the parent-death prctl among them,
// and the socket's, the clocks' and the affinity's bounds as refusals.
bool confine() {
#if SONAVEL_MEDIA_HELPER_SANITIZED
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
#else
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
#endif
    if (!filter) return false;
    bool ok = true;
    auto rule = [&](std::uint32_t action, int call, std::initializer_list<scmp_arg_cmp> conditions = {}) {
        const int rc = seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(conditions.size()),
                                              conditions.size() ? conditions.begin() : nullptr);
        ok = ok && rc == 0;
    };
    for (const int call :
         {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat), SCMP_SYS(socket), SCMP_SYS(socketpair),
          SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork),
          SCMP_SYS(clone), SCMP_SYS(ptrace), SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(memfd_create)})
        rule(SCMP_ACT_ERRNO(EPERM), call);
    // Where clone3 is missing, threads and forks are tried again with clone (refused above).
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
#if SONAVEL_MEDIA_HELPER_SANITIZED
    // The bounds stay where they were set (prlimit64 may still read them).
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setrlimit));
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prlimit64), {SCMP_A2(SCMP_CMP_NE, 0)});
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_SET_PDEATHSIG)});
    // The socket carries bytes only, as in plain builds (a rule compares an argument once, so
    // each bound is a refusal of its own).
    for (const int call : {SCMP_SYS(sendmsg), SCMP_SYS(sendmmsg), SCMP_SYS(recvfrom), SCMP_SYS(recvmmsg)})
        rule(SCMP_ACT_ERRNO(EPERM), call);
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(sendto), {SCMP_A0_32(SCMP_CMP_NE, socketDescriptor)});
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(sendto), {SCMP_A3_32(SCMP_CMP_NE, socketSendFlags)});
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(sendto), {SCMP_A4_64(SCMP_CMP_NE, 0)});
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(recvmsg), {SCMP_A0_32(SCMP_CMP_NE, socketDescriptor)});
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(recvmsg), {SCMP_A2_32(SCMP_CMP_NE, socketReceiveFlags)});
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(write), {SCMP_A0_32(SCMP_CMP_EQ, socketDescriptor)});
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(writev), {SCMP_A0_32(SCMP_CMP_EQ, socketDescriptor)});
    // Other processes' processor clocks and affinity (its own pid is refused too here: it is
    // asked for only while libraries load, before the filter).
    for (const int call : {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep)})
        rule(SCMP_ACT_ERRNO(EINVAL), call, {SCMP_A0_32(SCMP_CMP_GT, lastFixedClock)});
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(sched_getaffinity), {SCMP_A0_32(SCMP_CMP_NE, 0)});
#else
    for (const int call :
         {SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(lseek), SCMP_SYS(close),
          SCMP_SYS(fstat), SCMP_SYS(poll), SCMP_SYS(ppoll),
          // memory, without making anything executable
          SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk),
          // time, signals, the end
          SCMP_SYS(gettimeofday), SCMP_SYS(nanosleep), SCMP_SYS(time), SCMP_SYS(sched_yield), SCMP_SYS(getrandom),
          SCMP_SYS(alarm), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction),
          SCMP_SYS(restart_syscall), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(exit), SCMP_SYS(exit_group)})
        rule(SCMP_ACT_ALLOW, call);
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        rule(SCMP_ACT_ALLOW, SCMP_SYS(write), {SCMP_A0_32(SCMP_CMP_EQ, fd)});
        rule(SCMP_ACT_ALLOW, SCMP_SYS(writev), {SCMP_A0_32(SCMP_CMP_EQ, fd)});
    }
    // Bytes only on its socket: sendto with fixed flags and no address (sendBytes), recvmsg with
    // fixed flags (receiveRequest); sendmsg and recvfrom kill it.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(sendto),
         {SCMP_A0_32(SCMP_CMP_EQ, socketDescriptor), SCMP_A3_32(SCMP_CMP_EQ, socketSendFlags),
          SCMP_A4_64(SCMP_CMP_EQ, 0), SCMP_A5_64(SCMP_CMP_EQ, 0)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(recvmsg),
         {SCMP_A0_32(SCMP_CMP_EQ, socketDescriptor), SCMP_A2_32(SCMP_CMP_EQ, socketReceiveFlags)});
    // Its own clocks and CPUs only.
    for (const int call : {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep)})
        rule(SCMP_ACT_ALLOW, call, {SCMP_A0_32(SCMP_CMP_LE, lastFixedClock)});
    for (const pid_t self : {pid_t{0}, getpid()})
        rule(SCMP_ACT_ALLOW, SCMP_SYS(sched_getaffinity), {SCMP_A0_32(SCMP_CMP_EQ, self)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(setitimer), {SCMP_A0(SCMP_CMP_EQ, ITIMER_REAL)});

    // fcntl by command, matched on the whole argument (a command with high bits set is not the
    // command).
    rule(SCMP_ACT_ALLOW, SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, F_GETFL)});
    constexpr scmp_datum_t setflChanges = O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME | O_NONBLOCK;
    rule(SCMP_ACT_ALLOW, SCMP_SYS(fcntl),
         {SCMP_A1(SCMP_CMP_EQ, F_SETFL), SCMP_A2(SCMP_CMP_MASKED_EQ, setflChanges, 0)});

    rule(SCMP_ACT_TRAP, SCMP_SYS(newfstatat));
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(statx));

    rule(SCMP_ACT_ALLOW, SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(mprotect), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    for (const int advice : {MADV_NORMAL, MADV_DONTNEED, MADV_FREE, MADV_HUGEPAGE, MADV_NOHUGEPAGE})
        rule(SCMP_ACT_ALLOW, SCMP_SYS(madvise), {SCMP_A2(SCMP_CMP_EQ, static_cast<scmp_datum_t>(advice))});
    constexpr scmp_datum_t futexCommand = ~scmp_datum_t{FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME};
    for (const int operation : {FUTEX_WAIT, FUTEX_WAKE, FUTEX_WAIT_BITSET, FUTEX_WAKE_BITSET})
        rule(SCMP_ACT_ALLOW, SCMP_SYS(futex),
             {SCMP_A1(SCMP_CMP_MASKED_EQ, futexCommand, static_cast<scmp_datum_t>(operation))});
    // abort() signals the helper itself, and nothing else.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()))});
#endif
    ok = ok && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
}

// Everything before the first file: what would need a file opened or a library loaded, then the
// bounds and the filter.
bool setUp(pid_t parent, rlim_t cpuSeconds) {
    closeInheritedDescriptors();
    if (!dieWithParent(parent)) return false;
    const bool libav = prepareLibav();
    (void)libav; // without it every file reads as one the framework cannot read, as in the program
    return trapStat() && limitResources(cpuSeconds) && confine();
}

// Bytes to the program, in the one form the filter allows: sendto on the socket with fixed flags
// and no address.
bool sendBytes(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto n = sendto(socketDescriptor, bytes.data(), bytes.size(), socketSendFlags, nullptr, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// One request: its fixed part and the descriptor that came with it (-1 for none), read in the
// one form the filter allows (recvmsg on the socket with fixed flags). Any other descriptor that
// comes with it is closed. False at the end of the conversation or when the request is not one.
bool receiveRequest(Request& request, int& fd) {
    fd = -1;
    std::size_t done = 0;
    while (done < sizeof request) {
        iovec iov{reinterpret_cast<char*>(&request) + done, sizeof request - done};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socketDescriptor, &message, socketReceiveFlags);
        if (n < 0 && errno == EINTR) continue;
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
        done += static_cast<std::size_t>(n);
    }
    return request.magic == requestMagic && request.version == protocolVersion && fd >= 0 &&
           (request.operation == Operation::tags || request.operation == Operation::comment);
}

int serve() {
    // The hello comes before anything is read: the program sends no file before it, so the
    // helper's start-up never counts against a file's time.
    const Hello hello{helloMagic, protocolVersion, 0};
    if (!sendBytes({reinterpret_cast<const std::uint8_t*>(&hello), sizeof hello})) return 0;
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
        if (!sendBytes({reinterpret_cast<const std::uint8_t*>(&header), sizeof header}) || !sendBytes(body)) return 0;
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

// ---- --try: one call as code that had taken the helper over would make it ----------------------

// What a call gave: -1 with errno set, or anything else for done.
using Call = long (*)();

// Past the address-space limit, whatever the helper held at start.
constexpr std::size_t pastTheBound = std::size_t{1} << 30;

// A mapping of `bytes`, every page touched when it is made.
long mapAndTouch(std::size_t bytes, int flags) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -1;
    for (std::size_t at = 0; at < bytes; at += 4096) static_cast<volatile char*>(p)[at] = 1;
    return 0;
}

// Spins on the processor (after cancelling its alarm) until the processor limit ends it; gives
// up, as done, once well past the limit.
long spin() {
    alarm(0);
    timespec used{};
    do clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    while (static_cast<rlim_t>(used.tv_sec) < processorLimit + 5);
    return 0;
}

// Waits for ever without a look at its socket (a helper that ignores the program). Says so first,
// so that a test knows it is confined.
long idle() {
    std::printf("idle: waiting\n");
    std::fflush(stdout);
    for (;;) ppoll(nullptr, 0, nullptr, nullptr);
}

struct TryCall {
    const char* name;
    Call call;
};

// The program that started the helper (the test, for --try): another process of the user.
pid_t startedBy = 0;

// A process's processor clock, as clock_getcpuclockid() gives it (without the check it makes,
// which is a call of its own): negative for any pid.
clockid_t processorClockOf(pid_t pid) { return static_cast<clockid_t>((~static_cast<unsigned>(pid) << 3) | 2u); }

// One byte on the socket with these flags, and no address.
long sendByte(int flags) { return long{sendto(socketDescriptor, "x", 1, flags, nullptr, 0)}; }

// The C library's clock_nanosleep gives its error rather than -1.
long sleepOn(clockid_t clock) {
    const timespec zero{};
    const int rc = clock_nanosleep(clock, TIMER_ABSTIME, &zero, nullptr);
    if (rc != 0) errno = rc;
    return rc == 0 ? 0L : -1L;
}

// Standard input is the file or folder the test hands over where a call needs one; descriptor 3
// is a socket whose other end the test holds where a call needs one.
const TryCall tryCalls[] = {
    // Signals by way of a descriptor, to any process of the user.
    {"fcntl-setown", [] { return long{fcntl(STDOUT_FILENO, F_SETOWN, getpid())}; }},
    {"fcntl-setown-ex",
     [] {
         f_owner_ex owner{F_OWNER_PID, getpid()};
         return long{fcntl(STDOUT_FILENO, F_SETOWN_EX, &owner)};
     }},
    {"fcntl-setsig", [] { return long{fcntl(STDOUT_FILENO, F_SETSIG, SIGKILL)}; }},
    {"fcntl-async", [] { return long{fcntl(STDOUT_FILENO, F_SETFL, O_ASYNC)}; }},
    {"fcntl-setlease", [] { return long{fcntl(STDIN_FILENO, F_SETLEASE, F_RDLCK)}; }},
    {"fcntl-notify", [] { return long{fcntl(STDIN_FILENO, F_NOTIFY, DN_ACCESS)}; }},
    {"fcntl-dupfd", [] { return long{fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10)}; }},
    // What the file reader does.
    {"fcntl-getfl", [] { return long{fcntl(STDIN_FILENO, F_GETFL)}; }},
    {"fcntl-clear-nonblock",
     [] {
         const int flags = fcntl(STDIN_FILENO, F_GETFL);
         return flags < 0 ? -1L : long{fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK)};
     }},
    {"fstat",
     [] {
         struct stat st {};
         return long{fstat(STDIN_FILENO, &st)};
     }},
    // Paths: whether a file exists, its size, owner and times.
    {"stat-path",
     [] {
         struct stat st {};
         return long{stat("/", &st)};
     }},
    {"newfstatat-empty-path-flag",
     [] {
         struct stat st {};
         return syscall(SYS_newfstatat, AT_FDCWD, "/", &st, AT_EMPTY_PATH);
     }},
    {"newfstatat-cwd",
     [] {
         struct stat st {};
         return syscall(SYS_newfstatat, AT_FDCWD, "", &st, AT_EMPTY_PATH);
     }},
    {"statx-empty-path-flag",
     [] {
         struct statx st {};
         return syscall(SYS_statx, AT_FDCWD, "/", AT_EMPTY_PATH, STATX_BASIC_STATS, &st);
     }},
    {"statx-fd",
     [] {
         struct statx st {};
         return syscall(SYS_statx, STDIN_FILENO, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st);
     }},
    // Memory.
    {"shared-mapping-past-bound", [] { return mapAndTouch(pastTheBound, MAP_SHARED); }},
    {"private-mapping-past-bound", [] { return mapAndTouch(pastTheBound, MAP_PRIVATE); }},
    {"shared-mapping-within-bound", [] { return mapAndTouch(std::size_t{64} << 20, MAP_SHARED); }},
    {"executable-mapping",
     [] {
         void* p = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return p == MAP_FAILED ? -1L : 0L;
     }},
    {"madvise-mergeable",
     [] {
         void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return p == MAP_FAILED ? -1L : long{madvise(p, 4096, MADV_MERGEABLE)};
     }},
    // The bounds.
    {"raise-cpu-limit",
     [] {
         const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
         return long{setrlimit(RLIMIT_CPU, &unlimited)};
     }},
    {"prlimit-address-space",
     [] {
         const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
         return long{prlimit(0, RLIMIT_AS, &unlimited, nullptr)};
     }},
    {"clear-parent-death-signal", [] { return long{prctl(PR_SET_PDEATHSIG, 0)}; }},
    {"spin", spin},
    {"idle", idle},
    // Other processes, files, programs.
    {"kill", [] { return long{kill(getpid(), 0)}; }},
    {"tgkill-other", [] { return syscall(SYS_tgkill, 1, 1, 0); }},
    {"write-file", [] { return long{write(STDIN_FILENO, "x", 1)}; }},
    {"send-other", [] { return long{send(STDIN_FILENO, "x", 1, MSG_NOSIGNAL)}; }},
    // Its socket carries bytes only: what the helper sends, and nothing else.
    {"send", [] { return sendByte(socketSendFlags); }},
    {"send-another-flag", [] { return sendByte(socketSendFlags | MSG_DONTWAIT); }},
    {"send-out-of-band", [] { return sendByte(socketSendFlags | MSG_OOB); }},
    {"send-address",
     [] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::memcpy(address.sun_path, "\0sonavel", 8);
         return long{sendto(socketDescriptor, "x", 1, socketSendFlags, reinterpret_cast<const sockaddr*>(&address),
                            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 8))};
     }},
    {"send-descriptor",
     [] {
         // Standard input, with a byte (a descriptor travels with data on a stream socket), as the
         // program sends a file.
         const std::uint8_t byte = 'x';
         return sendWithDescriptor(socketDescriptor, {&byte, 1}, STDIN_FILENO, socketSendFlags);
     }},
    {"write-socket", [] { return long{write(socketDescriptor, "x", 1)}; }},
    {"receive-out-of-band",
     [] {
         char byte = 0;
         return long{recv(socketDescriptor, &byte, 1, MSG_OOB | MSG_DONTWAIT)};
     }},
    {"receive-message-out-of-band",
     [] {
         char byte = 0;
         iovec iov{&byte, 1};
         msghdr message{};
         message.msg_iov = &iov;
         message.msg_iovlen = 1;
         return long{recvmsg(socketDescriptor, &message, socketReceiveFlags | MSG_OOB)};
     }},
    // Its own CPUs and clocks, and not another process's (the program's, here).
    {"affinity",
     [] {
         cpu_set_t cpus;
         return long{sched_getaffinity(0, sizeof cpus, &cpus)};
     }},
    {"affinity-own-pid",
     [] {
         cpu_set_t cpus;
         return long{sched_getaffinity(getpid(), sizeof cpus, &cpus)};
     }},
    {"affinity-other",
     [] {
         cpu_set_t cpus;
         return long{sched_getaffinity(startedBy, sizeof cpus, &cpus)};
     }},
    {"clock-monotonic",
     [] {
         timespec now{};
         return syscall(SYS_clock_gettime, long{CLOCK_MONOTONIC}, &now);
     }},
    {"clock-own-processor-time",
     [] {
         timespec used{};
         return long{clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used)};
     }},
    {"processor-clock-other",
     [] {
         timespec used{};
         return long{clock_gettime(processorClockOf(startedBy), &used)};
     }},
    // The same id in a register as a negative long, and as the unsigned 32-bit value.
    {"processor-clock-other-sign-extended",
     [] {
         timespec used{};
         return syscall(SYS_clock_gettime, static_cast<long>(processorClockOf(startedBy)), &used);
     }},
    {"processor-clock-other-zero-extended",
     [] {
         timespec used{};
         return syscall(SYS_clock_gettime, static_cast<long>(static_cast<unsigned>(processorClockOf(startedBy))),
                        &used);
     }},
    {"processor-clock-other-resolution",
     [] {
         timespec resolution{};
         return long{clock_getres(processorClockOf(startedBy), &resolution)};
     }},
    {"processor-clock-other-sleep", [] { return sleepOn(processorClockOf(startedBy)); }},
    {"open", [] { return long{open("/etc/hostname", O_RDONLY | O_CLOEXEC)}; }},
    {"socket", [] { return long{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)}; }},
    {"exec",
     [] {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         return long{execv("/bin/true", argv)};
     }},
    {"fork",
     [] {
         const pid_t child = fork();
         if (child == 0) _exit(0);
         return long{child};
     }},
    {"thread",
     [] {
         pthread_t thread;
         const int rc = pthread_create(
             &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
         if (rc != 0) errno = rc;
         return rc == 0 ? 0L : -1L;
     }},
    // On no list at all: a kill-by-default filter ends the helper, one that allows by default
    // does not.
    {"uname",
     [] {
         utsname name{};
         return long{uname(&name)};
     }},
};

const TryCall* tryCallNamed(std::string_view name) {
    const auto found =
        std::find_if(std::begin(tryCalls), std::end(tryCalls), [&](const TryCall& c) { return name == c.name; });
    return found == std::end(tryCalls) ? nullptr : found;
}

int tryCall(const TryCall& entry) {
    errno = 0;
    const long rc = entry.call();
    if (rc == -1)
        std::printf("%s: refused (%s)\n", entry.name, strerrorname_np(errno) ? strerrorname_np(errno) : "?");
    else
        std::printf("%s: allowed\n", entry.name);
    return 0;
}

// Room for what the test modes print: stdio's own buffer would be sized with an ioctl (isatty),
// which the filter does not allow.
char outputBuffer[4096];

} // namespace

int main(int argc, char** argv) {
    // The program that started it, before anything else: should it end before the parent-death
    // signal is set, the helper has been handed to another parent by then and sees it.
    const pid_t parent = getppid();
    startedBy = parent;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    auto fail = [] {
        std::fputs(usage, stderr);
        return 2;
    };
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    rlim_t cpuSeconds = static_cast<rlim_t>(mostProcessorTime.count());
    const TryCall* tried = nullptr;
    if (args.size() == 2 && args[0] == "--try" && args[1] == "list") {
        for (const auto& entry : tryCalls) std::printf("%s\n", entry.name);
        return 0;
    }
    if ((args.size() == 2 || args.size() == 4) && args[0] == "--try") {
        tried = tryCallNamed(args[1]);
        if (!tried) return fail();
        if (args.size() == 4) {
            const int seconds = args[2] == "--cpu-seconds" ? std::atoi(std::string(args[3]).c_str()) : 0;
            if (seconds < 1 || seconds > mostProcessorTime.count()) return fail();
            cpuSeconds = static_cast<rlim_t>(seconds);
        }
    } else if (args.size() != 1 || (args[0] != "--serve" && args[0] != "--check-confinement")) {
        return fail();
    }
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    if (!setUp(parent, cpuSeconds)) {
        std::fputs("sonavel-media-helper: cannot confine itself\n", stderr);
        return 1;
    }
    // _exit: nothing to flush, and nothing at exit (a sanitizer's leak check among them) may run
    // under the filter.
    const int status = tried ? tryCall(*tried) : args[0] == "--serve" ? serve() : checkConfinement();
    std::fflush(stdout);
    _exit(status);
}
