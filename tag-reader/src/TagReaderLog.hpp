#pragma once
// The tag reader's logger.

#include "SystemLog/SystemLog.hpp"

namespace TagReader::Log {

inline constexpr SystemLog::Logger mediaFramework{"co.quillstream.TagReader", "MediaFramework"};

} // namespace TagReader::Log
