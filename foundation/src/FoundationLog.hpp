#pragma once
// Foundation's loggers: its lines go to the system log under one subsystem, a category each.

#include <string_view>

#include "SystemLog/SystemLog.hpp"

namespace Foundation::Log {

inline constexpr std::string_view subsystem = "co.quillstream.Foundation";

inline constexpr SystemLog::Logger mainQueue{subsystem, "MainQueue"};

} // namespace Foundation::Log
