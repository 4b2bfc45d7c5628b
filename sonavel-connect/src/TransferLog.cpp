#include "SonavelConnect/TransferLog.hpp"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>

namespace SonavelConnect {

namespace {

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<TransferLog::Sink> sink;
    SinkSlot() {
        const char* env = std::getenv("SONAVEL_CONNECT_LOG");
        if (env && std::strcmp(env, "1") == 0) {
            sink = std::make_shared<TransferLog::Sink>([](const std::string& subsystem, const std::string& category, const std::string& message) {
                static std::mutex out;
                std::lock_guard lock(out);
                std::cerr << "[" << subsystem << ":" << category << "] " << message << std::endl;
            });
        }
    }
};

SinkSlot& slot() {
    static SinkSlot* s = new SinkSlot();  // never destroyed: lines may be written during exit
    return *s;
}

std::shared_ptr<TransferLog::Sink> currentSink() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.sink;
}

} // namespace

bool TransferLog::isInfoEnabled() const { return currentSink() != nullptr; }

void TransferLog::info(const std::string& message) const {
    if (auto sink = currentSink(); sink && *sink) (*sink)(std::string(subsystem), category_, message);
}

TransferLog::Sink TransferLog::setSink(Sink sink) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    auto old = s.sink ? *s.sink : Sink{};
    s.sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
    return old;
}

const TransferLog& TransferLog::transferManager() {
    static const TransferLog* log = new TransferLog("TransferManager");
    return *log;
}

const TransferLog& TransferLog::transferTaskGroup() {
    static const TransferLog* log = new TransferLog("TransferTaskGroup");
    return *log;
}

} // namespace SonavelConnect
