/*
 * Routes every convenience form of MessageLogger into the five-argument debugLog and errorLog that
 * subclasses override. Four-argument calls add an empty Context. Loggable calls read the loggable
 * once into an Entry and pass each field on as a present optional. NSError and Error calls first
 * wrap the error in NSErrorLoggable, and log always reports as an error.
 */
#include "SonavelLogging/MessageLogger.hpp"

namespace SonavelLogging {
namespace {

// A snapshot of one Loggable, so its properties are read once even though the fields are handed on
// one by one.
struct Entry {
    std::string domain;
    std::int64_t code;
    std::string message;
    Extra extra;
};

// Each property is read exactly once, in this order.
Entry entryOf(const Loggable& loggable) {
    Entry e;
    e.domain = loggable.domain();
    e.code = loggable.code();
    e.message = loggable.message();
    e.extra = loggable.userInfo();
    return e;
}

} // namespace

MessageLogger::~MessageLogger() = default;

void MessageLogger::debugLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                             const std::string& message, const std::optional<Extra>& extra) {
    debugLog(domain, code, message, extra, Context{});
}

void MessageLogger::errorLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                             const std::string& message, const std::optional<Extra>& extra) {
    errorLog(domain, code, message, extra, Context{});
}

void MessageLogger::debugLog(const Loggable& loggable, const Context& context) {
    auto e = entryOf(loggable);
    // Every field is wrapped as present, even an empty domain or extra or a code of zero; only the
    // four-argument form can pass an absent value.
    debugLog(std::optional<std::string>(std::move(e.domain)), std::optional<std::int64_t>(e.code), e.message,
             std::optional<Extra>(std::move(e.extra)), context);
}

void MessageLogger::errorLog(const Loggable& loggable, const Context& context) {
    auto e = entryOf(loggable);
    errorLog(std::optional<std::string>(std::move(e.domain)), std::optional<std::int64_t>(e.code), e.message,
             std::optional<Extra>(std::move(e.extra)), context);
}

void MessageLogger::debugLog(const Foundation::NSError& error, const Context& context) {
    // The cast names the Loggable overload as the target; the temporary NSErrorLoggable lives
    // until the call returns.
    debugLog(static_cast<const Loggable&>(NSErrorLoggable(error)), context);
}

void MessageLogger::errorLog(const Foundation::NSError& error, const Context& context) {
    errorLog(static_cast<const Loggable&>(NSErrorLoggable(error)), context);
}

void MessageLogger::log(const Foundation::Error& error, const Context& context) {
    // A Foundation::Error always goes to errorLog, read through its NSError view.
    errorLog(static_cast<const Loggable&>(NSErrorLoggable(error.nsError())), context);
}

} // namespace SonavelLogging
