/*
 * Builds the requests the client sends and checks their headers before sending. Each factory
 * starts from makeRequest, sets the method, headers and a JSON body, then wraps the result with
 * standard; the large-answer endpoints also raise the response body limit. validateHeaders rejects
 * a header name outside the token characters, a value holding CR, LF or NUL, and a bearer token
 * outside isWellFormedToken's alphabet; toNSError turns that rejection into a reportable error.
 */
#include "SonavelConnect/ClientRequest.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include "Foundation/JSON.hpp"
#include "Foundation/Text.hpp"
#include "SonavelConnect/HTTPResponseHead.hpp"
#include "SonavelConnect/SyncSession.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"

namespace SonavelConnect {

namespace {

using Foundation::equalsIgnoringASCIICase;

// The timeout becomes timeoutInterval, which idleTimeoutSeconds later reads as the connection's
// idle limit.
URLRequest makeRequest(std::string_view pathAndQuery, double timeout = 60) {
    // The paths are constants and the query is percent-encoded, so the text always parses.
    auto url = Foundation::URL::fromString(pathAndQuery);
    URLRequest r;
    r.url = url;
    r.timeoutInterval = timeout;
    return r;
}

template <class T>
void setJSONBody(URLRequest& r, const T& record) {
    // A body that cannot be encoded is left out; the request is still sent.
    if (auto body = Foundation::JSONEncoder().encode(record)) r.httpBody = std::move(*body);
}

// A std::set hands out its items sorted and without duplicates, so {"b","a"} gives "a,b", and an
// empty set gives an empty string.
std::string joined(const std::set<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ',';
        out += s;
    }
    return out;
}

} // namespace

// Header names match without regard to ASCII case. The first match gets the new value and keeps
// its place and spelling; otherwise the field is appended. The value comes first in the argument
// list.
void URLRequest::setValue(std::string v, std::string_view field) {
    for (auto& [name, value] : allHTTPHeaderFields) {
        if (equalsIgnoringASCIICase(name, field)) {
            value = std::move(v);
            return;
        }
    }
    allHTTPHeaderFields.emplace_back(std::string(field), std::move(v));
}

std::optional<std::string> URLRequest::value(std::string_view field) const {
    for (const auto& [name, value] : allHTTPHeaderFields) {
        if (equalsIgnoringASCIICase(name, field)) return value;
    }
    return std::nullopt;
}

std::optional<std::string> HTTPResponseHead::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equalsIgnoringASCIICase(n, name)) return v;
    }
    return std::nullopt;
}

std::int64_t ClientRequest::idleTimeoutSeconds() const {
    const double t = request_.timeoutInterval;
    // A NaN, zero or negative interval gives 0, which the connection code takes as no time-out at
    // all.
    if (std::isnan(t) || t <= 0) return 0;
    // Beyond what nanoseconds in 64 bits can hold there is no time-out to set.
    constexpr double maxSeconds = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1000000000);
    // Longer intervals are clamped to 9223372036 seconds, the integer part of INT64_MAX divided by
    // 10^9.
    if (t >= maxSeconds) return static_cast<std::int64_t>(maxSeconds);
    // Fractions are dropped: 2.9 seconds gives 2, and 0.5 gives 0, which means no time-out.
    return static_cast<std::int64_t>(std::trunc(t));
}

// The info probe waits only 5 seconds instead of the default 60.
ClientRequest ClientRequest::info() { return standard(makeRequest("/v0/info", 5)); }

ClientRequest ClientRequest::token(const std::string& deviceName,
                                   const std::set<SonavelConnectModels::TokenScope>& scopes) {
    auto r = makeRequest("/v0/token");
    r.setValue("application/json", "Content-Type");
    r.httpMethod = "POST";
    // The token request may stay open for up to 1800 seconds, overriding the 60 set by
    // makeRequest.
    r.timeoutInterval = 1800;
    setJSONBody(r, SonavelConnectModels::TokenRequest{deviceName, scopes});
    return standard(std::move(r));
}

ClientRequest ClientRequest::libraryLookup(const std::set<std::string>& songs, const std::set<std::string>& albums,
                                           const std::set<std::string>& playlists,
                                           const std::set<std::string>& collections, const std::string& authToken) {
    Foundation::URLComponents components;
    components.path = "/v0/library";
    // All four lists are always sent, each as one comma-joined, percent-encoded value, even when a
    // list is empty.
    components.queryItems = std::vector<Foundation::URLQueryItem>{{"songs", joined(songs)},
                                                                  {"albums", joined(albums)},
                                                                  {"playlists", joined(playlists)},
                                                                  {"collections", joined(collections)}};
    auto r = makeRequest(components.percentEncodedPathAndQuery());
    r.setValue(bearerHeaderValue(authToken), "Authorization");
    auto request = standard(std::move(r));
    request.setResponseBodyLimit(largeResponseBodyLimit);
    return request;
}

ClientRequest ClientRequest::syncSessions(const std::string& authToken) {
    auto r = makeRequest("/v0/sync-sessions");
    r.httpMethod = "GET";
    r.setValue(bearerHeaderValue(authToken), "Authorization");
    return standard(std::move(r));
}

ClientRequest ClientRequest::beginSyncSession(const Foundation::UUID& sessionId, const std::string& authToken) {
    auto r = makeRequest("/v0/begin-sync-session");
    r.httpMethod = "POST";
    r.setValue(bearerHeaderValue(authToken), "Authorization");
    setJSONBody(r, BeginSyncRequest{sessionId});
    auto request = standard(std::move(r));
    request.setResponseBodyLimit(largeResponseBodyLimit);
    return request;
}

ClientRequest ClientRequest::completeSyncSession(const Foundation::UUID& sessionId, bool isUserCancelled,
                                                 const std::string& authToken) {
    auto r = makeRequest("/v0/complete-sync-session");
    r.httpMethod = "POST";
    r.setValue(bearerHeaderValue(authToken), "Authorization");
    setJSONBody(r, CompleteSyncRequest{sessionId, isUserCancelled});
    return standard(std::move(r));
}

std::string bearerHeaderValue(const std::string& token) { return "Bearer " + token; }

// Accepts only ASCII letters, digits, '-', '_' and '.', and rejects the empty token.
bool isWellFormedToken(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::expected<void, InvalidHeaderError> validateHeaders(const URLRequest& request) {
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
        // An empty name fails, and the error then carries that empty name.
        if (name.empty()) return std::unexpected(InvalidHeaderError{name});
        for (char c : name) {
            const auto u = static_cast<unsigned char>(c);
            // RFC 9110 token characters only.
            if (u <= 0x20 || u >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
                return std::unexpected(InvalidHeaderError{name});
            }
        }
        for (char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if (u == '\r' || u == '\n' || u == 0) return std::unexpected(InvalidHeaderError{name});
        }
        // The check needs the exact prefix "Bearer ", so "Bearer " followed by nothing fails,
        // while a lowercase "bearer x" is not checked as a token.
        if (equalsIgnoringASCIICase(name, "Authorization") && value.starts_with("Bearer ") &&
            !isWellFormedToken(std::string_view(value).substr(7))) {
            return std::unexpected(InvalidHeaderError{name});
        }
    }
    return {};
}

// Uses code 0 in a fixed domain; the message names the offending field.
Foundation::NSError toNSError(const InvalidHeaderError& error) {
    return Foundation::NSError("SonavelConnect.InvalidHeaderError", 0,
                               "The request header field \"" + error.field + "\" holds characters it may not hold.");
}

} // namespace SonavelConnect
