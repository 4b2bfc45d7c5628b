#pragma once
// The platform error object: domain, code, description and user info.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace Foundation {

// A user-info value: text, integer, floating point, boolean, list or map.
struct AnyValue {
    using List = std::vector<AnyValue>;
    using Map = std::map<std::string, AnyValue>;
    std::variant<std::string, std::int64_t, double, bool, List, Map> value;

    AnyValue() : value(std::string()) {}
    AnyValue(std::string v) : value(std::move(v)) {}
    AnyValue(const char* v) : value(std::string(v)) {}
    AnyValue(std::int64_t v) : value(v) {}
    AnyValue(int v) : value(std::int64_t{v}) {}
    AnyValue(double v) : value(v) {}
    AnyValue(bool v) : value(v) {}
    AnyValue(List v) : value(std::move(v)) {}
    AnyValue(Map v) : value(std::move(v)) {}

    bool operator==(const AnyValue&) const = default;
    std::string description() const;
};

using UserInfo = std::map<std::string, AnyValue>;

// The standard user-info key for a description.
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";

struct NSError {
    std::string domain;
    std::int64_t code = 0;
    UserInfo userInfo;
    // Set explicitly, or taken from userInfo[NSLocalizedDescriptionKey], or the generic text.
    std::string localizedDescriptionText;

    NSError() = default;
    NSError(std::string domain, std::int64_t code, std::string description = {}, UserInfo userInfo = {})
        : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)),
          localizedDescriptionText(std::move(description)) {}

    // The description as the platform gives it: the set text, else the user-info description,
    // else "The operation couldn’t be completed. (<domain> error <code>.)".
    std::string localizedDescription() const;

    bool operator==(const NSError&) const = default;
};

} // namespace Foundation
