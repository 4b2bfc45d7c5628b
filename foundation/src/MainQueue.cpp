/*
 * Keeps one process-wide, replaceable MainQueue behind a mutex. current copies the installed queue
 * out under the lock and aborts with a logged fault if none is installed; setCurrent swaps the
 * queue and hands back the previous one.
 */
#include "Foundation/MainQueue.hpp"

#include <cstdlib>
#include <mutex>

#include "FoundationLog.hpp"

namespace Foundation {

namespace {

std::mutex& currentMutex() {
    // Never destroyed: threads may still ask for the main queue while the program exits.
    static auto* m = new std::mutex;
    return *m;
}

// Also never destroyed, so a read during exit never touches a destroyed shared_ptr.
std::shared_ptr<MainQueue>& currentSlot() {
    static auto* slot = new std::shared_ptr<MainQueue>;
    return *slot;
}

} // namespace

std::shared_ptr<MainQueue> MainQueue::current() {
    std::shared_ptr<MainQueue> queue;
    {
        std::lock_guard lock(currentMutex());
        queue = currentSlot();
    }
    // Checked after unlocking; the copy keeps the queue alive even if setCurrent replaces it
    // meanwhile.
    if (!queue) {
        Log::mainQueue.fault(
            "Foundation::MainQueue::current(): no main queue installed (call MainQueue::setCurrent at launch)");
        std::abort();
    }
    return queue;
}

bool MainQueue::hasCurrent() {
    std::lock_guard lock(currentMutex());
    return static_cast<bool>(currentSlot());
}

std::shared_ptr<MainQueue> MainQueue::setCurrent(std::shared_ptr<MainQueue> queue) {
    std::lock_guard lock(currentMutex());
    auto previous = std::move(currentSlot());
    currentSlot() = std::move(queue);
    return previous;
}

bool MainQueue::isOnMainThread() {
    std::shared_ptr<MainQueue> queue;
    {
        std::lock_guard lock(currentMutex());
        queue = currentSlot();
    }
    return queue && queue->isMainThread();
}

} // namespace Foundation
