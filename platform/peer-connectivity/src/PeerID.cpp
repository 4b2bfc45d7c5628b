/*
 * Builds peer identities and their descriptions, checks service-type names, and turns
 * PeerConnectivityError values into text and into Foundation::NSError. A PeerID made from a
 * display name alone gets a fresh UUID string as its identity, while the two-argument form keeps
 * the identity it is given, as when a browser rebuilds a peer from its announcement.
 */
#include "PeerConnectivity/PeerID.hpp"

#include <algorithm>
#include <cctype>

#include "Foundation/UUID.hpp"
#include "PeerConnectivity/NearbyServiceBrowser.hpp"
#include "PeerConnectivity/PeerConnectivityError.hpp"

namespace PeerConnectivity {

PeerID::PeerID(std::string displayName)
    : displayName_(std::move(displayName)), identity_(Foundation::UUID().uuidString()) {}

PeerID::PeerID(std::string displayName, std::string identity)
    : displayName_(std::move(displayName)), identity_(std::move(identity)) {}

std::string PeerID::description() const {
    // Shows only the first eight characters of the identity; substr takes fewer when the identity
    // is shorter.
    return "<PeerID 0x" + identity_.substr(0, 8) + " DisplayName = " + displayName_ + ">";
}

bool isValidServiceType(const std::string& s) {
    // Accepts 1 to 15 characters of lowercase letters, digits and hyphens, with no hyphen at
    // either end: "chat-v2" passes, while "-chat", "a--b" and "Chat" fail.
    if (s.empty() || s.size() > 15 || s.front() == '-' || s.back() == '-') return false;
    if (s.find("--") != std::string::npos) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string PeerConnectivityError::description() const {
    static constexpr const char* names[] = {"unknown",  "notConnected", "invalidParameter", "unavailable",
                                            "timedOut", "cancelled",    "messageTooLarge"};
    std::string out = "PeerConnectivityError.";
    // The code's integer value indexes names, so the array must list names in the same order as
    // the Code enumerators.
    out += names[static_cast<int>(code)];
    if (!message.empty()) out += ": " + message;
    return out;
}

Foundation::NSError toNSError(const PeerConnectivityError& e) {
    return Foundation::NSError("PeerConnectivity.PeerConnectivityError", static_cast<int>(e.code),
                               e.message.empty() ? e.description() : e.message);
}

} // namespace PeerConnectivity
