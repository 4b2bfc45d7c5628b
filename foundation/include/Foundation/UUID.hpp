#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Foundation {

class UUID {
public:
    // A new random (version 4) identifier.
    UUID();
    explicit UUID(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

    // Parses the 36-character form in either case.
    static std::optional<UUID> fromString(std::string_view text);

    // The uppercase 36-character form.
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const UUID&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace Foundation

// For unordered containers keyed by identifiers.
template <>
struct std::hash<Foundation::UUID> {
    std::size_t operator()(const Foundation::UUID& uuid) const noexcept {
        const auto& bytes = uuid.bytes();
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
};
