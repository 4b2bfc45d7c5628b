/*
 * Turns the library's error values into NSError values, each with a domain, a numeric code and a
 * description. RequestError, TransferError and ResponseDecodingError take their NSError code from
 * their Kind's value. The latter two reuse their errorDescription() text as the NSError
 * description. A RequestError's cause is carried in two ways: nested into debugDescription() text,
 * and flattened into an "NSUnderlyingError" map in userInfo.
 */
#include "SonavelConnect/FileReadError.hpp"
#include "SonavelConnect/RequestError.hpp"
#include "SonavelConnect/ResponseDecodingError.hpp"
#include "SonavelConnect/TransferError.hpp"

namespace SonavelConnect {

using Foundation::NSError;

NSError toNSError(const SystemError& error) {
    std::string domain = error.code.category().name();
    // Errors from the system or generic categories are reported under the POSIX domain, for
    // example errc::io_error with its errno value. Any other category keeps its own name as the
    // domain.
    if (error.code.category() == std::system_category() || error.code.category() == std::generic_category()) {
        domain = "NSPOSIXErrorDomain";
    }
    return NSError(domain, error.code.value(), error.message);
}

NSError toNSError(const ResponseTooLargeError& error) {
    return NSError("SonavelConnect.ResponseTooLargeError", 0,
                   "The answer is larger than the " + std::to_string(error.limit) + " bytes this request accepts.");
}

// True only for a connectionError whose cause is itself a RequestError of the given kind. For
// example, connectionError(timeout()) asked about Kind::timeout gives true, and a bare timeout()
// gives false.
bool RequestError::isConnectionError(Kind inner) const {
    if (kind_ != Kind::connectionError || !cause_) return false;
    const auto* e = cause_->as<RequestError>();
    return e && e->kind() == inner;
}

std::string RequestError::debugDescription() const {
    // Indexed by the Kind's value, so the order must follow Kind's declaration order, and every
    // Kind needs an entry here.
    static const char* names[] = {
        "connectionError",          "internalError", "invalidResponse", "handlerRemovedBeforeResponse",
        "readBodyBadInternalState", "timeout",       "cancelled"};
    std::string out = names[static_cast<int>(kind_)];
    // A nested RequestError recurses, as in "connectionError(timeout)". Any other cause shows its
    // NSError domain, code and description in parentheses.
    if (cause_) {
        if (const auto* inner = cause_->as<RequestError>()) {
            out.append("(").append(inner->debugDescription()).append(")");
        } else {
            const auto ns = cause_->nsError();
            out.append("(").append(ns.domain).append(" ").append(std::to_string(ns.code)).append(": ");
            out.append(ns.localizedDescription()).append(")");
        }
    }
    return out;
}

NSError toNSError(const RequestError& error) {
    Foundation::UserInfo info;
    if (error.cause()) {
        const auto inner = error.cause()->nsError();
        // The underlying error is kept as a plain map of domain, code and description, not as an
        // NSError object.
        info["NSUnderlyingError"] = Foundation::AnyValue::Map{
            {"domain", inner.domain}, {"code", inner.code}, {"description", inner.localizedDescription()}};
    }
    return NSError("SonavelConnect.RequestError", static_cast<std::int64_t>(error.kind()), {}, std::move(info));
}

NSError toNSError(const FileReadError&) {
    return NSError("SonavelConnect.FileReadError", 0, FileReadError::fileUnavailableDescription);
}

namespace {
// An absent error formats a default-constructed NSError, so the text still has the form "domain
// (code)".
std::string domainAndCode(const std::optional<Foundation::Error>& e) {
    const auto ns = e ? e->nsError() : NSError();
    return ns.domain + " (" + std::to_string(ns.code) + ")";
}
} // namespace

std::string TransferError::errorDescription() const {
    switch (kind_) {
    case Kind::internal: return "Internal error: Code: " + domainAndCode(error_);
    case Kind::generic: return "Transfer error: Code: " + domainAndCode(error_);
    // The HTTP status is appended to the code, so a 404 gives "kErrChkBadResp_404".
    case Kind::checkExistingBadResponse: return "Transfer error: Code: kErrChkBadResp_" + std::to_string(status_);
    case Kind::checkExistingDecodingFailure: return "Transfer error: Code: kErrChkDecResp";
    case Kind::sessionUnavailable: return "The transfer session has expired. Please retry your transfer to reconnect.";
    case Kind::checkExistingNoResponse: return "Transfer error: Code: kErrChkNoResp";
    }
    // Reached only for a value outside the listed enumerators, which gives an empty description.
    return {};
}

NSError toNSError(const TransferError& error) {
    return NSError("SonavelConnect.TransferError", static_cast<std::int64_t>(error.kind()), error.errorDescription());
}

std::string ResponseDecodingError::errorDescription() const {
    switch (kind_) {
    case Kind::unsupportedStatusCode: return "Response had non-200 status code (" + std::to_string(status_) + ")";
    case Kind::decodingFailure: return "Unable to process response";
    case Kind::incompleteResponse: return "Response was incomplete";
    case Kind::missingData: return "Response had empty data";
    }
    return {};
}

NSError toNSError(const ResponseDecodingError& error) {
    return NSError("SonavelConnect.ResponseDecodingError", static_cast<std::int64_t>(error.kind()),
                   error.errorDescription());
}

} // namespace SonavelConnect
