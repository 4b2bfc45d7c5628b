/*
 * Runs one frame-carrying Unix-socket connection on the network's strand. make() registers it with
 * the core so a shutdown can abort it. connect() dials a rendezvous path and checks the peer's
 * user; begin() then reads and decodes frames into onFrame_. Outgoing frames queue in outbox_,
 * with one async_write in flight at a time. The closing_ flag lets that queue drain before
 * closeNow(); closed_ marks the socket as shut. fail() is the one path that tells onClose_, and
 * only for a failure seen by this side's reads or writes.
 */
#include "FramedConnection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "RendezvousDirectory.hpp"

namespace PeerConnectivity::detail {

namespace asio = boost::asio;

bool peerIsSameUser(int socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED reports the credentials of the process at the other end; a failed query counts
    // as a different user.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

FramedConnection::FramedConnection(const std::shared_ptr<NetworkCore>& core, Socket socket)
    : core_(core), socket_(std::move(socket)) {}

std::shared_ptr<FramedConnection> FramedConnection::make(const std::shared_ptr<NetworkCore>& core) {
    return make(core, Socket(core->strand));
}

std::shared_ptr<FramedConnection> FramedConnection::make(const std::shared_ptr<NetworkCore>& core, Socket socket) {
    auto c = std::make_shared<FramedConnection>(core, std::move(socket));
    core->track(c);
    return c;
}

void FramedConnection::connect(const std::string& path, ConnectHandler handler) {
    auto endpoint = rendezvousEndpoint(path);
    if (!endpoint) return handler(std::unexpected(endpoint.error()));
    socket_.async_connect(
        *endpoint, [self = shared_from_this(), path, handler = std::move(handler)](const boost::system::error_code& e) {
            // close() or abort() ran before the connect finished; the handler is not called then.
            if (self->closed_ || self->closing_) return; // given up meanwhile
            if (e) {
                self->closeNow();
                return handler(std::unexpected(PeerConnectivityError{PeerConnectivityError::Code::unavailable,
                                                                     "connect " + path + ": " + e.message()}));
            }
            // Refuses a listener run by another user, even when the connect itself succeeded.
            if (!peerIsSameUser(self->socket_.native_handle())) {
                self->closeNow();
                return handler(std::unexpected(PeerConnectivityError{PeerConnectivityError::Code::unavailable,
                                                                     path + " belongs to another user"}));
            }
            handler({});
        });
}

void FramedConnection::begin(FrameHandler onFrame, CloseHandler onClose) {
    setHandlers(std::move(onFrame), std::move(onClose));
    read();
}

void FramedConnection::setHandlers(FrameHandler onFrame, CloseHandler onClose) {
    onFrame_ = std::move(onFrame);
    onClose_ = std::move(onClose);
}

void FramedConnection::read() {
    socket_.async_read_some(
        asio::buffer(readBuffer_),
        [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) { self->onRead(e, n); });
}

void FramedConnection::onRead(const boost::system::error_code& error, std::size_t n) {
    if (closed_) return;
    // After closeOnStrand() the read loop keeps going only to notice the peer hanging up; incoming
    // bytes are ignored.
    if (closing_) {
        // Only waiting for the last frames to go out; the peer hanging up ends that.
        if (error) return closeNow();
        return read();
    }
    if (error) return fail(); // end of stream included
    decoder_.append(std::span<const char>(readBuffer_.data(), n));
    for (;;) {
        auto frame = decoder_.next();
        // A framing error ends the connection; frames already decoded in this loop were delivered.
        if (!frame) return fail();
        if (!*frame) break;
        if (core_->silent()) return; // the network has gone: its sessions hear nothing more
        // The handler is copied so that it outlives a closeOnStrand() or abort() that clears
        // onFrame_ from inside the call.
        if (auto handler = onFrame_) handler(std::move(**frame));
        // The handler may have closed this connection; stop before decoding or reading more.
        if (closed_ || closing_) return;
    }
    read();
}

void FramedConnection::sendOnStrand(FrameKind kind, std::span<const std::uint8_t> payload) {
    if (closed_ || closing_) return;
    outbox_.push_back(encodeFrame(kind, payload));
    // Only one write runs at a time; a running write picks up the new frame when it finishes.
    if (!writing_) writeNext();
}

void FramedConnection::writeNext() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(outbox_.front()),
                      [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                          self->writing_ = false;
                          // closeNow() ran while the write was pending; the queued frames are
                          // dropped.
                          if (self->closed_) {
                              self->outbox_.clear();
                              return;
                          }
                          if (e) return self->fail();
                          self->outbox_.pop_front();
                          if (!self->outbox_.empty()) return self->writeNext();
                          // The last queued frame has gone out after closeOnStrand(): now the
                          // socket is shut.
                          if (self->closing_) self->closeNow();
                      });
}

void FramedConnection::closeOnStrand() {
    if (closed_ || closing_) return;
    closing_ = true;
    // Handlers are cleared at once, so no frame or close reaches the owner after it asked to
    // close.
    onFrame_ = nullptr;
    onClose_ = nullptr;
    // With a write in flight, the write's completion calls closeNow() once the outbox is empty.
    if (!writing_) closeNow();
}

void FramedConnection::abort() {
    onFrame_ = nullptr;
    onClose_ = nullptr;
    closeNow();
}

void FramedConnection::closeNow() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void FramedConnection::fail() {
    // Moved out before the fields are cleared, so the close handler runs once, after the socket is
    // shut, and cannot run again.
    auto onClose = std::move(onClose_);
    onFrame_ = nullptr;
    onClose_ = nullptr;
    closeNow();
    if (onClose && !core_->silent()) onClose();
}

void FramedConnection::send(FrameKind kind, Foundation::Data payload) {
    core_->run(
        [self = shared_from_this(), kind, payload = std::move(payload)] { self->sendOnStrand(kind, payload.span()); });
}

void FramedConnection::close() {
    // Queued behind earlier send() calls, so frames sent before close() still go out.
    core_->run([self = shared_from_this()] { self->closeOnStrand(); });
}

} // namespace PeerConnectivity::detail
