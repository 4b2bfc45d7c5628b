// How one answer is read: the request's body limit holds for announced lengths and for chunked
// bodies, and nothing is allocated for bytes that have not arrived.

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "ResponseReader.hpp"
#include "SonavelConnect/ClientRequest.hpp"

using SonavelConnect::ClientRequest;
using SonavelConnect::detail::ResponseReader;
namespace http = boost::beast::http;

namespace {

// Feeds bytes as they would arrive; stops at the first error.
boost::system::error_code feed(ResponseReader& reader, std::string_view bytes) {
    boost::system::error_code ec;
    while (!bytes.empty()) {
        const auto n = reader.parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        // need_more means the parser took everything it was given and wants more bytes, so a
        // partly fed answer counts as success.
        if (ec == http::error::need_more) return {};
        if (ec) return ec;
        // If there is no progress and no error, the loop stops instead of spinning forever.
        if (n == 0) break;
        bytes.remove_prefix(n);
    }
    return ec;
}

// Writes the body as chunks of 4096 bytes, each with a hex size line. For example, a size of 10000
// becomes chunks of 1000, 1000 and 710 in hex, that is 4096 + 4096 + 1808, followed by the
// zero-length last chunk.
std::string chunked(std::size_t size) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(4096, 'x');
    for (std::size_t sent = 0; sent < size; sent += piece.size()) {
        const auto n = std::min(piece.size(), size - sent);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        out += line + piece.substr(0, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

} // namespace

TEST(ResponseReader, KeepsWhatArrivedNotWhatWasAnnounced) {
    ResponseReader reader(ClientRequest::largeResponseBodyLimit);
    // The head announces 200000000 bytes, but only 10 bytes of body follow.
    const auto ec = feed(reader, "HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\n\r\n0123456789");
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(reader.parser.is_done());
    EXPECT_EQ(reader.parser.get().body().size(), 10u);
    // A capacity under 4096 shows that no space was reserved for the announced length.
    EXPECT_LT(reader.parser.get().body().capacity(), 4096u);
}

TEST(ResponseReader, TheRequestsLimitHolds) {
    constexpr auto limit = ClientRequest::defaultResponseBodyLimit;
    struct Case {
        const char* name;
        std::string answer;
        bool fits;
    };
    const Case cases[] = {
        {"announced, at the limit",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n" + std::string(limit, 'x'), true},
        {"announced, one past the limit",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n", false},
        {"chunked, at the limit", chunked(limit), true},
        {"chunked, one past the limit", chunked(limit + 1), false},
    };
    for (const auto& c : cases) {
        ResponseReader reader(limit);
        const auto ec = feed(reader, c.answer);
        if (c.fits) {
            EXPECT_FALSE(ec) << c.name << ": " << ec.message();
            EXPECT_TRUE(reader.parser.is_done()) << c.name;
            EXPECT_EQ(reader.parser.get().body().size(), limit) << c.name;
        } else {
            EXPECT_EQ(ec, http::error::body_limit) << c.name << ": " << ec.message();
            // Even when the limit is exceeded, the buffered body never grows beyond the limit.
            EXPECT_LE(reader.parser.get().body().size(), limit) << c.name;
        }
    }
}
