#pragma once
// The body of POST "/v0/token" and its answer.

#include <set>
#include <string>

#include "Foundation/JSON.hpp"
#include "SonavelConnectModels/TokenScope.hpp"

namespace SonavelConnectModels {

struct TokenRequest {
    std::string deviceName;         // "device_name"
    std::set<TokenScope> scopes;    // "scopes"
};

struct TokenResponse {
    std::string token;              // "token": the compact access token, not looked into here
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONCoding<SonavelConnectModels::TokenRequest> {
    static void encode(JSONEncodingNode& n, const SonavelConnectModels::TokenRequest& v);
    static SonavelConnectModels::TokenRequest decode(const JSONDecodingNode& n);
};
template <>
struct Foundation::JSONCoding<SonavelConnectModels::TokenResponse> {
    static void encode(JSONEncodingNode& n, const SonavelConnectModels::TokenResponse& v);
    static SonavelConnectModels::TokenResponse decode(const JSONDecodingNode& n);
};
