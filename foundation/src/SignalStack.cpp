#include "SignalStack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Foundation::detail {

ThreadSignalStack::ThreadSignalStack() noexcept {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // A page below the stack that allows nothing: a handler that overruns it faults at once
    // instead of writing over whatever lies below.
    const std::size_t total = size + page;
    void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return; // the thread runs on without one, as it would have
    ::mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, total);
        return;
    }
    mapping_ = mapping;
    mappingSize_ = total;
}

ThreadSignalStack::~ThreadSignalStack() {
    if (!mapping_) return;
    stack_t current{};
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(mapping_) + page) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (::sigaltstack(&off, nullptr) != 0) return; // still in use: left to the process's end
    } else {
        return; // someone else replaced it and may still point at it: leave the memory be
    }
    ::munmap(mapping_, mappingSize_);
}

} // namespace Foundation::detail
