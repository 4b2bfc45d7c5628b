#pragma once
// Sizes as people read them in the device picker: decimal units (1 KB = 1000 bytes), whole
// kilobytes, one decimal for megabytes and two for larger units (trailing zeros dropped), and
// "Zero KB" for nothing at all.

#include <cstdint>
#include <string>

namespace Sonavel_Transfer {

// 0 -> "Zero KB", 1 -> "1 byte", 532 -> "532 bytes", 1500 -> "2 KB", 1500000000 -> "1.5 GB".
// A negative count reads as its size with a leading "-".
std::string byteCountText(std::int64_t bytes);

} // namespace Sonavel_Transfer
