#pragma once
// A collection as sent to the phone after its albums: identifiers only.

#include <string>
#include <string_view>
#include <vector>

#include "Foundation/JSON.hpp"

namespace SonavelConnectModels {

struct Collection_V0 {
    std::string identifier;
    std::string title;
    std::vector<std::string> albumIds; // in order, repeats kept

    static constexpr std::string_view containerType = "collection_container";
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONRecord<SonavelConnectModels::Collection_V0> {
    using T = SonavelConnectModels::Collection_V0;
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier),
        field("title", &T::title),
        field("albumIds", &T::albumIds),
    };
};
