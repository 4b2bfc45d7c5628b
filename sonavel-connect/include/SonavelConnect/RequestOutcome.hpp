#pragma once
// The outcome of one request: the response (head and optional body) or the failure.

#include <optional>
#include <variant>

#include "Foundation/Data.hpp"
#include "SonavelConnect/HTTPResponseHead.hpp"
#include "SonavelConnect/RequestError.hpp"

namespace SonavelConnect {

struct RequestResponse {
    std::optional<HTTPResponseHead> head;
    std::optional<Foundation::Data> body; // absent when no body byte arrived
};

class RequestOutcome {
public:
    RequestOutcome(RequestResponse r) : value_(std::move(r)) {}
    RequestOutcome(RequestError e) : value_(std::move(e)) {}

    bool isSuccess() const { return std::holds_alternative<RequestResponse>(value_); }
    const RequestResponse* response() const { return std::get_if<RequestResponse>(&value_); }
    const RequestError* error() const { return std::get_if<RequestError>(&value_); }

private:
    std::variant<RequestResponse, RequestError> value_;
};

} // namespace SonavelConnect
