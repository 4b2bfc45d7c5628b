#pragma once
// One request of the device protocol: a URL request with an in-memory body, a file upload, or
// a streamed body. The URL request's time-out is the connection's all-idle time-out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <set>
#include <string>
#include <variant>

#include "Foundation/URL.hpp"
#include "Foundation/UUID.hpp"
#include "Foundation/NSError.hpp"
#include "SonavelConnect/BoundStream.hpp"
#include "SonavelConnect/URLRequest.hpp"
#include "SonavelConnectModels/TokenScope.hpp"

namespace SonavelConnect {

class ClientRequest {
public:
    enum class Kind { standard, uploadFile, stream };

    // How large an answer's body may be. A phone's answers (info, token, exists, status) are a
    // few kilobytes: every request accepts 1 MiB unless it says otherwise. Only the desktop
    // player's library answers (lookups and begun sync sessions, which list whole selections)
    // may be large.
    static constexpr std::size_t defaultResponseBodyLimit = 1024 * 1024;
    static constexpr std::size_t largeResponseBodyLimit = 256 * 1024 * 1024;

    static ClientRequest standard(URLRequest request) { return ClientRequest(std::move(request)); }
    static ClientRequest uploadFile(URLRequest request, Foundation::URL file) {
        ClientRequest r(std::move(request));
        r.kind_ = Kind::uploadFile;
        r.file_ = std::move(file);
        return r;
    }
    static ClientRequest stream(URLRequest request, std::shared_ptr<BoundStream> stream) {
        ClientRequest r(std::move(request));
        r.kind_ = Kind::stream;
        r.stream_ = std::move(stream);
        return r;
    }

    // GET "/v0/info", 5 s.
    static ClientRequest info();
    // POST "/v0/token" with the JSON of a TokenRequest, "Content-Type: application/json", 1800 s.
    static ClientRequest token(const std::string& deviceName, const std::set<SonavelConnectModels::TokenScope>& scopes);
    // GET "/v0/library?songs=..&albums=..&playlists=..&collections=..", bearer token, 60 s.
    static ClientRequest libraryLookup(const std::set<std::string>& songs, const std::set<std::string>& albums,
                                       const std::set<std::string>& playlists, const std::set<std::string>& collections,
                                       const std::string& authToken);
    // The desktop player's sync-session calls, bearer token, 60 s, no "Content-Type".
    static ClientRequest syncSessions(const std::string& authToken);
    static ClientRequest beginSyncSession(const Foundation::UUID& sessionId, const std::string& authToken);
    static ClientRequest completeSyncSession(const Foundation::UUID& sessionId, bool isUserCancelled,
                                             const std::string& authToken);

    Kind kind() const { return kind_; }
    const URLRequest& request() const { return request_; }
    URLRequest& request() { return request_; }
    // The file of an uploadFile request.
    const Foundation::URL& file() const { return file_; }
    // The body of a stream request, shared with whoever feeds it.
    const std::shared_ptr<BoundStream>& boundStream() const { return stream_; }

    // The all-idle time-out in whole seconds: truncated, negative and NaN as 0.
    std::int64_t idleTimeoutSeconds() const;

    // The largest answer body the request takes; a larger one fails the request with
    // connectionError(ResponseTooLargeError) before its bytes are read.
    std::size_t responseBodyLimit() const { return responseBodyLimit_; }
    void setResponseBodyLimit(std::size_t bytes) { responseBodyLimit_ = bytes; }

private:
    explicit ClientRequest(URLRequest r) : request_(std::move(r)) {}
    Kind kind_ = Kind::standard;
    URLRequest request_;
    Foundation::URL file_;
    std::shared_ptr<BoundStream> stream_;
    std::size_t responseBodyLimit_ = defaultResponseBodyLimit;
};

// The "Authorization" value for a bearer token.
std::string bearerHeaderValue(const std::string& token);
// True when the text is made of token characters only (base64url and dots) and not empty. A
// bearer token that is not is never put into a header.
bool isWellFormedToken(std::string_view token);

// A header field that cannot be sent: a name that is not a token, a value with a line break
// or NUL, or a bearer token with characters outside the token alphabet.
struct InvalidHeaderError {
    std::string field;
};
Foundation::NSError toNSError(const InvalidHeaderError& error);
// Fails with the first field of the request that cannot be sent.
std::expected<void, InvalidHeaderError> validateHeaders(const URLRequest& request);

} // namespace SonavelConnect
