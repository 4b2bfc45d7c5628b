#include "SonavelLogging/LogManager.hpp"

#include <mutex>
#include <utility>

namespace SonavelLogging {
namespace {

// The slot is written once at launch and read from any thread afterwards. A short lock keeps
// every read whole even if a write ever overlaps one; entries are rare, so it costs nothing.
struct Slot {
    std::mutex mutex;
    std::shared_ptr<MessageLogger> logger;
};

// Made on first use by either operation (a thread-safe local static). It is never destroyed,
// so code that logs while the process exits still finds it.
Slot& slot() {
    static auto* instance = new Slot();
    return *instance;
}

} // namespace

std::shared_ptr<MessageLogger> LogManager::shared() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.logger;
}

void LogManager::setLogger(std::shared_ptr<MessageLogger> logger) {
    if (!logger) return;
    auto& s = slot();
    std::shared_ptr<MessageLogger> previous;
    {
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.logger, std::move(logger));
    }
    // The previous logger is released outside the lock, in case its destructor logs.
}

} // namespace SonavelLogging
