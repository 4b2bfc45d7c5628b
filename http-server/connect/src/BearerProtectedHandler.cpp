/*
 * Guards routes with a bearer token: validateBearerToken reads the Authorization header, asks the
 * key provider for the HMAC key, parses and verifies the token, then checks its expiry and scopes.
 * bearerProtectedHandler wraps a route so that this check runs before the inner handler. A check
 * that cannot be made is an error, while a check that is made and fails is false, which becomes a
 * bare 403.
 */
#include "SonavelConnectServer/BearerProtectedHandler.hpp"

#include <algorithm>

#include "Foundation/Date.hpp"

namespace SonavelConnect {

Foundation::NSError signingKeyUnavailableError() {
    return Foundation::NSError("co.quilstream.sonavel-connect", -3434, "JWT signing key unavailable",
                               {{Foundation::NSLocalizedDescriptionKey, "JWT signing key unavailable"}});
}

std::expected<bool, Foundation::Error> validateBearerToken(const std::set<TokenScope>& requiredScopes,
                                                           const HTTPServer::Request& request,
                                                           const SigningKeyProvider& signingKey) {
    const auto bearer = request.headers.bearerAuthorization();
    // Returning here, before the provider is called, is why requests without a bearer token never
    // ask for the key.
    if (!bearer) return false;
    // A null provider counts as a provider that has no key, so it ends in the unavailable-key
    // error below.
    auto key =
        signingKey ? signingKey() : std::expected<std::optional<Foundation::Data>, Foundation::Error>(std::nullopt);
    if (!key) return std::unexpected(key.error());
    // An empty key would let anyone sign tokens: treated as no key at all.
    if (!*key || (*key)->empty()) return std::unexpected(Foundation::Error(signingKeyUnavailableError()));
    auto claims = SonavelConnectModels::parseJWT<SonavelConnectModels::JWTClaims>(
        bearer->token, SonavelConnectModels::JWTParseOptions::verifySignature(**key));
    if (!claims) return std::unexpected(claims.error());
    // Expiry must be strictly later than now, so expiry 1000 at now 1000.4 is refused.
    if (!(static_cast<double>(claims->expiry) > Foundation::Date::now().timeIntervalSince1970())) return false;
    // Every required scope must appear among the token's scopes, so an empty required set passes
    // any valid token. For example, required {transfer} against a token with {transfer, sync}
    // gives true.
    return std::ranges::includes(claims->scopes, requiredScopes);
}

HTTPServer::RouteHandler bearerProtectedHandler(std::set<TokenScope> requiredScopes, SigningKeyProvider signingKey,
                                                HTTPServer::RouteHandler handler) {
    return [requiredScopes = std::move(requiredScopes), signingKey = std::move(signingKey),
            handler = std::move(handler)](const std::shared_ptr<HTTPServer::Request>& request)
               -> std::expected<HTTPServer::HTTPServerResponse, Foundation::Error> {
        auto valid = validateBearerToken(requiredScopes, *request, signingKey);
        // A failed check reaches the route unchanged, and the route fails with it.
        if (!valid) return std::unexpected(valid.error());
        if (!*valid) return HTTPServer::HTTPServerResponse(403);
        return handler(request);
    };
}

} // namespace SonavelConnect
