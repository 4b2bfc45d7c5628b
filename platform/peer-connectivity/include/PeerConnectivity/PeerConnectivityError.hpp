/*
 * A peer-connectivity error as a code plus message; two errors are equal only when both match, and
 * toNSError turns one into an NSError.
 */
#pragma once

#include <string>

#include "Foundation/NSError.hpp"

namespace PeerConnectivity {

struct PeerConnectivityError {
    // toNSError uses each case's position as its code, so reordering or inserting cases changes
    // the codes reported.
    enum class Code { unknown, notConnected, invalidParameter, unavailable, timedOut, cancelled, messageTooLarge };
    Code code = Code::unknown;
    std::string message;

    std::string description() const;
    bool operator==(const PeerConnectivityError&) const = default;
};

// Domain "PeerConnectivity.PeerConnectivityError", code = the case's position.
Foundation::NSError toNSError(const PeerConnectivityError& error);

} // namespace PeerConnectivity
