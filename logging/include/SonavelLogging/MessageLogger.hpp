#pragma once
// The interface of a logger: one operation for debug entries, one for error entries, and
// convenience operations that fill in their arguments.
//
// A logger implements the two virtual operations. The convenience operations are not virtual
// and always end in one of them; call them through a MessageLogger reference (or add
// `using MessageLogger::debugLog; using MessageLogger::errorLog;` to the subclass).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Error.hpp"
#include "Foundation/NSError.hpp"
#include "SonavelLogging/Export.hpp"
#include "SonavelLogging/Loggable.hpp"

namespace SonavelLogging {

using Extra = Foundation::UserInfo;
using Context = std::vector<std::string>;

class SONAVEL_LOGGING_EXPORT MessageLogger {
public:
    virtual ~MessageLogger();

    virtual void debugLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                          const std::string& message, const std::optional<Extra>& extra, const Context& context) = 0;
    virtual void errorLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                          const std::string& message, const std::optional<Extra>& extra, const Context& context) = 0;

    // The four arguments unchanged and an empty context.
    void debugLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                  const std::string& message, const std::optional<Extra>& extra);
    void errorLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                  const std::string& message, const std::optional<Extra>& extra);

    // Domain, code, message and user info of the Loggable (each read once, in that order).
    void debugLog(const Loggable& loggable, const Context& context);
    void errorLog(const Loggable& loggable, const Context& context);

    // The same for a platform error object, seen through its Loggable conformance.
    void debugLog(const Foundation::NSError& error, const Context& context);
    void errorLog(const Foundation::NSError& error, const Context& context);

    // Any error, converted to its NSError; always an error entry.
    void log(const Foundation::Error& error, const Context& context);

protected:
    MessageLogger() = default;
    MessageLogger(const MessageLogger&) = default;
    MessageLogger& operator=(const MessageLogger&) = default;
};

} // namespace SonavelLogging
