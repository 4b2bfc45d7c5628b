/*
 * Turns log calls into events for EventReporter; debugLog and errorLog differ only in the level
 * they pass to event.
 */
#include "Sonavel_Transfer/diagnostics/SentryMessageLogger.hpp"

namespace Sonavel_Transfer {

// Tags are added only for values that are present, with code written in decimal, so -42 gives the
// tag "-42". A non-empty context becomes the fingerprint; otherwise the event keeps its default
// one.
Event SentryMessageLogger::event(EventLevel level, const std::optional<std::string>& domain,
                                 std::optional<std::int64_t> code, const std::string& message,
                                 const std::optional<SonavelLogging::Extra>& extra,
                                 const SonavelLogging::Context& context) {
    Event event;
    if (domain) event.tags["domain"] = *domain;
    if (code) event.tags["code"] = std::to_string(*code);
    event.level = level;
    event.message = message;
    event.extra = extra;
    if (!context.empty()) event.fingerprint = context;
    return event;
}

void SentryMessageLogger::debugLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                                   const std::string& message, const std::optional<SonavelLogging::Extra>& extra,
                                   const SonavelLogging::Context& context) {
    EventReporter::captureEvent(event(EventLevel::debug, domain, code, message, extra, context));
}

void SentryMessageLogger::errorLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                                   const std::string& message, const std::optional<SonavelLogging::Extra>& extra,
                                   const SonavelLogging::Context& context) {
    EventReporter::captureEvent(event(EventLevel::error, domain, code, message, extra, context));
}

} // namespace Sonavel_Transfer
