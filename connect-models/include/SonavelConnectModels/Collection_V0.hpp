#pragma once
// A collection as sent to the phone after its albums: identifiers only.

#include <string>
#include <string_view>
#include <vector>

#include "Foundation/JSON.hpp"

namespace SonavelConnectModels {

struct Collection_V0 {
    std::string identifier;             // "identifier"
    std::string title;                  // "title"
    std::vector<std::string> albumIds;  // "albumIds", in order, repeats kept

    static constexpr std::string_view containerType = "collection_container";
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONCoding<SonavelConnectModels::Collection_V0> {
    static void encode(JSONEncodingNode& n, const SonavelConnectModels::Collection_V0& v);
    static SonavelConnectModels::Collection_V0 decode(const JSONDecodingNode& n);
};
