#pragma once
// The HTTP server's loggers: one subsystem; the server's own lines, and those of a request whose
// body is refused (logged as the request and as its decoder).

#include <string_view>

#include "SystemLog/SystemLog.hpp"

namespace HTTPServer::Log {

inline constexpr std::string_view subsystem = "co.quillstream.HTTPServer";

inline constexpr SystemLog::Logger server{subsystem, "HTTPServer"};
inline constexpr SystemLog::Logger request{subsystem, "Request"};
inline constexpr SystemLog::Logger requestDecoder{subsystem, "HTTPServerRequestDecoder"};

} // namespace HTTPServer::Log
