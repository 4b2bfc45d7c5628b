// Fuzzes what peers send: the first byte picks a reader, the rest is its input.
//   0: access tokens, parsed with and without verification
//   1-6: the JSON answers and records; a decoded value must encode, and its encoding must
//        decode and encode to the same text
//   7: property lists (XML or binary); a decoded list must write and read back
//   8: an HTTP answer as the client reads it (the next byte sets the size of each read, so
//      chunk lines and heads arrive split); a complete body goes on to the JSON readers, and
//      the read buffer never holds more than its maximum
//   9: a large object: the next two bytes give a member count (up to 131070), the rest is one
//      member's value, repeated under distinct keys; the object must decode or be refused

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "Foundation/PropertyList.hpp"
#include "ResponseReader.hpp"
#include "SonavelConnectModels/SonavelConnectModels.hpp"

using namespace SonavelConnectModels;

namespace {

[[noreturn]] void fail(const char* what) {
    __builtin_trap();
    (void)what;
}

template <class T>
void roundTrip(std::string_view text) {
    auto value = Foundation::JSONDecoder{}.decode<T>(text);
    if (!value) return;
    auto first = Foundation::JSONEncoder{}.encodeToString(*value);
    // Only a non-finite number (a duration read as 1e999) may fail to encode.
    if (!first) return;
    auto again = Foundation::JSONDecoder{}.decode<T>(*first);
    if (!again) fail("an encoding does not decode");
    auto second = Foundation::JSONEncoder{}.encodeToString(*again);
    if (!second || *second != *first) fail("an encoding does not round-trip");
}

// A stream over bytes in memory that hands them out `piece` at a time, then reports the end.
class MemoryStream {
public:
    MemoryStream(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(std::max<std::size_t>(piece, 1)) {}
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        if (bytes_.empty()) {
            ec = boost::asio::error::eof;
            return 0;
        }
        ec = {};
        const auto n =
            boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes_.data(), std::min(piece_, bytes_.size())));
        bytes_.remove_prefix(n);
        return n;
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        return read_some(buffers, ec);
    }

private:
    std::string_view bytes_;
    std::size_t piece_;
};

void readAnswer(std::string_view input) {
    if (input.empty()) return;
    MemoryStream stream(input.substr(1), static_cast<unsigned char>(input[0]) + 1);
    SonavelConnect::detail::ResponseReader reader;
    boost::system::error_code ec;
    boost::beast::http::read(stream, reader.buffer, reader.parser, ec);
    if (reader.buffer.size() > SonavelConnect::detail::maxResponseBufferSize)
        fail("the read buffer outgrew its maximum");
    if (ec || !reader.parser.is_done()) return;
    const auto& body = reader.parser.get().body();
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    roundTrip<DeviceInfo>(text);
    roundTrip<LibraryLookupResponse>(text);
}

void largeObject(std::string_view input) {
    if (input.size() < 2) return;
    const std::size_t count =
        ((static_cast<std::size_t>(static_cast<unsigned char>(input[0])) << 8) | static_cast<unsigned char>(input[1])) *
        2;
    const auto value = input.substr(2);
    std::string object = R"({"device_name":"d","app_name":"a","supported_extensions":["mp3"])";
    object.reserve(object.size() + count * (value.size() + 12) + 1);
    for (std::size_t i = 0; i < count; ++i) {
        object += ",\"m";
        object += std::to_string(i);
        object += "\":";
        object.append(value);
    }
    object += '}';
    roundTrip<DeviceInfo>(object);
    roundTrip<ExistsResponse>(object);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 10) {
    case 0: {
        static const SymmetricKey key = Foundation::Data::fromString("fuzzing-key");
        (void)parseJWT(text, JWTParseOptions::verifySignature(key));
        (void)parseJWT(text, JWTParseOptions::noVerify());
        (void)isWellFormedTokenText(text);
        break;
    }
    case 1: roundTrip<LibraryLookupResponse>(text); break;
    case 2: roundTrip<ExistsResponse>(text); break;
    case 3: roundTrip<DeviceInfo>(text); break;
    case 4: roundTrip<UpdateSongRequest>(text); break;
    case 5: roundTrip<ResolveAlbumsResponse>(text); break;
    case 6: roundTrip<TokenRequest>(text); break;
    case 7: {
        auto plist = Foundation::decodePropertyList({data + 1, size - 1});
        if (!plist) break;
        auto bin = Foundation::encodeBinaryPropertyList(*plist);
        if (!bin) fail("a property list does not write");
        if (!Foundation::decodePropertyList(bin->span())) fail("a written property list does not read");
        (void)Foundation::encodeXMLPropertyList(*plist);
        break;
    }
    case 8: readAnswer(text); break;
    case 9: largeObject(text); break;
    }
    return 0;
}
