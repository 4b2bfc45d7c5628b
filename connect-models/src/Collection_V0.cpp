/*
 * Encodes and decodes a collection as a JSON object with identifier, title and albumIds, all
 * required on decode; the keys are camel case, and albumIds keeps its list order.
 */
#include "SonavelConnectModels/Collection_V0.hpp"

using namespace SonavelConnectModels;
using Foundation::JSONDecodingNode;
using Foundation::JSONEncodingNode;

void Foundation::JSONCoding<Collection_V0>::encode(JSONEncodingNode& n, const Collection_V0& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    n.encode("title", v.title);
    n.encode("albumIds", v.albumIds);
}

Collection_V0 Foundation::JSONCoding<Collection_V0>::decode(const JSONDecodingNode& n) {
    Collection_V0 v;
    v.identifier = n.decode<std::string>("identifier");
    v.title = n.decode<std::string>("title");
    v.albumIds = n.decode<std::vector<std::string>>("albumIds");
    return v;
}
