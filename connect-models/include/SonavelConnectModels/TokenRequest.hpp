#pragma once
// The body of POST "/v0/token" and its answer.

#include <set>
#include <string>

#include "Foundation/JSON.hpp"
#include "SonavelConnectModels/TokenScope.hpp"

namespace SonavelConnectModels {

struct TokenRequest {
    std::string deviceName;
    std::set<TokenScope> scopes;
};

struct TokenResponse {
    std::string token; // the compact access token, not looked into here
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONRecord<SonavelConnectModels::TokenRequest> {
    using T = SonavelConnectModels::TokenRequest;
    static constexpr auto fields = std::tuple{
        field("device_name", &T::deviceName),
        field("scopes", &T::scopes),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::TokenResponse> {
    using T = SonavelConnectModels::TokenResponse;
    static constexpr auto fields = std::tuple{
        field("token", &T::token),
    };
};
