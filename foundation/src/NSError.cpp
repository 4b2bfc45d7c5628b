/*
 * Turns NSError values and their userInfo payloads into text. AnyValue::description renders each
 * alternative recursively, lists in parentheses and maps in braces, and localizedDescription picks
 * the best message available.
 */
#include "Foundation/NSError.hpp"

#include <sstream>

namespace Foundation {

std::string AnyValue::description() const {
    struct Visitor {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const {
            std::ostringstream o;
            o << v;
            return o.str();
        }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(const List& l) const {
            std::string out = "(";
            // A list holding 1 and "a" prints as (1, a); strings are not quoted.
            for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + l[i].description();
            return out + ")";
        }
        std::string operator()(const Map& m) const {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : m) {
                // Entries print as key = value in the map's iteration order.
                out += (first ? "" : ", ") + k + " = " + v.description();
                first = false;
            }
            return out + "}";
        }
    };
    return std::visit(Visitor{}, value);
}

// Falls back in order: the explicit text, a string under NSLocalizedDescriptionKey (a non-string
// value there is passed over), then a generic message built from domain and code.
std::string NSError::localizedDescription() const {
    if (!localizedDescriptionText.empty()) return localizedDescriptionText;
    if (auto it = userInfo.find(NSLocalizedDescriptionKey); it != userInfo.end()) {
        if (auto* s = std::get_if<std::string>(&it->second.value)) return *s;
    }
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

} // namespace Foundation
