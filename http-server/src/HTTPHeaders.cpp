/*
 * Stores headers as ordered name–value pairs that are matched without regard to ASCII case.
 * Helpers read and write the Authorization header in its Basic and Bearer forms. The well-known
 * header names come from one list expanded twice, once into never-freed per-name accessors and
 * once into all(), so the two stay in step.
 */
#include "HTTPServer/HTTPHeaders.hpp"

#include <algorithm>

#include "Foundation/Data.hpp"
#include "HTTPServer/CaseInsensitiveString.hpp"
#include "Text.hpp"

namespace HTTPServer {

bool asciiCaseInsensitiveEqual(std::string_view a, std::string_view b) {
    return Foundation::equalsIgnoringASCIICase(a, b);
}

HTTPHeaders::Name::Name(std::string_view text) : lowercased_(HTTPServer::lowercased(text)) {}

// Names are lowercased when they are built, so two names that differ only in case compare equal.
bool operator==(const HTTPHeaders::Name& a, const HTTPHeaders::Name& b) {
    return canonicallyEqual(a.lowercased_, b.lowercased_);
}

#define SONAVEL_HEADER_NAME(id, text)                                                                                  \
    const HTTPHeaders::Name& HTTPHeaders::Name::id() {                                                                 \
        static const Name& value = *new Name(text);                                                                    \
        return value;                                                                                                  \
    }
#include "HTTPServer/HeaderNames.inc"
#undef SONAVEL_HEADER_NAME

const std::vector<std::reference_wrapper<const HTTPHeaders::Name>>& HTTPHeaders::Name::all() {
    static const auto& names = *new std::vector<std::reference_wrapper<const Name>>{
#define SONAVEL_HEADER_NAME(id, text) std::cref(id()),
#include "HTTPServer/HeaderNames.inc"
#undef SONAVEL_HEADER_NAME
    };
    return names;
}

// Returns every value for the name in stored order. first returns only the earliest one, and
// contains copies that value just to test that it exists.
std::vector<std::string> HTTPHeaders::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : entries_) {
        if (asciiCaseInsensitiveEqual(n, name)) out.push_back(v);
    }
    return out;
}

std::optional<std::string> HTTPHeaders::first(std::string_view name) const {
    for (const auto& [n, v] : entries_) {
        if (asciiCaseInsensitiveEqual(n, name)) return v;
    }
    return std::nullopt;
}

bool HTTPHeaders::contains(std::string_view name) const { return first(name).has_value(); }

void HTTPHeaders::remove(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return asciiCaseInsensitiveEqual(e.first, name); });
}

// remove reads name through a view before name is moved into add, so this order must stay. Every
// earlier entry with the name is removed, not just the first.
void HTTPHeaders::replaceOrAdd(std::string name, std::string value) {
    remove(std::string_view(name));
    add(std::move(name), std::move(value));
}

std::string HTTPHeaders::debugDescription() const {
    std::string out;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // Names and values appear as stored, one pair per line, with no trailing newline.
        if (i) out += '\n';
        out += entries_[i].first + ": " + entries_[i].second;
    }
    return out;
}

std::optional<BasicAuthorization> HTTPHeaders::basicAuthorization() const {
    const auto value = first(Name::authorization());
    if (!value) return std::nullopt;
    // The scheme is found anywhere in the value, and the search is case-sensitive. The text after
    // "Basic " is decoded as base64, and the header is rejected if it does not decode.
    const auto at = value->find("Basic ");
    if (at == std::string::npos) return std::nullopt;
    const auto decoded = Foundation::Data::fromBase64(std::string_view(*value).substr(at + 6));
    if (!decoded) return std::nullopt;
    const std::string text(decoded->begin(), decoded->end());
    // RFC 7617: the user name ends at the first colon; the password may contain colons.
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // Example: decoded text "user:pa:ss" gives user "user" and password "pa:ss". Text with no
    // colon, or a part that is not valid UTF-8, gives nullopt.
    BasicAuthorization out{text.substr(0, colon), text.substr(colon + 1)};
    if (!detail::isValidUTF8(out.username) || !detail::isValidUTF8(out.password)) return std::nullopt;
    return out;
}

void HTTPHeaders::setBasicAuthorization(const std::optional<BasicAuthorization>& value) {
    // Removing first leaves at most one Authorization header; passing nullopt only clears it.
    remove(Name::authorization());
    if (!value) return;
    const auto credentials = Foundation::Data::fromString(value->username + ":" + value->password);
    add(Name::authorization(), "Basic " + credentials.base64EncodedString());
}

std::optional<BearerAuthorization> HTTPHeaders::bearerAuthorization() const {
    const auto value = first(Name::authorization());
    if (!value) return std::nullopt;
    const auto at = value->find("Bearer ");
    if (at == std::string::npos) return std::nullopt;
    // Everything after "Bearer " is the token, taken as it is with no trimming.
    return BearerAuthorization{value->substr(at + 7)};
}

void HTTPHeaders::setBearerAuthorization(const std::optional<BearerAuthorization>& value) {
    remove(Name::authorization());
    if (value) add(Name::authorization(), "Bearer " + value->token);
}

} // namespace HTTPServer
