#pragma once
// The desktop player's bridge description: where its connect socket listens.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "Foundation/JSON.hpp"
#include "Foundation/PropertyList.hpp"

namespace SonavelConnect {

class SonavelConnectBridgeInfo {
public:
    const std::string& socketPath() const { return socketPath_; }

    // Reads an XML or binary property list whose root dictionary has the string "socketPath";
    // other keys are ignored. A missing key fails with keyNotFound, another type with
    // typeMismatch; anything that is not a property list with dataCorrupted.
    static std::expected<SonavelConnectBridgeInfo, Foundation::DecodingError>
    decode(std::span<const std::uint8_t> plist);
    static std::expected<SonavelConnectBridgeInfo, Foundation::DecodingError>
    decode(const Foundation::PropertyList& plist);

    // The property-list form (for tests and the desktop player's side).
    Foundation::PropertyList propertyList() const;

private:
    std::string socketPath_;
};

} // namespace SonavelConnect
