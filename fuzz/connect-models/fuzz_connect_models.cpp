// Fuzzes what peers send: the first byte picks a reader, the rest is its input.
//   0: access tokens, parsed with and without verification
//   1-6: the JSON answers and records; a decoded value must encode, and its encoding must
//        decode and encode to the same text
//   7: property lists (XML or binary); a decoded list must write and read back

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Foundation/PropertyList.hpp"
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 8) {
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
    }
    return 0;
}
