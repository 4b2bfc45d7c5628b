#pragma once
// The loggers of the transfer side, and how an error reads in one of their lines. Lines are
// info level; callers build them lazily, so nothing is formatted while no sink takes them.

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Error.hpp"
#include "SystemLog/SystemLog.hpp"

namespace SonavelConnect::Log {

inline constexpr std::string_view subsystem = "co.quillstream.sonavel-connect";

inline constexpr SystemLog::Logger transferManager{subsystem, "TransferManager"};
inline constexpr SystemLog::Logger transferTaskGroup{subsystem, "TransferTaskGroup"};

inline std::string errorText(const Foundation::Error& error) {
    const auto ns = error.nsError();
    return "Error Domain=" + ns.domain + " Code=" + std::to_string(ns.code) + " \"" + ns.localizedDescription() + "\"";
}

inline std::string errorText(const std::optional<Foundation::Error>& error) {
    return error ? errorText(*error) : std::string("(null)");
}

} // namespace SonavelConnect::Log
