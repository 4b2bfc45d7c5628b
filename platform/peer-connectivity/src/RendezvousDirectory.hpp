#pragma once
// The rendezvous folder: a private folder of this user where each advertiser listens on a
// Unix socket named "<service type>.<IDENTITY>", and the listener behind such a socket.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "NetworkCore.hpp"
#include "PeerConnectivity/PeerConnectivityError.hpp"

namespace PeerConnectivity::detail {

std::string defaultRendezvousDirectory();
// Creates the folder (0700) if needed; then it must be a real folder (not a link) of this
// user that nobody else can enter.
std::expected<void, PeerConnectivityError> prepareRendezvousDirectory(const std::string& path);

std::string rendezvousSocketName(const std::string& serviceType, const std::string& identity);
// The identity in a socket's name, when the name is one of the service type's sockets.
std::optional<std::string> identityInSocketName(std::string_view name, const std::string& serviceType);

std::expected<boost::asio::local::stream_protocol::endpoint, PeerConnectivityError>
rendezvousEndpoint(const std::string& path);

// Listens under one socket name. The socket appears under its name only once it takes
// connections, and connections from processes of other users are closed unread.
class RendezvousListener : public Closable, public std::enable_shared_from_this<RendezvousListener> {
public:
    using Socket = boost::asio::local::stream_protocol::socket;
    using Acceptor = boost::asio::local::stream_protocol::acceptor;

    // Strand only.
    static std::expected<std::shared_ptr<RendezvousListener>, PeerConnectivityError>
    open(const std::shared_ptr<NetworkCore>& core, const std::string& path);
    // Hands each accepted connection of this user to onPeer, until closed.
    void accept(std::function<void(Socket socket)> onPeer);
    // Stops listening and removes the socket's name.
    void close();
    void abort() override { close(); }

    RendezvousListener(const std::shared_ptr<NetworkCore>& core, std::string path);

private:
    void acceptNext();

    Acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::string path_;
    bool closed_ = false;
    std::function<void(Socket)> onPeer_;
};

// Tells of names that appear in the rendezvous folder (sockets moved in or made there).
class RendezvousWatch : public Closable, public std::enable_shared_from_this<RendezvousWatch> {
public:
    // Strand only. Watching starts at once, so names that appear while the caller lists the
    // folder are not missed.
    static std::expected<std::shared_ptr<RendezvousWatch>, PeerConnectivityError>
    open(const std::shared_ptr<NetworkCore>& core, const std::string& directory);
    // onName for each new name; onOverflow when events were lost (list the folder again).
    void watch(std::function<void(const std::string& name)> onName, std::function<void()> onOverflow);
    void close();
    void abort() override { close(); }

    RendezvousWatch(const std::shared_ptr<NetworkCore>& core, int inotify);

private:
    void waitNext();
    void readEvents();

    boost::asio::posix::stream_descriptor descriptor_;
    bool closed_ = false;
    std::function<void(const std::string&)> onName_;
    std::function<void()> onOverflow_;
};

} // namespace PeerConnectivity::detail
