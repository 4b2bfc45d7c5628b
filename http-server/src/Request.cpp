/*
 * Parses a request target into path components and query items, and carries a request's body from
 * the connection to the code that reads it. The connection feeds bytes with appendBodyChunk, asks
 * wantsMoreBody for back-pressure and ends the body with markEnded or failEnded. The reader
 * installs a decoder with startDecoding and drains chunks with decodeUntilEnd. All body state is
 * guarded by mutex_, and ended_ wakes the decoding thread. bodyState_ moves from Uninitialised to
 * PendingDecode, which buffers chunks that arrive before a decoder exists, then to Decoding, or to
 * Failed. Once the state is Failed, later chunks are refused.
 */
#include "HTTPServer/Request.hpp"

#include <cctype>
#include <cstdio>

#include "HTTPServer/HTTPHeaderValue.hpp"
#include "HTTPServerLog.hpp"

namespace HTTPServer {

// The error code is the kind's numeric value; every kind other than missingContentType gets the
// second text.
Foundation::NSError toNSError(const ReadBodyError& error) {
    return Foundation::NSError("HTTPServer.Request.ReadBodyError", static_cast<int>(error.kind),
                               error.kind == ReadBodyError::Kind::missingContentType
                                   ? "The request has no content type."
                                   : "The request's content type is not multipart/form-data with a boundary.");
}

Foundation::NSError toNSError(const RequestDecoderError& error) {
    // The array is indexed by the kind's numeric value, so it has to follow the order of
    // RequestDecoderError::Kind.
    static constexpr const char* texts[] = {"The connection closed before the request body was read.",
                                            "The request body has already been read.",
                                            "The connection closed before the request body ended."};
    return Foundation::NSError("HTTPServer.HTTPServerRequestDecoder.Error", static_cast<int>(error.kind),
                               texts[static_cast<int>(error.kind)]);
}

namespace {

// Letters, digits, the URI reserved and unreserved marks, and '%'; any other byte, such as a space
// or a byte of 0x80 or more, makes the whole target unparsable.
bool isURLCharacter(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Splits on '/' and drops the text before the first slash: "/a//b" gives "a", "", "b", "/" gives
// one empty component, and "" gives none.
std::vector<std::string> splitDroppingFirst(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    bool first = true;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        if (!first) out.emplace_back(path.substr(start, i - start));
        first = false;
        start = i + 1;
    }
    return out;
}

// Empty text passes, so "host:" with no port digits is accepted.
bool isDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Host and optional port of an authority (after any user info); false when they cannot be read.
bool isValidAuthority(std::string_view authority) {
    // User info ends at the last '@'.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    // A bracketed IPv6 literal may be followed only by nothing or ":digits".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        const auto after = authority.substr(close + 1);
        return after.empty() || (after.front() == ':' && isDigits(after.substr(1)));
    }
    if (authority.find_first_of("[]") != std::string_view::npos) return false;
    const auto colon = authority.find(':');
    // The port starts after the first colon, so "a:b:1" fails.
    return colon == std::string_view::npos || isDigits(authority.substr(colon + 1));
}

// Drops a leading scheme and authority ("http://h:80", "//h") so that only the path is left;
// false when they cannot be read.
bool stripSchemeAndAuthority(std::string_view& rest) {
    std::size_t i = 0;
    // A scheme is a letter, then letters, digits, '+', '-' or '.'; without a ':' after it nothing
    // is dropped, so "abc/def" stays whole.
    if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                                   rest[i] == '-' || rest[i] == '.'))
            ++i;
        if (i < rest.size() && rest[i] == ':') rest = rest.substr(i + 1);
    }
    if (rest.starts_with("//")) {
        const auto slash = rest.find('/', 2);
        const auto authority = rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
        if (!isValidAuthority(authority)) return false;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    return true;
}

