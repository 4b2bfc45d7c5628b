#pragma once
// What a route handler answers with, and its encoding as an HTTP/1.1 response head.
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/JSON.hpp"

namespace HTTPServer {

// A region of an open file: [offset, end). Owns the descriptor.
class FileRegion {
public:
    FileRegion(int fd, std::uint64_t offset, std::uint64_t end);
    ~FileRegion();
    FileRegion(const FileRegion&) = delete;
    FileRegion& operator=(const FileRegion&) = delete;
    int fd() const { return fd_; }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t end() const { return end_; }
    std::uint64_t length() const { return end_ - offset_; }

private:
    int fd_;
    std::uint64_t offset_, end_;
};

class ResponseBody {
public:
    using Contents = std::variant<Foundation::Data, std::shared_ptr<const FileRegion>>;

    explicit ResponseBody(Foundation::Data data) : contents_(std::move(data)) {}
    explicit ResponseBody(std::shared_ptr<const FileRegion> region) : contents_(std::move(region)) {}
    // None when the text is not representable: "utf-8" keeps it as is (invalid UTF-8 refused),
    // "ascii" refuses bytes above 0x7F.
    enum class StringEncoding { utf8, ascii };
    static std::optional<ResponseBody> fromString(std::string_view text,
                                                  StringEncoding encoding = StringEncoding::utf8);

    const Contents& contents() const { return contents_; }
    std::uint64_t count() const;
    // For bytes: the text with invalid UTF-8 replaced by U+FFFD. For a file: none.
    std::optional<std::string> string() const;
    std::optional<Foundation::Data> data() const;

private:
    Contents contents_;
};

// A status with its reason phrase. A code without a phrase goes out with the standard phrase of
// the code, or with none for a code that has no standard phrase; a given phrase is always kept.
struct HTTPResponseStatus {
    unsigned code = 200;
    std::string reasonPhrase;

    explicit HTTPResponseStatus(unsigned code, std::string reasonPhrase = {})
        : code(code), reasonPhrase(std::move(reasonPhrase)) {}
    bool operator==(const HTTPResponseStatus&) const = default;
};

// The result of a value producer: a plain value, or a std::expected whose error fails the answer.
template <class R>
struct ProducedValue {
    using Value = R;
    static constexpr bool canFail = false;
};
template <class V, class E>
struct ProducedValue<std::expected<V, E>> {
    using Value = V;
    static constexpr bool canFail = true;
};

struct HTTPServerResponse {
    unsigned status = 200;
    std::string reason; // empty: the standard phrase of the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<ResponseBody> body;

    HTTPServerResponse() = default;
    HTTPServerResponse(unsigned status, std::vector<std::pair<std::string, std::string>> headers = {},
                       std::optional<ResponseBody> body = std::nullopt)
        : status(status), headers(std::move(headers)), body(std::move(body)) {}
    HTTPServerResponse(HTTPResponseStatus status, std::vector<std::pair<std::string, std::string>> headers = {},
                       std::optional<ResponseBody> body = std::nullopt)
        : status(status.code), reason(std::move(status.reasonPhrase)), headers(std::move(headers)),
          body(std::move(body)) {}

    HTTPResponseStatus responseStatus() const { return HTTPResponseStatus(status, reason); }

    // A JSON response: "Content-Type: application/json" and the encoded value as the body.
    template <class T>
    requires(!std::invocable<const T&>) static std::expected<HTTPServerResponse, Foundation::Error> json(
        HTTPResponseStatus status, const T& value, const Foundation::JSONEncoder& encoder = {}) {
        auto bytes = encoder.encode(value);
        if (!bytes) return std::unexpected(Foundation::Error(bytes.error()));
        return HTTPServerResponse(std::move(status), {{"Content-Type", "application/json"}},
                                  ResponseBody(std::move(*bytes)));
    }
    template <class T>
    requires(!std::invocable<const T&>) static std::expected<HTTPServerResponse, Foundation::Error> json(
        unsigned status, const T& value, const Foundation::JSONEncoder& encoder = {}) {
        return json(HTTPResponseStatus(status), value, encoder);
    }

    // The same, with the value made by makeValue, called once. makeValue gives the value, or a
    // std::expected whose error is passed on unchanged (nothing is encoded then).
    template <std::invocable F>
    static std::expected<HTTPServerResponse, Foundation::Error> json(HTTPResponseStatus status, F&& makeValue,
                                                                     const Foundation::JSONEncoder& encoder = {}) {
        using Produced = ProducedValue<std::decay_t<std::invoke_result_t<F>>>;
        if constexpr (Produced::canFail) {
            auto value = std::invoke(std::forward<F>(makeValue));
            if (!value) return std::unexpected(Foundation::Error(std::move(value.error())));
            return json(std::move(status), *value, encoder);
        } else {
            return json(std::move(status), std::invoke(std::forward<F>(makeValue)), encoder);
        }
    }
    template <std::invocable F>
    static std::expected<HTTPServerResponse, Foundation::Error> json(unsigned status, F&& makeValue,
                                                                     const Foundation::JSONEncoder& encoder = {}) {
        return json(HTTPResponseStatus(status), std::forward<F>(makeValue), encoder);
    }
};

// The status line and header block: the response's own headers in order (any "Content-Length" or
// "Transfer-Encoding" of theirs dropped), then "Content-Length" with the body's length. Fails when a
// header name is not a token or a value holds CR, LF or NUL.
std::expected<std::string, Foundation::Error> encodeResponseHead(const HTTPServerResponse& response);

// The standard reason phrase of a status code ("OK", "Not Found"...); empty for a code without one.
std::string reasonPhrase(unsigned status);

} // namespace HTTPServer
