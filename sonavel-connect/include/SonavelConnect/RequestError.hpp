#pragma once
// The failure of one request, and the system error that carries a socket or codec failure.

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "Foundation/Error.hpp"
#include "Foundation/NSError.hpp"

namespace SonavelConnect {

// An error of the operating system, of Asio or of the HTTP codec, kept with its category.
struct SystemError {
    std::error_code code;
    std::string message; // the category's text at the time of the failure

    explicit SystemError(std::error_code c) : code(c), message(c.message()) {}
};
// Domain: the category's name ("system" becomes the POSIX domain), code: the value.
Foundation::NSError toNSError(const SystemError& error);

// An answer whose body is larger than its request accepts (ClientRequest::responseBodyLimit):
// the request fails as soon as the announced length or the bytes received pass the limit, and
// the rest is never read.
struct ResponseTooLargeError {
    std::size_t limit = 0; // bytes
    bool operator==(const ResponseTooLargeError&) const = default;
};
// Domain "SonavelConnect.ResponseTooLargeError", code 0.
Foundation::NSError toNSError(const ResponseTooLargeError& error);

class RequestError {
public:
    // Cases in their order; the position is the error code.
    enum class Kind {
        connectionError,
        internalError,
        invalidResponse,
        handlerRemovedBeforeResponse,
        readBodyBadInternalState,
        timeout,
        cancelled,
    };

    static RequestError connectionError(Foundation::Error cause) {
        return RequestError(Kind::connectionError, std::move(cause));
    }
    static RequestError internalError(Foundation::Error cause) {
        return RequestError(Kind::internalError, std::move(cause));
    }
    static RequestError invalidResponse() { return RequestError(Kind::invalidResponse); }
    static RequestError handlerRemovedBeforeResponse() { return RequestError(Kind::handlerRemovedBeforeResponse); }
    static RequestError readBodyBadInternalState() { return RequestError(Kind::readBodyBadInternalState); }
    static RequestError timeout() { return RequestError(Kind::timeout); }
    static RequestError cancelled() { return RequestError(Kind::cancelled); }

    Kind kind() const { return kind_; }
    // The carried error of connectionError and internalError.
    const std::optional<Foundation::Error>& cause() const { return cause_; }

    // True for connectionError whose cause is the RequestError of the given kind.
    bool isConnectionError(Kind inner) const;
    std::string debugDescription() const;

private:
    explicit RequestError(Kind k, std::optional<Foundation::Error> c = std::nullopt) : kind_(k), cause_(std::move(c)) {}
    Kind kind_;
    std::optional<Foundation::Error> cause_;
};

// Domain "SonavelConnect.RequestError", code = the case's position; no text of its own.
Foundation::NSError toNSError(const RequestError& error);

} // namespace SonavelConnect
