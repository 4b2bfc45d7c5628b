/*
 * Describes why an answer could not become its record, as one of four kinds, with new values made
 * only through the static factories since the constructor is private. Each factory sets the kind
 * and, for two kinds, one extra field; the other field keeps its default.
 */
#pragma once
// Why an answer could not be turned into its record.

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/JSON.hpp"
#include "Foundation/NSError.hpp"

namespace SonavelConnect {

class ResponseDecodingError {
public:
    // Reordering changes the error codes, since a case's position is its NSError code:
    // unsupportedStatusCode is 0 and missingData is 3.
    enum class Kind { unsupportedStatusCode, decodingFailure, incompleteResponse, missingData };

    static ResponseDecodingError unsupportedStatusCode(std::uint64_t status) {
        ResponseDecodingError e(Kind::unsupportedStatusCode);
        e.status_ = status;
        return e;
    }
    static ResponseDecodingError decodingFailure(Foundation::DecodingError error) {
        ResponseDecodingError e(Kind::decodingFailure);
        e.decodingError_ = std::move(error);
        return e;
    }
    static ResponseDecodingError incompleteResponse() { return ResponseDecodingError(Kind::incompleteResponse); }
    static ResponseDecodingError missingData() { return ResponseDecodingError(Kind::missingData); }

    Kind kind() const { return kind_; }
    // Meaningful only for unsupportedStatusCode; every other kind reads 0.
    std::uint64_t statusCode() const { return status_; }
    // Set only by decodingFailure; empty for the other kinds.
    const std::optional<Foundation::DecodingError>& decodingError() const { return decodingError_; }

    std::string errorDescription() const;

private:
    explicit ResponseDecodingError(Kind k) : kind_(k) {}
    Kind kind_;
    std::uint64_t status_ = 0;
    std::optional<Foundation::DecodingError> decodingError_;
};

// Domain "SonavelConnect.ResponseDecodingError", code = the case's position.
Foundation::NSError toNSError(const ResponseDecodingError& error);

} // namespace SonavelConnect
