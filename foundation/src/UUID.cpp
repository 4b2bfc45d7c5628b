/*
 * A 16-byte identifier. The constructor fills it from the kernel's random source and marks it as a
 * random (version 4) UUID. fromString parses the 8-4-4-4-12 hex form, and uuidString prints it
 * back in upper case.
 */
#include "Foundation/UUID.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace Foundation {

UUID::UUID() {
    // Straight from the kernel: identifiers are made on any thread (network loops included),
    // and the kernel keeps no per-thread generator state that would outlive the thread.
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is called
    // until the array is full. Any other error throws.
    while (filled < bytes_.size()) {
        const ssize_t n = getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random bytes for a UUID");
        }
        filled += static_cast<std::size_t>(n);
    }
    // Sets the high nibble of byte 6 to 4, and the top two bits of byte 8 to binary 10.
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::size_t byte = 0;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 36;) {
        // Hyphens must sit at 8, 13, 18 and 23. Hex digits may be either case, and the version
        // bits are not checked.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return UUID(out);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes_[i] >> 4];
        out += digits[bytes_[i] & 15];
    }
    return out;
}

} // namespace Foundation