// The text of an error whose wording this library controls; any other error is named by its
// domain and code only, since its text might quote the body or a header.
std::string describeForLog(const Foundation::Error& error) {
    // A ServerError is described by the error it wraps.
    if (const auto* server = error.as<ServerError>()) return describeForLog(server->underlying);
    const auto ns = error.nsError();
    const bool ours = error.is<MultipartError>() || error.is<HTTPError>() || error.is<ReadBodyError>() ||
                      error.is<RequestDecoderError>() || error.is<RequestBodyDecoderError>() ||
                      (error.is<Foundation::NSError>() &&
                       (ns.domain == "NSPOSIXErrorDomain" || ns.domain == temporaryFileError().domain));
    std::string text = "Error Domain=" + ns.domain + " Code=" + std::to_string(ns.code);
    if (ours) text += " \"" + ns.localizedDescription() + "\"";
    return text;
}

// The line for a body chunk that is refused: the error only, never the chunk or a header.
void logRefusedChunk(const SystemLog::Logger& log, const Foundation::Error& error) { log.error(describeForLog(error)); }

} // namespace

// Example: "/a%20b/c?x=1&y" gives components "a b", "c", item x="1", and item y with no value.
// When any step fails, the components come from splitting the raw target, including any query or
// fragment, and no items are kept: "/a b?x" gives the single component "a b?x".
ParsedTarget parseRequestTarget(std::string_view uri) {
    ParsedTarget out;
    bool valid = true;
    for (unsigned char c : uri) {
        if (!isURLCharacter(c)) {
            valid = false;
            break;
        }
    }
    std::string_view rest = uri;
    std::optional<std::string_view> query;
    if (valid) {
        if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
            // A second '#' makes the target invalid, but the fragment is dropped either way.
            if (rest.substr(hash + 1).find('#') != std::string_view::npos) valid = false;
            rest = rest.substr(0, hash);
        }
        // The query starts at the first '?' left after the fragment is removed.
        if (const auto q = rest.find('?'); q != std::string_view::npos) {
            query = rest.substr(q + 1);
            rest = rest.substr(0, q);
        }
    }
    if (valid) valid = stripSchemeAndAuthority(rest);
    std::optional<std::string> path = valid ? Foundation::percentDecode(rest) : std::nullopt;
    std::vector<Foundation::URLQueryItem> items;
    // A bare "?" yields no items.
    if (path && query && !query->empty()) {
        std::size_t start = 0;
        // The loop also stops at the first decoding failure, since path is reset.
        for (std::size_t i = 0; i <= query->size() && path; ++i) {
            if (i < query->size() && (*query)[i] != '&') continue;
            const auto item = query->substr(start, i - start);
            start = i + 1;
            const auto eq = item.find('=');
            // The name ends at the first '=', so "a=b=c" has the value "b=c"; "x" has no value,
            // unlike "x=", whose value is empty.
            auto name = Foundation::percentDecode(item.substr(0, eq));
            std::optional<std::string> value;
            if (eq != std::string_view::npos) {
                value = Foundation::percentDecode(item.substr(eq + 1));
                if (!value) path.reset();
            }
            if (!name) path.reset();
            // Items keep their order and duplicates are kept.
            if (path) items.push_back({std::move(*name), std::move(value)});
        }
    }
    if (!path) {
        out.pathComponents = splitDroppingFirst(uri);
        return out;
    }
    out.pathComponents = splitDroppingFirst(*path);
    out.queryItems = std::move(items);
    return out;
}

// The target is parsed once, here; path components and query items never change afterwards.
Request::Request(std::string method, std::string uri, HTTPHeaders h, RequestLimits limits)
    : headers(std::move(h)), uri_(std::move(uri)), method_(std::move(method)), limits_(std::move(limits)) {
    auto parsed = parseRequestTarget(uri_);
    pathComponents_ = std::move(parsed.pathComponents);
    queryItems = std::move(parsed.queryItems);
}

Request::~Request() = default;

const Foundation::UUID& Request::id() const {
    // The UUID is made on the first call only; call_once makes concurrent first calls agree on the
    // same value.
    std::call_once(idMade_, [this] { id_.emplace(); });
    return *id_;
}

std::optional<std::string> Request::query(std::string_view name) const {
    for (const auto& item : queryItems) {
        // The first item with the name wins; an item without '=' answers "", and nullopt means the
        // name is absent.
        if (item.name == name) return item.value.value_or("");
    }
    return std::nullopt;
}

