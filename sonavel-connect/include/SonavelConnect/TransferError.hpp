#pragma once
// The transfer engine's error, with the texts the user sees.

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Error.hpp"
#include "Foundation/NSError.hpp"

namespace SonavelConnect {

class TransferError {
public:
    // Cases in their order; the position is the error code.
    enum class Kind {
        internal,
        generic,
        checkExistingBadResponse,
        checkExistingDecodingFailure,
        sessionUnavailable,
        checkExistingNoResponse,
    };

    static TransferError internal(Foundation::Error e) { return TransferError(Kind::internal, std::move(e)); }
    static TransferError generic(Foundation::Error e) { return TransferError(Kind::generic, std::move(e)); }
    static TransferError checkExistingBadResponse(std::int64_t status) {
        TransferError t(Kind::checkExistingBadResponse);
        t.status_ = status;
        return t;
    }
    static TransferError checkExistingDecodingFailure(Foundation::Error e) {
        return TransferError(Kind::checkExistingDecodingFailure, std::move(e));
    }
    static TransferError sessionUnavailable() { return TransferError(Kind::sessionUnavailable); }
    static TransferError checkExistingNoResponse() { return TransferError(Kind::checkExistingNoResponse); }

    Kind kind() const { return kind_; }
    // The carried error of internal, generic and checkExistingDecodingFailure.
    const std::optional<Foundation::Error>& error() const { return error_; }
    // The number carried by checkExistingBadResponse.
    std::int64_t status() const { return status_; }

    std::string errorDescription() const;

private:
    explicit TransferError(Kind k, std::optional<Foundation::Error> e = std::nullopt)
        : kind_(k), error_(std::move(e)) {}
    Kind kind_;
    std::optional<Foundation::Error> error_;
    std::int64_t status_ = 0;
};

// Domain "SonavelConnect.TransferError", code = the case's position, text = errorDescription().
Foundation::NSError toNSError(const TransferError& error);

} // namespace SonavelConnect
