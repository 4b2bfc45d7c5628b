#pragma once
// A playlist as sent to the phone after its songs: identifiers only.

#include <string>
#include <string_view>
#include <vector>

#include "Foundation/JSON.hpp"

namespace SonavelConnectModels {

struct Playlist_V0 {
    std::string identifier;
    std::string title;
    std::vector<std::string> songIds; // in playlist order, repeats kept

    static constexpr std::string_view containerType = "playlist_container";
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONRecord<SonavelConnectModels::Playlist_V0> {
    using T = SonavelConnectModels::Playlist_V0;
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier),
        field("title", &T::title),
        field("songs", &T::songIds),
    };
};
