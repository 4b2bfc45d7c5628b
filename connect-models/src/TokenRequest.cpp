/*
 * Encodes and decodes the token request and its answer under the same keys as the header's
 * JSONRecord specialisations: device_name and scopes, then token.
 */
#include "SonavelConnectModels/TokenRequest.hpp"

using namespace SonavelConnectModels;
using Foundation::JSONDecodingNode;
using Foundation::JSONEncodingNode;

void Foundation::JSONCoding<TokenRequest>::encode(JSONEncodingNode& n, const TokenRequest& v) {
    n.makeObject();
    n.encode("device_name", v.deviceName);
    n.encode("scopes", v.scopes);
}

TokenRequest Foundation::JSONCoding<TokenRequest>::decode(const JSONDecodingNode& n) {
    TokenRequest v;
    v.deviceName = n.decode<std::string>("device_name");
    // Each scope is decoded through TokenScope's codec, so one unknown scope text fails the whole
    // request; repeated scopes collapse in the set.
    v.scopes = n.decode<std::set<TokenScope>>("scopes");
    return v;
}

void Foundation::JSONCoding<TokenResponse>::encode(JSONEncodingNode& n, const TokenResponse& v) {
    n.makeObject();
    n.encode("token", v.token);
}

TokenResponse Foundation::JSONCoding<TokenResponse>::decode(const JSONDecodingNode& n) {
    return TokenResponse{n.decode<std::string>("token")};
}
