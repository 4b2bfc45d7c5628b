#pragma once
// How a client reads one answer: Beast's response parser with our limits, behind a read buffer
// with a maximum. The exchange reads through it; the fuzz target of the wire models feeds it
// answers (chunked ones among them) from memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/beast/http/parser.hpp>

namespace SonavelConnect::detail {

// Limits on what a peer may send back. The body's limit is each request's own
// (ClientRequest::responseBodyLimit); this is the largest any request may set.
inline constexpr std::size_t maxResponseHeaderSize = 64 * 1024;
// ClientRequest::largeResponseBodyLimit (checked where both are seen; this header stands alone
// for the fuzz target).
inline constexpr std::size_t maxResponseBodySize = 256 * 1024 * 1024;
// The read buffer holds a head, or a line of chunked framing, or the body bytes of one read;
// body bytes move on into the body at once. The parser's header limit covers the start line
// and the fields only: chunk-size lines, their extensions and trailers are bounded here.
inline constexpr std::size_t maxResponseBufferSize = maxResponseHeaderSize + 64 * 1024;

// A body kept as its bytes arrive. Beast's vector_body reserves the length a head announces
// before any of it comes; a peer's announced length is no reason to allocate.
struct ArrivingBody {
    using value_type = std::vector<std::uint8_t>;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            const auto n = boost::asio::buffer_size(buffers);
            const auto old = body_.size();
            // Growth is geometric: at most twice what has arrived.
            body_.resize(old + n);
            ec = {};
            return boost::asio::buffer_copy(boost::asio::buffer(body_.data() + old, n), buffers);
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

struct ResponseReader {
    // A body over `bodyLimit` fails with http::error::body_limit: at once when the head announces
    // a longer length, else as soon as the bytes received pass it. Nothing past it is buffered.
    explicit ResponseReader(std::size_t bodyLimit = maxResponseBodySize)
        : bodyLimit(std::min(bodyLimit, maxResponseBodySize)) {
        parser.header_limit(static_cast<std::uint32_t>(maxResponseHeaderSize));
        parser.body_limit(static_cast<std::uint64_t>(this->bodyLimit));
    }
    std::size_t bodyLimit;
    // Reading past the maximum fails with http::error::buffer_overflow.
    boost::beast::flat_buffer buffer{maxResponseBufferSize};
    boost::beast::http::response_parser<ArrivingBody> parser;
};

} // namespace SonavelConnect::detail
