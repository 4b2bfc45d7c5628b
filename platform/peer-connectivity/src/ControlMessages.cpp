/*
 * Parses text as a UUID and prints it back in canonical form; text that does not parse yields
 * nothing.
 */
#include "ControlMessages.hpp"

#include "Foundation/UUID.hpp"

namespace PeerConnectivity::detail {

std::optional<std::string> canonicalIdentity(std::string_view text) {
    auto uuid = Foundation::UUID::fromString(text);
    if (!uuid) return std::nullopt;
    return uuid->uuidString();
}

} // namespace PeerConnectivity::detail
