#pragma once
// What a network implementation drives inside a Session. Every call except Link::send and
// Link::close runs on the network's callback queue.

#include <memory>

#include "Foundation/Data.hpp"
#include "PeerConnectivity/Session.hpp"

namespace PeerConnectivity::detail {

enum class LinkFrame { ready, data };

// One connection to one peer of a session. Thread-safe; send after close does nothing.
struct Link {
    virtual ~Link() = default;
    virtual void send(LinkFrame kind, Foundation::Data payload) = 0;
    // Ends the connection; the peer sees it closed. No callback for this side.
    virtual void close() = 0;
};

struct SessionTransport {
    static void invitationPending(Session& s, const PeerID& peer);
    static void invitationFailed(Session& s, const PeerID& peer);
    // The peer accepted (or we accepted its invitation): connecting, then the certificate
    // decision, then connected once both sides said yes.
    static void linkOpened(Session& s, const PeerID& peer, std::shared_ptr<Link> link);
    static void frameReceived(Session& s, const Link* link, LinkFrame kind, Foundation::Data payload);
    static void linkClosed(Session& s, const Link* link);
};

} // namespace PeerConnectivity::detail
