// A process that starts the reporting client over a spool folder, installs the fatal-signal
// handler and then crashes the way it is told, for the tests that look at what the crash left.
//
//   sonavel-crash-probe <spool folder> segv|thread-segv|pool-overflow|loop-overflow|abort|fpe|bus|ill|exit
//
// pool-overflow and loop-overflow run out of stack on a thread of Foundation's worker pool and
// of a network loop group.

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include <boost/asio/post.hpp>

#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/ThreadPool.hpp"
#include "Sonavel_Transfer/diagnostics/EventReporter.hpp"

namespace {

// A real invalid access: a write to a page that allows nothing. Kept away from the sanitizers,
// which would otherwise report the access themselves instead of letting it fault.
__attribute__((noinline, no_sanitize("address", "undefined"))) void writeToForbiddenPage() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) std::_Exit(3);
    *static_cast<volatile int*>(page) = 42;
}

// Unbounded recursion with a frame of 1 KiB: the thread's stack runs out and the next frame
// faults on the guard page below it. The limit is never reached; it only keeps the compiler
// from seeing a recursion without end.
volatile int recursionLimit = 1 << 30;
__attribute__((noinline, no_sanitize("address", "undefined"))) int recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth >= recursionLimit) return frame[0];
    return recurse(depth + 1) + frame[0];
}

[[noreturn]] void waitForTheCrash() {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(5);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sonavel-crash-probe <spool folder> "
                             "segv|thread-segv|pool-overflow|loop-overflow|abort|fpe|bus|ill|exit\n");
        return 2;
    }
    auto reporter =
        Sonavel_Transfer::EventReporter::start(argv[1], Sonavel_Transfer::EventReporter::applicationOptions);
    if (!reporter) {
        std::fprintf(stderr, "%s\n", reporter.error().c_str());
        return 1;
    }
    if (auto installed = (*reporter)->installCrashHandler(); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 1;
    }
    const std::string_view mode = argv[2];
    if (mode == "segv") writeToForbiddenPage();
    if (mode == "thread-segv") std::thread(writeToForbiddenPage).join();
    if (mode == "pool-overflow") {
        Foundation::ThreadPool::shared().post([] { recurse(0); });
        waitForTheCrash();
    }
    if (mode == "loop-overflow") {
        boost::asio::post(Foundation::EventLoopGroup::shared()->executor(), [] { recurse(0); });
        waitForTheCrash();
    }
    if (mode == "abort") std::abort();
    if (mode == "fpe") ::raise(SIGFPE);
    if (mode == "bus") ::raise(SIGBUS);
    if (mode == "ill") ::raise(SIGILL);
    if (mode == "exit") return 0;
    return 4; // still alive: the crash did not happen
}
