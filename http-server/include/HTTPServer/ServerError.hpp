#pragma once
#include "Foundation/Error.hpp"

namespace HTTPServer {

// Thrown (returned) by route handlers and body readers to choose the answer to a failed request:
// badRequest gives 400, internalError (and every other error) 500.
struct ServerError {
    enum class Kind { badRequest, internalError };
    Kind kind;
    Foundation::Error underlying;

    static ServerError badRequest(Foundation::Error e) { return {Kind::badRequest, std::move(e)}; }
    static ServerError internalError(Foundation::Error e) { return {Kind::internalError, std::move(e)}; }
};
Foundation::NSError toNSError(const ServerError& error);

// A body decoder could not read a chunk.
struct RequestBodyDecoderError {
    enum class Kind { failedReadingBuffer };
    Kind kind = Kind::failedReadingBuffer;
    bool operator==(const RequestBodyDecoderError&) const = default;
};
Foundation::NSError toNSError(const RequestBodyDecoderError& error);

} // namespace HTTPServer
