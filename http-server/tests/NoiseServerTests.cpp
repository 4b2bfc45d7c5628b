/*
 * Exercises an HTTP server built from a static key pair, so it speaks Noise instead of plain HTTP.
 * Each test starts the server on a loopback address with port 0 and reads the assigned port from
 * the first local endpoint. The test client helpers then send raw HTTP/1.1 text over a Noise
 * session and return the decrypted response together with the server's static key. Further cases
 * check that a connection is closed when it stays idle before the handshake, and when a peer key
 * policy rejects the client.
 */
#include <gtest/gtest.h>

#include "HTTPServer/HTTPServer.hpp"
#include "TestSupport/Loopback.hpp"
#include "TestSupport/NoiseClient.hpp"
#include "TestSupport/Process.hpp"

using namespace HTTPServer;
using namespace TestSupport;

TEST(NoiseServer, AnswersANoiseClientAndSeesItsKey) {
    const auto serverKey = newKeyPair();
    const auto clientKey = newKeyPair();
    Foundation::Data seen;
    // The server gets a clone, so serverKey stays available for comparing its public key with the
    // one the client saw.
    HTTPServer::HTTPServer server(serverKey.clone());
    server.get("/v0/info", [&](const std::shared_ptr<Request>& r) {
        // An absent key becomes empty Data, so the comparison with the client's public key would
        // fail rather than pass by accident.
        seen = r->noiseAuthenticationKey.value_or(Foundation::Data{});
        return HTTPServerResponse(200, {}, ResponseBody(Foundation::Data::fromString("hello")));
    });
    server.post("/echo", [](const std::shared_ptr<Request>& r) -> std::expected<HTTPServerResponse, Foundation::Error> {
        auto body = r->readBodyData();
        if (!body) return std::unexpected(body.error());
        return HTTPServerResponse(200, {}, ResponseBody(std::move(*body)));
    });
    // Port 0 lets the operating system choose a free port; the chosen port is read back just
    // below.
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const auto port = server.localEndpoints().at(0).port;

    auto r = noiseRoundTrip(port, clientKey, "GET /v0/info HTTP/1.1\r\nHost: phone\r\n\r\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->response, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(r->serverStaticKey, serverKey.publicKey);
    EXPECT_EQ(seen, clientKey.publicKey);

    // A body larger than one Noise frame.
    std::string big(200000, 'x');
    // Letters cycle a to z, so a dropped, repeated or reordered frame changes the echoed bytes and
    // not just their count.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    r = noiseRoundTrip(port, clientKey,
                       "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(bodyOf(r->response), big);

    r = noiseRoundTrip(port, clientKey, "GET /missing HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(statusLine(r->response), "HTTP/1.1 404 Not Found");

    // Plain HTTP to a Noise server is no handshake: closed without an answer.
    EXPECT_EQ(roundTrip(port, "GET /v0/info HTTP/1.1\r\n\r\n", true).value_or("<timeout>").find("200 OK"),
              std::string::npos);
}

TEST(NoiseServer, IdleBeforeTheHandshakeIsClosed) {
    const auto serverKey = newKeyPair();
    // The 300 ms idle limit is short enough that the single byte sent below is followed by the
    // server closing the connection.
    HTTPServer::HTTPServer server(serverKey.clone(), std::chrono::milliseconds(300));
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const int fd = connectLoopback(server.localEndpoints().at(0).port, 30);
    ASSERT_GE(fd, 0);
    sendAll(fd, std::string("\x00", 1)); // the start of a frame, then silence
    // An empty read means the server closed the socket without writing anything.
    EXPECT_EQ(readToEnd(fd), "");
    ::close(fd);
}

TEST(NoiseServer, PeerKeyPolicyRefuses) {
    const auto serverKey = newKeyPair();
    ServerOptions options;
    // Refusing every key means the round trip either fails or yields an empty response; both
    // outcomes are accepted.
    options.peerKeyPolicy = [](const Foundation::Data&) { return false; };
    HTTPServer::HTTPServer server(serverKey.clone(), std::chrono::seconds(60), options);
    server.get("/", [](const auto&) { return HTTPServerResponse(200); });
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    auto r = noiseRoundTrip(server.localEndpoints().at(0).port, newKeyPair(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(!r || r->response.empty());
}
