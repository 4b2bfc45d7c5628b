#pragma once
// A peer's identity: a display name and a unique identity made when the peer identity is made.
// Two peer identities are equal when their identities are equal, whatever their names.

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

namespace PeerConnectivity {

class PeerID {
public:
    // A new identity for this process.
    explicit PeerID(std::string displayName);
    // An identity as a remote peer announced it.
    PeerID(std::string displayName, std::string identity);

    const std::string& displayName() const { return displayName_; }
    const std::string& identity() const { return identity_; }
    // "<PeerID 0xABCDEF12 DisplayName = name>": the form console lines show.
    std::string description() const;

    bool operator==(const PeerID& other) const { return identity_ == other.identity_; }
    std::strong_ordering operator<=>(const PeerID& other) const { return identity_ <=> other.identity_; }

private:
    std::string displayName_;
    std::string identity_;
};

} // namespace PeerConnectivity

template <>
struct std::hash<PeerConnectivity::PeerID> {
    std::size_t operator()(const PeerConnectivity::PeerID& p) const noexcept {
        return std::hash<std::string>{}(p.identity());
    }
};