std::expected<Foundation::Data, Foundation::Error> Request::readBodyData() {
    return readBody(std::make_shared<DataBodyDecoder>(limits_.maxInMemoryBodyBytes));
}

std::expected<MultipartResult, Foundation::Error>
Request::readMultipartBody(std::function<void(const MultipartPart&)> onPart) {
    // Setting Failed makes later chunks be refused and makes startDecoding refuse any other
    // decoder.
    const auto refuse = [this](ReadBodyError::Kind kind) -> std::unexpected<Foundation::Error> {
        std::lock_guard lock(mutex_);
        Foundation::Error e(ReadBodyError{kind});
        bodyState_ = Failed{e};
        // Refused at once: the rest of the body is never read, so waiting for its end could last
        // until the connection's idle time-out.
        return std::unexpected(Foundation::Error(ServerError::badRequest(e)));
    };
    // Only the first Content-Type header is looked at.
    const auto contentType = headers.first(HTTPHeaders::Name::contentType());
    if (!contentType) return refuse(ReadBodyError::Kind::missingContentType);
    const auto mediaType = HTTPMediaType::parse(*contentType);
    if (!mediaType) return refuse(ReadBodyError::Kind::missingContentType);
    if (!(*mediaType == HTTPMediaType::multipartFormData())) return refuse(ReadBodyError::Kind::invalidContentType);
    const auto boundary = mediaType->parameters["boundary"];
    // A multipart/form-data type without a boundary parameter is refused as invalid.
    if (!boundary) return refuse(ReadBodyError::Kind::invalidContentType);
    auto decoder = std::make_shared<MultipartDecoder>(*boundary, limits_.multipart, limits_.temporaryDirectory);
    {
        std::lock_guard lock(mutex_);
        // One temporary directory per request, made on the first multipart read and handed to
        // every later decoder; failing to make it is an internal error and leaves bodyState_
        // unchanged.
        if (!uploads_) {
            auto dir = TemporaryDirectory::create(limits_.temporaryDirectory);
            if (!dir) return std::unexpected(Foundation::Error(ServerError::internalError(dir.error())));
            uploads_ = std::move(*dir);
        }
        decoder->useDirectory(uploads_);
    }
    decoder->onPart = std::move(onPart);
    return readBody(decoder);
}

// Only one decoder per request: any earlier decoder, failure or read refuses this one. Buffered
// chunks are decoded in order before the state becomes Decoding. onReadBody_ runs after the lock
// is released, so a callback that calls back into this request does not block on mutex_.
std::expected<void, Foundation::Error> Request::startDecoding(std::shared_ptr<DecoderInput> decoder) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        if (std::holds_alternative<Decoding>(bodyState_) || std::holds_alternative<Failed>(bodyState_) ||
            isReadingBody_) {
            return std::unexpected(Foundation::Error(ServerError::internalError(
                Foundation::Error(RequestDecoderError{RequestDecoderError::Kind::bodyAlreadyRead}))));
        }
        if (auto* pending = std::get_if<PendingDecode>(&bodyState_)) {
            for (const auto& chunk : pending->chunks) {
                // A failing buffered chunk leaves the state Failed without setting isReadingBody_.
                if (auto r = decoder->decode(chunk.span()); !r) {
                    bodyState_ = Failed{r.error()};
                    return std::unexpected(Foundation::Error(ServerError::badRequest(r.error())));
                }
            }
        }
        bodyState_ = Decoding{std::move(decoder)};
        isReadingBody_ = true;
        notify = onReadBody_;
    }
    if (notify) notify();
    return {};
}

