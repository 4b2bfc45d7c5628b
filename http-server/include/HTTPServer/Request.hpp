#pragma once
// One HTTP request as a route handler sees it. The body is not part of the object: a handler asks
// for it (raw, JSON or multipart), which makes the connection read it; the call blocks the
// handler's thread until the end of the request (so on a network thread only once the request
// has ended, as for a handler that never blocks).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/URL.hpp"
#include "Foundation/UUID.hpp"
#include "HTTPServer/BodyDecoders.hpp"
#include "HTTPServer/HTTPHeaders.hpp"
#include "HTTPServer/MultipartDecoder.hpp"
#include "HTTPServer/Router.hpp"

namespace HTTPServer {

struct RequestLimits {
    std::size_t maxInMemoryBodyBytes = 16 * 1024 * 1024;
    // Body bytes received but not yet decoded; past this the connection stops reading until the
    // decoder has caught up.
    std::size_t maxQueuedBodyBytes = 1024 * 1024;
    MultipartLimits multipart;
    std::filesystem::path temporaryDirectory = defaultTemporaryDirectory();
};

// Why a multipart body read was refused.
struct ReadBodyError {
    enum class Kind { missingContentType, invalidContentType };
    Kind kind;
    bool operator==(const ReadBodyError&) const = default;
};
Foundation::NSError toNSError(const ReadBodyError& error);

// The connection went away (or the server stopped) before the body was complete.
struct RequestDecoderError {
    enum class Kind { closingChannelWithoutReadingBody, bodyAlreadyRead, connectionClosedDuringBody };
    Kind kind;
    bool operator==(const RequestDecoderError&) const = default;
};
Foundation::NSError toNSError(const RequestDecoderError& error);

// The request target split as the server routes it: the path percent-decoded and split at every
// "/" (the piece before the first "/" dropped), and the query items. A target that is not a valid
// URL reference is split raw, without decoding, and has no query items.
struct ParsedTarget {
    std::vector<std::string> pathComponents;
    std::vector<Foundation::URLQueryItem> queryItems;
};
ParsedTarget parseRequestTarget(std::string_view uri);

class Request {
public:
    Request(std::string method, std::string uri, HTTPHeaders headers, RequestLimits limits = {});
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Made when first asked for: most requests never are, and a UUID costs a system call.
    const Foundation::UUID& id() const;
    const std::string& uri() const { return uri_; }
    const std::vector<std::string>& pathComponents() const { return pathComponents_; }
    const std::string& method() const { return method_; }

    HTTPHeaders headers;
    std::vector<Foundation::URLQueryItem> queryItems;
    RouteParameters params;
    std::optional<Foundation::Data> noiseAuthenticationKey;

    // The first value of a query item, if present.
    std::optional<std::string> query(std::string_view name) const;

    // The whole body (at most the in-memory limit; more fails with HTTPError maxBodySize).
    std::expected<Foundation::Data, Foundation::Error> readBodyData();
    // The body decoded as JSON; failure is ServerError::badRequest.
    template <class T>
    std::expected<T, Foundation::Error> readBodyJSON() {
        return readBody(std::make_shared<JSONDataDecoder<T>>(limits_.maxInMemoryBodyBytes));
    }
    // A multipart/form-data body; onPart sees each part as soon as it is complete. File parts
    // live in a private folder removed when the request ends: move a file out to keep it.
    std::expected<MultipartResult, Foundation::Error>
    readMultipartBody(std::function<void(const MultipartPart&)> onPart = {});

    // Any decoder: fed every chunk, finished once after the end of the request. The decoder runs
    // on the calling thread (the handler's): the connection only queues the chunks it reads.
    template <class D>
    std::expected<typename D::Output, Foundation::Error> readBody(std::shared_ptr<D> decoder) {
        if (auto started = startDecoding(decoder); !started) return std::unexpected(started.error());
        if (auto ended = decodeUntilEnd(*decoder); !ended) return std::unexpected(ended.error());
        std::lock_guard lock(mutex_);
        return decoder->finish();
    }

    // ---- connection side (not for route handlers) ----
    // Called from the handler's thread when a handler starts reading the body, and again whenever
    // the decoder has caught up after wantsMoreBody() said no.
    void setReadBodyRequestHandler(std::function<void()> handler);
    // Takes one chunk: held until a handler reads the body, then queued for its decoder. Fails
    // (and logs why) once the body has been refused.
    std::expected<void, Foundation::Error> appendBodyChunk(std::span<const std::uint8_t> chunk);
    // False while the decoder is behind by the queue limit, or once the body has failed: the
    // connection then waits for the read-body handler before it reads on.
    bool wantsMoreBody();
    void markEnded();
    void failEnded(Foundation::Error error);
    bool isReadingBody() const;
    bool isRequestEnded() const;

private:
    std::expected<void, Foundation::Error> startDecoding(std::shared_ptr<DecoderInput> decoder);
    // Feeds the queued chunks to the decoder until the end of the request, on the caller's thread.
    std::expected<void, Foundation::Error> decodeUntilEnd(DecoderInput& decoder);

    struct Uninitialised {};
    struct PendingDecode {
        std::vector<Foundation::Data> chunks;
    };
    struct Decoding {
        std::shared_ptr<DecoderInput> decoder;
    };
    struct Failed {
        Foundation::Error error;
    };

    mutable std::once_flag idMade_;
    mutable std::optional<Foundation::UUID> id_;
    std::string uri_;
    std::string method_;
    std::vector<std::string> pathComponents_;
    RequestLimits limits_;

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::variant<Uninitialised, PendingDecode, Decoding, Failed> bodyState_;
    bool isRequestEnded_ = false;
    std::optional<Foundation::Error> endError_;
    bool isReadingBody_ = false;
    std::deque<Foundation::Data> queued_; // read, not yet decoded
    std::size_t queuedBytes_ = 0;
    bool connectionWaiting_ = false; // wantsMoreBody() said no
    std::function<void()> onReadBody_;
    std::shared_ptr<TemporaryDirectory> uploads_;
};

} // namespace HTTPServer
