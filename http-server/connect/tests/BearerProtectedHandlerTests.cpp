/*
 * Checks bearerProtectedHandler over a table of Authorization headers. Answers of 403 and 200 are
 * told apart from failures, and failures are identified by their error domain and code. The tests
 * also cover how a missing, empty or failing signing key is handled, and show that an error from
 * the inner handler passes through unchanged.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "Foundation/Date.hpp"
#include "HTTPServer/HTTPServer.hpp"
#include "SonavelConnectServer/BearerProtectedHandler.hpp"

using namespace SonavelConnect;
using SonavelConnectModels::JWTClaims;

namespace {

// A 32-byte HMAC key that signs the tokens and that the provider normally returns.
const Foundation::Data key = Foundation::Data::fromString("0123456789abcdef0123456789abcdef");

std::string token(std::int64_t expiresIn, std::set<TokenScope> scopes, const Foundation::Data& with = key) {
    JWTClaims claims;
    // Expiry is now truncated to whole seconds plus expiresIn. With expiresIn 0 it therefore lies
    // at or before the current instant.
    claims.expiry = static_cast<std::int64_t>(Foundation::Date::now().timeIntervalSince1970()) + expiresIn;
    claims.scopes = std::move(scopes);
    return *SonavelConnectModels::encodeJWT(claims, with);
}

std::shared_ptr<HTTPServer::Request> request(std::optional<std::string> authorization) {
    HTTPServer::HTTPHeaders headers;
    if (authorization) headers.add("Authorization", *authorization);
    return std::make_shared<HTTPServer::Request>("GET", "/v0/exists", headers);
}

struct Outcome {
    int status; // 0 when the handler failed
    std::string domain;
    std::int64_t code = 0;
};

} // namespace

TEST(BearerProtectedHandler, Table) {
    std::atomic<int> keyCalls{0};
    std::optional<Foundation::Data> providedKey = key;
    // Captures providedKey by reference, so reassigning it later changes what the guard receives.
    // The counter shows whether the key was asked for at all.
    SigningKeyProvider provider = [&]() -> std::expected<std::optional<Foundation::Data>, Foundation::Error> {
        ++keyCalls;
        return providedKey;
    };
    auto guarded = bearerProtectedHandler({TokenScope::transfer}, provider,
                                          [](const auto&) { return HTTPServer::HTTPServerResponse(200); });
    // Turns each answer into an Outcome. Successful answers must carry no headers and no body, and
    // failures become status 0 with the error's domain and code.
    auto outcome = [&](std::optional<std::string> authorization) {
        auto r = guarded(request(std::move(authorization)));
        if (r) {
            EXPECT_TRUE(r->headers.empty());
            EXPECT_FALSE(r->body);
            return Outcome{static_cast<int>(r->status), "", 0};
        }
        const auto ns = r.error().nsError();
        return Outcome{0, ns.domain, ns.code};
    };
    const auto basic = "Basic " + Foundation::Data::fromString("u:p").base64EncodedString();
    const auto good = token(3600, {TokenScope::transfer, TokenScope::sync});

    EXPECT_EQ(outcome(std::nullopt).status, 403);
    EXPECT_EQ(outcome(basic).status, 403);
    EXPECT_EQ(keyCalls.load(), 0); // no bearer token: the key is never asked for
    EXPECT_EQ(outcome("Bearer " + good).status, 200);
    // An expiry equal to the truncated current second is not strictly after now, so the token is
    // refused with 403 rather than an error.
    EXPECT_EQ(outcome("Bearer " + token(0, {TokenScope::transfer})).status, 403);   // expires this second
    EXPECT_EQ(outcome("Bearer " + token(-10, {TokenScope::transfer})).status, 403); // expired
    EXPECT_EQ(outcome("Bearer " + token(3600, {TokenScope::sync})).status, 403);    // wrong scope
    EXPECT_EQ(outcome("Bearer " + token(3600, {})).status, 403);
    const auto forged =
        token(3600, {TokenScope::transfer}, Foundation::Data::fromString("another key of thirty-two bytes!"));
    // A signature made with another key is a parse failure, so it fails the route instead of
    // giving 403. The malformed tokens on the next two lines fail the same way.
    EXPECT_EQ(outcome("Bearer " + forged).status, 0); // bad signature: a failure
    EXPECT_EQ(outcome("Bearer ").status, 0);          // not three parts
    EXPECT_EQ(outcome("Bearer a.b").status, 0);

    // A provider that returns no key, and then one that returns an empty key, both give the
    // unavailable-key error (-3434).
    providedKey = std::nullopt;
    auto none = outcome("Bearer " + good);
    EXPECT_EQ(none.domain, "co.quilstream.sonavel-connect");
    EXPECT_EQ(none.code, -3434);
    providedKey = Foundation::Data{};
    auto empty = outcome("Bearer " + good); // an empty key is no key
    EXPECT_EQ(empty.code, -3434);
    EXPECT_EQ(signingKeyUnavailableError().localizedDescription(), "JWT signing key unavailable");

    // Even with no required scopes, a provider error is passed through as is, with the provider's
    // own domain.
    SigningKeyProvider failing = []() -> std::expected<std::optional<Foundation::Data>, Foundation::Error> {
        return std::unexpected(Foundation::Error(Foundation::NSError("keys", 7)));
    };
    auto r = bearerProtectedHandler({}, failing, [](const auto&) { return HTTPServer::HTTPServerResponse(200); })(
        request("Bearer " + good));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().nsError().domain, "keys");
}

TEST(BearerProtectedHandler, NoScopesAndInnerAnswersPassThrough) {
    SigningKeyProvider provider = []() -> std::expected<std::optional<Foundation::Data>, Foundation::Error> {
        return key;
    };
    // No scopes are required, so any valid token reaches the inner handler, whose badRequest
    // failure is mapped to 400 by responseForError.
    auto guarded = bearerProtectedHandler(
        {}, provider, [](const auto&) -> std::expected<HTTPServer::HTTPServerResponse, Foundation::Error> {
            return std::unexpected(
                Foundation::Error(HTTPServer::ServerError::badRequest(Foundation::Error(Foundation::NSError("x", 1)))));
        });
    auto r = guarded(request("Bearer " + token(60, {TokenScope::libraryRead})));
    ASSERT_FALSE(r);
    EXPECT_EQ(HTTPServer::responseForError(r.error()).status, 400u);
}
