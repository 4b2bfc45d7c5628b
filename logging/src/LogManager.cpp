#include "SonavelLogging/LogManager.hpp"

#include <atomic>

namespace SonavelLogging {
namespace {

// Made on first use by either operation (a thread-safe local static). It is never destroyed,
// so that code running during process exit can still read it; atomic so that readers on any
// thread never see a half-written reference.
std::atomic<std::shared_ptr<MessageLogger>>& slot() {
    static auto* instance = new std::atomic<std::shared_ptr<MessageLogger>>();
    return *instance;
}

} // namespace

std::shared_ptr<MessageLogger> LogManager::shared() { return slot().load(std::memory_order_acquire); }

void LogManager::setLogger(std::shared_ptr<MessageLogger> logger) {
    if (!logger) return;
    slot().store(std::move(logger), std::memory_order_release);
}

} // namespace SonavelLogging
