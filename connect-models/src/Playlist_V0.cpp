/*
 * Encodes and decodes a playlist as a JSON object; the member songIds travels under the key
 * "songs", and all three keys are required on decode, so renaming either side alone breaks the
 * other.
 */
#include "SonavelConnectModels/Playlist_V0.hpp"

using namespace SonavelConnectModels;
using Foundation::JSONDecodingNode;
using Foundation::JSONEncodingNode;

void Foundation::JSONCoding<Playlist_V0>::encode(JSONEncodingNode& n, const Playlist_V0& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    n.encode("title", v.title);
    n.encode("songs", v.songIds);
}

Playlist_V0 Foundation::JSONCoding<Playlist_V0>::decode(const JSONDecodingNode& n) {
    Playlist_V0 v;
    v.identifier = n.decode<std::string>("identifier");
    v.title = n.decode<std::string>("title");
    v.songIds = n.decode<std::vector<std::string>>("songs");
    return v;
}
