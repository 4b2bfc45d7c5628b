#pragma once
// The view of an error that the logger's convenience operations take apart.

#include <cstdint>
#include <string>

#include "Foundation/NSError.hpp"
#include "SonavelLogging/Export.hpp"

namespace SonavelLogging {

class SONAVEL_LOGGING_EXPORT Loggable {
public:
    virtual ~Loggable();

    virtual std::string domain() const = 0;
    virtual std::int64_t code() const = 0;
    virtual std::string message() const = 0;
    virtual Foundation::UserInfo userInfo() const = 0;

protected:
    Loggable() = default;
    Loggable(const Loggable&) = default;
    Loggable& operator=(const Loggable&) = default;
};

// The Loggable conformance of the platform error object: domain, code, localized description
// and user info, read from the error it holds.
class SONAVEL_LOGGING_EXPORT NSErrorLoggable final : public Loggable {
public:
    explicit NSErrorLoggable(Foundation::NSError error);

    std::string domain() const override;
    std::int64_t code() const override;
    std::string message() const override;
    Foundation::UserInfo userInfo() const override;

    const Foundation::NSError& error() const { return error_; }

private:
    Foundation::NSError error_;
};

// The error's localized description (the "message" of an NSError).
SONAVEL_LOGGING_EXPORT std::string message(const Foundation::NSError& error);

} // namespace SonavelLogging