// Waits for chunks or the end, decodes each chunk outside the lock so the connection can keep
// appending, and returns once the queue is empty after the end. A failure recorded by failEnded
// stops the loop even if chunks are still queued. A Failed state is reported as a bad request
// unless it already is a ServerError.
std::expected<void, Foundation::Error> Request::decodeUntilEnd(DecoderInput& decoder) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ended_.wait(lock, [this] { return !queued_.empty() || isRequestEnded_; });
        // After the wait, an empty queue means the request has ended.
        if (queued_.empty() || endError_) break;
        auto chunk = std::move(queued_.front());
        queued_.pop_front();
        lock.unlock();
        auto decoded = decoder.decode(chunk.span());
        lock.lock();
        // Bytes are counted until their chunk is decoded, so wantsMoreBody still sees them during
        // the decode.
        queuedBytes_ -= chunk.size();
        if (!decoded) {
            // The rest of the body is refused as it comes; the handler hears why now.
            bodyState_ = Failed{decoded.error()};
            queued_.clear();
            queuedBytes_ = 0;
            logRefusedChunk(Log::requestDecoder, decoded.error());
            break;
        }
        // Resumes the connection once the queue drops below the limit: with a limit of 1000 bytes
        // and 1200 queued, decoding a 300-byte chunk leaves 900 and calls onReadBody_.
        if (connectionWaiting_ && queuedBytes_ < limits_.maxQueuedBodyBytes) {
            connectionWaiting_ = false;
            const auto resume = onReadBody_;
            lock.unlock();
            if (resume) resume();
            lock.lock();
        }
    }
    if (const auto* failed = std::get_if<Failed>(&bodyState_)) {
        if (failed->error.is<ServerError>()) return std::unexpected(failed->error);
        return std::unexpected(Foundation::Error(ServerError::badRequest(failed->error)));
    }
    if (endError_) return std::unexpected(*endError_);
    return {};
}

void Request::setReadBodyRequestHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onReadBody_ = std::move(handler);
}

// Before a decoder exists, whole chunks are buffered in PendingDecode, even empty ones, and are
// not counted in queuedBytes_. While decoding, non-empty chunks are queued and counted. Once
// Failed, every chunk is logged as refused and returned as an error.
std::expected<void, Foundation::Error> Request::appendBodyChunk(std::span<const std::uint8_t> chunk) {
    std::optional<Foundation::Error> refused;
    {
        std::lock_guard lock(mutex_);
        if (std::holds_alternative<Uninitialised>(bodyState_)) {
            bodyState_ = PendingDecode{{Foundation::Data(chunk)}};
            return {};
        }
        if (auto* pending = std::get_if<PendingDecode>(&bodyState_)) {
            pending->chunks.emplace_back(chunk);
            return {};
        }
        if (const auto* failed = std::get_if<Failed>(&bodyState_)) {
            refused = failed->error;
        } else if (!chunk.empty()) {
            queued_.emplace_back(chunk);
            queuedBytes_ += chunk.size();
        }
    }
    if (refused) {
        logRefusedChunk(Log::request, *refused);
        logRefusedChunk(Log::requestDecoder, *refused); // and the connection stops reading
        return std::unexpected(*refused);
    }
    // Wakes decodeUntilEnd after the lock is released.
    ended_.notify_all();
    return {};
}

// At or above the limit it returns false and sets connectionWaiting_, which decodeUntilEnd clears
// when it calls onReadBody_. When Failed it returns false without setting the flag.
bool Request::wantsMoreBody() {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<Failed>(bodyState_)) return false;
    if (queuedBytes_ < limits_.maxQueuedBodyBytes) return true;
    connectionWaiting_ = true;
    return false;
}

// Only the first of markEnded and failEnded counts, so a failEnded after markEnded records no
// error.
void Request::markEnded() {
    {
        std::lock_guard lock(mutex_);
        if (isRequestEnded_) return;
        isRequestEnded_ = true;
    }
    ended_.notify_all();
}

void Request::failEnded(Foundation::Error error) {
    {
        std::lock_guard lock(mutex_);
        if (isRequestEnded_) return;
        isRequestEnded_ = true;
        endError_ = std::move(error);
    }
    ended_.notify_all();
}

bool Request::isReadingBody() const {
    std::lock_guard lock(mutex_);
    return isReadingBody_;
}

bool Request::isRequestEnded() const {
    std::lock_guard lock(mutex_);
    return isRequestEnded_;
}

} // namespace HTTPServer
