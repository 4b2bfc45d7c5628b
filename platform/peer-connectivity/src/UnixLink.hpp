#pragma once
// A connection to a peer, once it belongs to a session: the session's link to that peer.

#include <memory>

#include "FramedConnection.hpp"
#include "SessionTransport.hpp"

namespace PeerConnectivity::detail {

class UnixLink : public Link {
public:
    explicit UnixLink(std::shared_ptr<FramedConnection> connection) : connection_(std::move(connection)) {}
    void send(LinkFrame kind, Foundation::Data payload) override;
    void close() override;

private:
    std::shared_ptr<FramedConnection> connection_;
};

// Strand only. Hands an established connection to the session as its link to the peer: from
// now on the connection's frames and its end go to the session.
void joinSession(const std::shared_ptr<FramedConnection>& connection, const std::shared_ptr<Session>& session,
                 const PeerID& peer);

} // namespace PeerConnectivity::detail
