#pragma once
// A playlist as sent to the phone after its songs: identifiers only.

#include <string>
#include <string_view>
#include <vector>

#include "Foundation/JSON.hpp"

namespace SonavelConnectModels {

struct Playlist_V0 {
    std::string identifier;            // "identifier"
    std::string title;                 // "title"
    std::vector<std::string> songIds;  // "songs", in playlist order, repeats kept

    static constexpr std::string_view containerType = "playlist_container";
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONCoding<SonavelConnectModels::Playlist_V0> {
    static void encode(JSONEncodingNode& n, const SonavelConnectModels::Playlist_V0& v);
    static SonavelConnectModels::Playlist_V0 decode(const JSONDecodingNode& n);
};
