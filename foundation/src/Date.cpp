/*
 * Gives the current wall-clock time as fractional seconds since the Unix epoch.
 */
#include "Foundation/Date.hpp"

#include <chrono>

namespace Foundation {

Date Date::now() {
    const auto since1970 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    return fromTimeIntervalSince1970(since1970.count());
}

} // namespace Foundation
