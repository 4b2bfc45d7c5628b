#pragma once
// The access scopes of tokens and token requests.

#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "Foundation/JSON.hpp"

namespace SonavelConnectModels {

enum class TokenScope { transfer, sync, libraryRead, libraryReadWrite };

// "transfer", "sync", "library:read", "library:read,write" (one scope, comma included).
std::string_view rawValue(TokenScope scope);
// Exact, case-sensitive match; any other text is no scope.
std::optional<TokenScope> tokenScopeFromRawValue(std::string_view text);
// The four scopes in declaration order.
const std::vector<TokenScope>& allTokenScopes();
// The scopes this scope directly includes.
std::set<TokenScope> impliedScopes(TokenScope scope);
// The scope with, recursively, everything it includes.
std::set<TokenScope> expandedScopes(TokenScope scope);

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONCoding<SonavelConnectModels::TokenScope> {
    static void encode(JSONEncodingNode& n, SonavelConnectModels::TokenScope v);
    static SonavelConnectModels::TokenScope decode(const JSONDecodingNode& n);
};
