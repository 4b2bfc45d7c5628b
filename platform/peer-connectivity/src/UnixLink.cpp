/*
 * Turns a framed connection into a session's link to one peer. send maps a ready link frame to a
 * ready connection frame and every other kind to a data frame. joinSession sends the connection's
 * incoming ready and data frames, and its close, to the session under the link's id. It holds the
 * session only weakly, so the connection never keeps the session alive.
 */
#include "UnixLink.hpp"

namespace PeerConnectivity::detail {

void UnixLink::send(LinkFrame kind, Foundation::Data payload) {
    connection_->send(kind == LinkFrame::ready ? FrameKind::ready : FrameKind::data, std::move(payload));
}

void UnixLink::close() { connection_->close(); }

void joinSession(const std::shared_ptr<FramedConnection>& connection, const std::shared_ptr<Session>& session,
                 const PeerID& peer) {
    auto link = std::make_shared<UnixLink>(connection);
    // Weak capture: once the session is gone, later frames and the close are dropped in the
    // handlers below.
    std::weak_ptr<Session> weakSession = session;
    // The id is copied out before the link is moved into the session, and it is what the session
    // matches incoming frames and the close against.
    const LinkID id = link->id();
    connection->setHandlers(
        [weakSession, id](Frame frame) {
            auto s = weakSession.lock();
            if (!s) return;
            // Frames of any other kind are neither ready nor data and are ignored here.
            if (frame.kind == static_cast<std::uint8_t>(FrameKind::ready)) {
                SessionTransport::frameReceived(*s, id, LinkFrame::ready, {});
            } else if (frame.kind == static_cast<std::uint8_t>(FrameKind::data)) {
                SessionTransport::frameReceived(*s, id, LinkFrame::data, std::move(frame.payload));
            }
        },
        [weakSession, id] {
            if (auto s = weakSession.lock()) SessionTransport::linkClosed(*s, id);
        });
    SessionTransport::linkOpened(*session, peer, std::move(link));
}

} // namespace PeerConnectivity::detail
