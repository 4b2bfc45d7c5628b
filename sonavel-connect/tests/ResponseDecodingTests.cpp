/*
 * Checks how ConnectClient turns a request outcome into a decoded TokenResponse or a
 * TransferError. It covers how the status, head and body map to error kinds, the order in which
 * checkResponse looks at them, and the pool that delivers the answer. No peer is contacted: each
 * client points at a socket path that does not exist and is used only for its decoding step.
 */
#include <gtest/gtest.h>

#include "Foundation/ThreadPool.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"
#include "ConnectFixtures.hpp"

using namespace SonavelConnect;
using SonavelConnect::ConnectFixtures::response;
using SonavelConnect::ConnectFixtures::Waiter;
using SonavelConnectModels::TokenResponse;

namespace {

std::expected<TokenResponse, TransferError> decodeResult(const RequestOutcome& outcome) {
    // The client is only the owner of the decoding queue here: nothing is connected.
    static const auto client =
        std::make_shared<ConnectClient>(std::make_shared<UnixSocketTransport>("/nonexistent"), Noise::KeyPair{});
    Waiter<std::expected<TokenResponse, TransferError>> w;
    client->decodeResult<TokenResponse>(outcome, w.callback());
    return *w.wait();
}

const ResponseDecodingError* decodingError(const TransferError& e) {
    // Returns the inner ResponseDecodingError only when the error is internal and wraps one;
    // otherwise it returns null.
    return e.kind() == TransferError::Kind::internal && e.error() ? e.error()->as<ResponseDecodingError>() : nullptr;
}

} // namespace

TEST(ResponseDecoding, ResultTable) {
    auto ok = decodeResult(response(200, R"({"token":"a.b.c"})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->token, "a.b.c");

    auto bad = decodeResult(response(200, R"({"tok":1})"));
    ASSERT_FALSE(bad);
    ASSERT_TRUE(decodingError(bad.error()));
    EXPECT_EQ(decodingError(bad.error())->kind(), ResponseDecodingError::Kind::decodingFailure);

    // A 503 that has a body maps to sessionUnavailable, not to a decoding error.
    auto expired = decodeResult(response(503, "gone"));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().kind(), TransferError::Kind::sessionUnavailable);

    // Without a body, the same 503 gives missingData, so a missing body is detected before the
    // status is looked at.
    auto expiredNoBody = decodeResult(response(503, std::nullopt));
    ASSERT_FALSE(expiredNoBody);
    ASSERT_TRUE(decodingError(expiredNoBody.error()));
    EXPECT_EQ(decodingError(expiredNoBody.error())->kind(), ResponseDecodingError::Kind::missingData);

    auto unauthorised = decodeResult(response(401, "no"));
    ASSERT_TRUE(decodingError(unauthorised.error()));
    // The 401 is kept as an unsupportedStatusCode that carries the number 401.
    EXPECT_EQ(decodingError(unauthorised.error())->statusCode(), 401u);

    // 204 is not treated as success. With no body it gives missingData, and with a body it gives
    // unsupportedStatusCode.
    auto noContent = decodeResult(response(204, std::nullopt));
    EXPECT_EQ(decodingError(noContent.error())->kind(), ResponseDecodingError::Kind::missingData);
    auto noContentWithBody = decodeResult(response(204, "{}"));
    EXPECT_EQ(decodingError(noContentWithBody.error())->kind(), ResponseDecodingError::Kind::unsupportedStatusCode);

    // An empty but present body counts as data, so it fails at JSON decoding rather than as
    // missingData.
    auto emptyBody = decodeResult(response(200, ""));
    EXPECT_EQ(decodingError(emptyBody.error())->kind(), ResponseDecodingError::Kind::decodingFailure);

    RequestResponse headless;
    headless.body = Foundation::Data::fromString("{}");
    // A response with no head is incompleteResponse, even though it has a body.
    auto incomplete = decodeResult(headless);
    EXPECT_EQ(decodingError(incomplete.error())->kind(), ResponseDecodingError::Kind::incompleteResponse);

    // A failure outcome passes through unchanged as an internal error that wraps the original
    // RequestError.
    auto cancelled = decodeResult(RequestError::cancelled());
    ASSERT_EQ(cancelled.error().kind(), TransferError::Kind::internal);
    ASSERT_TRUE(cancelled.error().error()->as<RequestError>());
    EXPECT_EQ(cancelled.error().error()->as<RequestError>()->kind(), RequestError::Kind::cancelled);
}

TEST(ResponseDecoding, ChecksFailureThenHeadThenBodyThenStatus) {
    auto failure = ConnectClient::checkResponse(RequestError::handlerRemovedBeforeResponse());
    ASSERT_FALSE(failure);
    EXPECT_TRUE(failure.error().is<RequestError>());
    // The body is present and the head is complete, so it is the 500 status that makes this fail.
    auto status = ConnectClient::checkResponse(response(500, "x"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().localizedDescription(), "Response had non-200 status code (500)");
}

TEST(ResponseDecoding, RunsOnTheWorkerPoolTheClientWasGiven) {
    // Every path (decoded, undecodable, failed before decoding) answers on the given pool.
    Foundation::ThreadPool pool(1);
    const auto client = std::make_shared<ConnectClient>(std::make_shared<UnixSocketTransport>("/nonexistent"),
                                                        Noise::KeyPair{}, nullptr, &pool);
    EXPECT_EQ(&client->decodingPool(), &pool);
    // The four outcomes cover a decoded body, an undecodable body, a bad status and a failure
    // before decoding.
    const RequestOutcome outcomes[] = {response(200, R"({"token":"a.b.c"})"), response(200, "{"), response(500, "x"),
                                       RequestError::cancelled()};
    for (const auto& outcome : outcomes) {
        Waiter<bool> w;
        client->decodeResult<TokenResponse>(outcome,
                                            [&pool, reply = w.callback()](const auto&) { reply(pool.isPoolThread()); });
        EXPECT_TRUE(*w.wait());
    }
    const auto byDefault =
        std::make_shared<ConnectClient>(std::make_shared<UnixSocketTransport>("/nonexistent"), Noise::KeyPair{});
    // A client built without a pool uses the shared pool.
    EXPECT_EQ(&byDefault->decodingPool(), &Foundation::ThreadPool::shared());
}
