#pragma once
// What a network implementation drives inside a Session. Every call except Link::send and
// Link::close runs on the network's callback queue.

#include <cstdint>
#include <memory>

#include "Foundation/Data.hpp"
#include "PeerConnectivity/Session.hpp"

namespace PeerConnectivity::detail {

enum class LinkFrame { ready, data };

// Names one link for as long as the process runs. Decisions queued for a link find it by
// this number, never by its address: a link made later at a freed link's address must not
// take the old link's answer.
using LinkID = std::uint64_t;

// One connection to one peer of a session. Thread-safe; send after close does nothing.
struct Link {
    Link();
    virtual ~Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    LinkID id() const { return id_; }
    virtual void send(LinkFrame kind, Foundation::Data payload) = 0;
    // Ends the connection; the peer sees it closed. No callback for this side.
    virtual void close() = 0;

private:
    const LinkID id_;
};

struct SessionTransport {
    static void invitationPending(Session& s, const PeerID& peer);
    static void invitationFailed(Session& s, const PeerID& peer);
    // The peer accepted (or we accepted its invitation): connecting, then the certificate
    // decision, then connected once both sides said yes.
    static void linkOpened(Session& s, const PeerID& peer, std::shared_ptr<Link> link);
    static void frameReceived(Session& s, LinkID link, LinkFrame kind, Foundation::Data payload);
    static void linkClosed(Session& s, LinkID link);
};

} // namespace PeerConnectivity::detail
