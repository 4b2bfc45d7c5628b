/*
 * Maps token scopes to and from their wire text through one table, and works out which scopes each
 * scope includes.
 */
#include "SonavelConnectModels/TokenScope.hpp"

#include <utility>

namespace SonavelConnectModels {
namespace {

constexpr std::pair<TokenScope, std::string_view> table[] = {
    {TokenScope::transfer, "transfer"},
    {TokenScope::sync, "sync"},
    {TokenScope::libraryRead, "library:read"},
    {TokenScope::libraryReadWrite, "library:read,write"},
};

} // namespace

std::string_view rawValue(TokenScope scope) {
    for (const auto& [s, text] : table) {
        if (s == scope) return text;
    }
    // Only a value outside the table reaches here, and it yields an empty text.
    return {};
}

std::optional<TokenScope> tokenScopeFromRawValue(std::string_view text) {
    for (const auto& [s, t] : table) {
        if (t == text) return s;
    }
    return std::nullopt;
}

const std::vector<TokenScope>& allTokenScopes() {
    // The list is allocated once and never destroyed, so the reference stays valid even during
    // static destruction.
    static const auto& all = *new std::vector<TokenScope>{TokenScope::transfer, TokenScope::sync,
                                                          TokenScope::libraryRead, TokenScope::libraryReadWrite};
    return all;
}

std::set<TokenScope> impliedScopes(TokenScope scope) {
    switch (scope) {
    case TokenScope::transfer:
    // transfer and libraryReadWrite each include libraryRead; no scope includes sync.
    case TokenScope::libraryReadWrite: return {TokenScope::libraryRead};
    case TokenScope::sync:
    case TokenScope::libraryRead: return {};
    }
    return {};
}

std::set<TokenScope> expandedScopes(TokenScope scope) {
    std::set<TokenScope> out{scope};
    // Recursion ends at scopes that imply nothing; e.g. transfer gives {transfer, libraryRead},
    // since libraryRead implies nothing.
    for (auto implied : impliedScopes(scope)) out.merge(expandedScopes(implied));
    return out;
}

} // namespace SonavelConnectModels

using namespace SonavelConnectModels;

void Foundation::JSONCoding<TokenScope>::encode(JSONEncodingNode& n, TokenScope v) { n.encodeString(rawValue(v)); }

TokenScope Foundation::JSONCoding<TokenScope>::decode(const JSONDecodingNode& n) {
    const auto text = n.decodeString();
    if (auto scope = tokenScopeFromRawValue(text)) return *scope;
    // Any text not in the table, including a different letter case, is reported as corrupted data.
    n.failDataCorrupted("Cannot initialize TokenScope from invalid String value " + text);
}
