/*
 * Routes the transfer loggers' info lines to one process-wide, replaceable sink, which starts as a
 * function writing to the system log. Readers copy the sink's shared_ptr under the slot's mutex
 * and call it outside the lock. A sink replaced by setSink while a line is being written therefore
 * stays alive until that line is done.
 */
#include "SonavelConnect/TransferLog.hpp"

#include <memory>
#include <mutex>

#include "SystemLog/SystemLog.hpp"

namespace SonavelConnect {

namespace {

using SinkFunction = void (*)(const std::string&, const std::string&, const std::string&);

void writeToSystemLog(const std::string& subsystem, const std::string& category, const std::string& message) {
    SystemLog::log(subsystem, category, SystemLog::Level::info, message);
}

// Recognises the default only by its stored function pointer; a lambda doing the same work counts
// as a custom sink.
bool isSystemLogSink(const TransferLog::Sink& sink) {
    const auto* target = sink.target<SinkFunction>();
    return target && *target == &writeToSystemLog;
}

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<TransferLog::Sink> sink = std::make_shared<TransferLog::Sink>(&writeToSystemLog);
};

SinkSlot& slot() {
    static SinkSlot* s = new SinkSlot(); // never destroyed: lines may be written during exit
    return *s;
}

std::shared_ptr<TransferLog::Sink> currentSink() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.sink;
}

} // namespace

// False when there is no sink. Any custom sink always reports true.
bool TransferLog::isInfoEnabled() const {
    const auto sink = currentSink();
    if (!sink || !*sink) return false;
    // The system log knows whether any of its sinks takes info lines now.
    return !isSystemLogSink(*sink) || SystemLog::isEnabled(SystemLog::Level::info);
}

void TransferLog::info(const std::string& message) const {
    if (auto sink = currentSink(); sink && *sink) (*sink)(std::string(subsystem), category_, message);
}

// Returns the previous sink so the caller can restore it. Passing an empty sink stores null, which
// turns logging off.
TransferLog::Sink TransferLog::setSink(Sink sink) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    auto old = s.sink ? *s.sink : Sink{};
    s.sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
    return old;
}

// Leaked like the slot, so it stays usable during exit.
const TransferLog& TransferLog::transferManager() {
    static const TransferLog* log = new TransferLog("TransferManager");
    return *log;
}

const TransferLog& TransferLog::transferTaskGroup() {
    static const TransferLog* log = new TransferLog("TransferTaskGroup");
    return *log;
}

} // namespace SonavelConnect
