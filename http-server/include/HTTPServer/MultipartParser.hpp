#pragma once
// A streaming multipart/form-data parser (RFC 7578 / RFC 2046 syntax): fed bytes in pieces of any
// size, it reports header lines, body bytes and part ends. Never buffers more than one header block
// or one delimiter's length.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Foundation/Error.hpp"

namespace HTTPServer {

struct MultipartError {
    enum class Kind { invalidBoundary, malformedBoundaryLine, malformedHeader, truncatedBody };
    Kind kind;
    std::string message;
    bool operator==(const MultipartError&) const = default;
};
Foundation::NSError toNSError(const MultipartError& error);

class MultipartParser {
public:
    struct Limits {
        std::size_t maxParts = 1000;
        std::size_t maxHeaderBytesPerPart = 16 * 1024;
    };
    using Result = std::expected<void, Foundation::Error>;
    struct Callbacks {
        std::function<Result(std::string_view name, std::string_view value)> onHeader;
        std::function<Result(std::span<const std::uint8_t> bytes)> onBody;
        std::function<Result()> onPartEnd;
    };

    // An empty boundary, one over 200 bytes, or one holding CR or LF is refused at the first feed.
    MultipartParser(std::string boundary, Callbacks callbacks, Limits limits);
    MultipartParser(std::string boundary, Callbacks callbacks)
        : MultipartParser(std::move(boundary), std::move(callbacks), Limits{}) {}

    // Feeds the next bytes. After a failure every call fails with the same error.
    Result feed(std::span<const std::uint8_t> bytes);
    // True once the closing delimiter has been read.
    bool isComplete() const { return state_ == State::epilogue; }

private:
    enum class State { start, preamble, afterBoundary, headers, body, epilogue, failed };
    // Works through data; returns how many bytes were consumed.
    std::expected<std::size_t, Foundation::Error> process(std::string_view data);
    Result fail(Foundation::Error e);

    std::string dashBoundary_; // "--" boundary
    std::string delimiter_;    // CRLF "--" boundary
    Callbacks callbacks_;
    Limits limits_;
    State state_ = State::start;
    std::string pending_;
    std::size_t parts_ = 0;
    std::size_t headerBytes_ = 0;
    std::optional<Foundation::Error> error_;
};

} // namespace HTTPServer
