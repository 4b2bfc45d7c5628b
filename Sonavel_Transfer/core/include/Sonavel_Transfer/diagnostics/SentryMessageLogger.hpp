#pragma once
// The logging facade's logger of the application: every debug and error entry that the
// libraries hand to the facade becomes one event of the crash and error reporting client
// (EventReporter), captured at once on the caller's thread. Installed once at launch with
// LogManager::setLogger.

#include <cstdint>
#include <optional>
#include <string>

#include "Sonavel_Transfer/diagnostics/EventReporter.hpp"
#include "SonavelLogging/MessageLogger.hpp"

namespace Sonavel_Transfer {

class SentryMessageLogger final : public SonavelLogging::MessageLogger {
public:
    using MessageLogger::debugLog;
    using MessageLogger::errorLog;

    SentryMessageLogger() = default;

    void debugLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                  const std::string& message, const std::optional<SonavelLogging::Extra>& extra,
                  const SonavelLogging::Context& context) override;
    void errorLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                  const std::string& message, const std::optional<SonavelLogging::Extra>& extra,
                  const SonavelLogging::Context& context) override;

    // The event of one entry: the level of its kind, its message, its extra values, the tags
    // "domain" and "code" (decimal) where it has them, and its context as the fingerprint when
    // the context is not empty.
    static Event event(EventLevel level, const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                       const std::string& message, const std::optional<SonavelLogging::Extra>& extra,
                       const SonavelLogging::Context& context);
};

} // namespace Sonavel_Transfer
