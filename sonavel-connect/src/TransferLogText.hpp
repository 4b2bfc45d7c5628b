#pragma once
// How an error reads in a diagnostic line.

#include <optional>
#include <string>

#include "Foundation/Error.hpp"

namespace SonavelConnect {

inline std::string errorLogText(const Foundation::Error& error) {
    const auto ns = error.nsError();
    return "Error Domain=" + ns.domain + " Code=" + std::to_string(ns.code) + " \"" + ns.localizedDescription() + "\"";
}

inline std::string errorLogText(const std::optional<Foundation::Error>& error) {
    return error ? errorLogText(*error) : std::string("(null)");
}

} // namespace SonavelConnect
