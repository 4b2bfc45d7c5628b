/*
 * Stores each debugLog and errorLog call as an Entry in a vector under a mutex and wakes every
 * waiter. A test can then take a copy of the entries or block until a given number have arrived.
 * The using declarations keep the base class's other overloads of both names visible next to these
 * overrides.
 */
#pragma once
// A message logger that keeps every call, for tests that check what was logged (from any thread).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SonavelLogging/MessageLogger.hpp"

namespace TestSupport {

class RecordingLogger final : public SonavelLogging::MessageLogger {
public:
    struct Entry {
        // The only field that tells the two overrides apart: true for errorLog, false for
        // debugLog.
        bool isError = false;
        std::optional<std::string> domain;
        std::optional<std::int64_t> code;
        std::string message;
        std::optional<SonavelLogging::Extra> extra;
        SonavelLogging::Context context;
    };

    using MessageLogger::debugLog;
    using MessageLogger::errorLog;

    void debugLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                  const std::string& message, const std::optional<SonavelLogging::Extra>& extra,
                  const SonavelLogging::Context& context) override {
        add({false, domain, code, message, extra, context});
    }
    void errorLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                  const std::string& message, const std::optional<SonavelLogging::Extra>& extra,
                  const SonavelLogging::Context& context) override {
        add({true, domain, code, message, extra, context});
    }

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the caller reads it without holding the lock while other threads keep
        // logging.
        return entries_;
    }
    // Waits until at least `count` entries are in; false on time-out.
    bool waitForCount(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        // The predicate form counts entries that were already there and survives spurious
        // wake-ups. It returns false only when fewer than `count` entries exist at the time-out.
        return added_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
    }

private:
    void add(Entry entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        // The lock is released before waking waiters, so a woken waiter does not at once block on
        // it again.
        added_.notify_all();
    }

    mutable std::mutex mutex_;
    // Mutable because waitForCount, a const method, waits on it.
    mutable std::condition_variable added_;
    std::vector<Entry> entries_;
};

} // namespace TestSupport
