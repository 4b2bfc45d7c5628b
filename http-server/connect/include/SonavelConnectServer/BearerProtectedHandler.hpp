#pragma once
// Routes guarded by a bearer token: an HS256 JSON Web Token naming its scopes and expiry.
#include <expected>
#include <functional>
#include <optional>
#include <set>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "HTTPServer/Request.hpp"
#include "HTTPServer/Router.hpp"
#include "SonavelConnectModels/JWT.hpp"
#include "SonavelConnectModels/TokenScope.hpp"

namespace SonavelConnect {

using SonavelConnectModels::TokenScope;

// The HMAC key, asked afresh for every request that carries a bearer token; none (or an empty
// key) means no key is at hand. Called from handler threads, so it must be thread-safe.
using SigningKeyProvider = std::function<std::expected<std::optional<Foundation::Data>, Foundation::Error>()>;

// "JWT signing key unavailable" (domain "co.quilstream.sonavel-connect", code -3434).
Foundation::NSError signingKeyUnavailableError();

// True for a valid, unexpired token granting every required scope; false without a bearer token,
// for an expired token or a missing scope. Fails when the key is unavailable or empty, or the token
// does not parse or its signature does not match.
std::expected<bool, Foundation::Error> validateBearerToken(const std::set<TokenScope>& requiredScopes,
                                                           const HTTPServer::Request& request,
                                                           const SigningKeyProvider& signingKey);

// Runs handler only for requests that pass the check; 403 (no headers, no body) for those that do
// not; a failed check fails the route (500).
HTTPServer::RouteHandler bearerProtectedHandler(std::set<TokenScope> requiredScopes, SigningKeyProvider signingKey,
                                                HTTPServer::RouteHandler handler);

} // namespace SonavelConnect
