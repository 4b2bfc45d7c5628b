/*
 * Adapts a platform error to Loggable by reading the held NSError's domain, code and user info
 * directly, and using its localized description as the message, which the free message() also
 * returns.
 */
#include "SonavelLogging/Loggable.hpp"

namespace SonavelLogging {

Loggable::~Loggable() = default;

NSErrorLoggable::NSErrorLoggable(Foundation::NSError error) : error_(std::move(error)) {}

std::string NSErrorLoggable::domain() const { return error_.domain; }
std::int64_t NSErrorLoggable::code() const { return error_.code; }
std::string NSErrorLoggable::message() const { return error_.localizedDescription(); }
Foundation::UserInfo NSErrorLoggable::userInfo() const { return error_.userInfo; }

std::string message(const Foundation::NSError& error) { return error.localizedDescription(); }

} // namespace SonavelLogging
