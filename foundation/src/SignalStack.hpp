#pragma once
// Private: an alternate signal stack for one of Foundation's threads, for as long as it runs.
//
// A stack overflow is delivered as SIGSEGV on the stack that has just run out; a handler can
// only run (and leave a crash report) on a stack of its own. The process's crash handler asks
// for that (SA_ONSTACK), but an alternate stack belongs to one thread: each thread that
// Foundation starts sets up its own as it begins and gives it back as it ends.

#include <cstddef>

namespace Foundation::detail {

class ThreadSignalStack {
public:
    // Room for a handler that formats its report in a few KiB of locals.
    static constexpr std::size_t size = 64 * 1024;

    // Sets up a stack unless the thread has one already (a sanitizer's runtime gives its
    // threads their own, and frees them itself).
    ThreadSignalStack() noexcept;
    // Takes it down again if it is still the thread's, and frees it.
    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

private:
    void* mapping_ = nullptr; // guard page, then the stack
    std::size_t mappingSize_ = 0;
};

} // namespace Foundation::detail
