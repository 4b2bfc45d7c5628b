#pragma once
// One connection between two processes of the same user, carrying frames (FrameCodec) over a
// Unix stream socket on the network's strand. Handlers run on the strand; send() and close()
// may be called from any thread and keep their order.

#include <array>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "FrameCodec.hpp"
#include "NetworkCore.hpp"
#include "PeerConnectivity/PeerConnectivityError.hpp"

namespace PeerConnectivity::detail {

class FramedConnection : public Closable, public std::enable_shared_from_this<FramedConnection> {
public:
    using Socket = boost::asio::local::stream_protocol::socket;
    using FrameHandler = std::function<void(Frame frame)>;
    using CloseHandler = std::function<void()>;
    using ConnectHandler = std::function<void(std::expected<void, PeerConnectivityError> connected)>;

    // Strand only. A connection to open with connect(), or one a listener accepted.
    static std::shared_ptr<FramedConnection> make(const std::shared_ptr<NetworkCore>& core);
    static std::shared_ptr<FramedConnection> make(const std::shared_ptr<NetworkCore>& core, Socket socket);

    // Strand only.
    // Connects to a listener in the rendezvous folder and checks that it belongs to this user.
    void connect(const std::string& path, ConnectHandler handler);
    // Starts reading; frames go to onFrame until the connection ends, then onClose is told once
    // (not when this side closed it).
    void begin(FrameHandler onFrame, CloseHandler onClose);
    void setHandlers(FrameHandler onFrame, CloseHandler onClose);
    bool isClosed() const { return closed_ || closing_; }
    void sendOnStrand(FrameKind kind, std::span<const std::uint8_t> payload);
    // Closes once the frames already sent have gone out.
    void closeOnStrand();
    void abort() override;

    // Any thread.
    void send(FrameKind kind, Foundation::Data payload);
    void close();

    FramedConnection(const std::shared_ptr<NetworkCore>& core, Socket socket);

private:
    void read();
    void onRead(const boost::system::error_code& error, std::size_t n);
    void writeNext();
    void closeNow();
    void fail();

    std::shared_ptr<NetworkCore> core_;
    Socket socket_;
    bool closing_ = false;
    bool closed_ = false;
    bool writing_ = false;
    FrameDecoder decoder_;
    std::array<char, 64 * 1024> readBuffer_{};
    std::deque<std::string> outbox_;
    FrameHandler onFrame_;
    CloseHandler onClose_;
};

// True when the process at the other end of the socket runs as this user.
bool peerIsSameUser(int socket);

} // namespace PeerConnectivity::detail
