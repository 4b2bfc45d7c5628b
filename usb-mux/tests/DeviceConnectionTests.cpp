// The Connect exchange over real sockets, against the scripted daemon and a loopback echo server.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include "FakeUSBMuxd/Daemon.hpp"
#include "SystemLog/SystemLog.hpp"
#include "ScriptedDaemonTest.hpp"
#include "USBMux/DeviceConnection.hpp"
#include "USBMuxFixtures.hpp"

namespace asio = boost::asio;
using Foundation::Data;
using namespace USBMux;

namespace {

// With as_tuple, each co_await yields its error_code as a tuple element instead of throwing, so
// every step below checks the error itself.
constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);

// A loopback TCP server that sends back what it reads.
class EchoServer {
public:
    // Binding to port 0 lets the system pick a free loopback port, which port() reads back.
    // Accepting starts at once, so the server is ready before any route points at it.
    explicit EchoServer(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io, accept(), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void close() { acceptor_.close(); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            asio::ip::tcp::socket socket(acceptor_.get_executor());
            auto [error] = co_await acceptor_.async_accept(socket, awaitable);
            // The accept fails once close() shuts the acceptor, and that ends the loop.
            if (error) co_return;
            asio::co_spawn(acceptor_.get_executor(), echo(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
        std::array<char, 4096> buffer;
        for (;;) {
            auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), awaitable);
            // Bytes are written back before the error is checked, so data that arrives together
            // with an end of stream is still echoed.
            if (n > 0) co_await asio::async_write(socket, asio::buffer(buffer.data(), n), awaitable);
            if (error) co_return;
        }
    }
    asio::ip::tcp::acceptor acceptor_;
};

class DeviceConnectionTest : public USBMuxFixtures::ScriptedDaemonTest {
protected:
    // Runs a coroutine on the test's io_context until it finishes (or a generous time-out).
    template <class T>
    T run(asio::awaitable<T> work) {
        return USBMuxFixtures::runAwaitable(io, std::move(work));
    }

    // Opens a daemon connection and runs the Connect exchange.
    asio::awaitable<std::expected<Data, DeviceConnectionError>> connectTo(asio::local::stream_protocol::socket& socket,
                                                                          std::uint32_t deviceId) {
        // The daemon socket must open first: asyncConnectToDevice only runs the exchange on an
        // already connected socket.
        auto opened = co_await asyncOpenDaemonSocket(socket, daemon->socketPath());
        EXPECT_TRUE(opened.has_value());
        co_return co_await asyncConnectToDevice(socket, deviceId, 12418);
    }

    asio::io_context io;
};

TEST_F(DeviceConnectionTest, RefusedConnects) {
    // Device 4 is listed, but no route is set for it, so its Connect is refused.
    daemon->attach(4); // listed, but nothing listens for it
    daemon->attach(6);
    // Device 6 is made to answer its Connect with Result 5, which the case list expects as
    // Error::unknown(5).
    daemon->setConnectResult(6, 5);
    struct Case {
        std::uint32_t deviceId;
        Error expected;
    };
    for (const Case& c :
         {Case{4, Error::connectionRefused()}, Case{9, Error::unknown(2)}, Case{6, Error::unknown(5)}}) {
        asio::local::stream_protocol::socket socket(io);
        auto outcome = run(connectTo(socket, c.deviceId));
        ASSERT_FALSE(outcome.has_value());
        ASSERT_NE(outcome.error().usb(), nullptr);
        EXPECT_EQ(*outcome.error().usb(), c.expected);
        // A refused exchange closes the socket itself, so the caller has nothing left to clean up.
        EXPECT_FALSE(socket.is_open()) << "a refused connection is closed";
    }
    EXPECT_EQ(daemon->tunnelCount(), 0u);
}

// A refused Connect whose Result reaches us one byte per read.
TEST_F(DeviceConnectionTest, ResultSplitAcrossReads) {
    daemon->attach(4);
    // With one byte per read, receive returns nullopt on most reads, and the Result is only
    // recognised once its last byte has been fed to the decoder.
    daemon->setChunkSize(1);
    asio::local::stream_protocol::socket socket(io);
    auto outcome = run(connectTo(socket, 4));
    ASSERT_FALSE(outcome.has_value());
    ASSERT_NE(outcome.error().usb(), nullptr);
    EXPECT_EQ(*outcome.error().usb(), Error::connectionRefused());
}

TEST_F(DeviceConnectionTest, TunnelRelaysToLoopbackEchoServer) {
    EchoServer echo(io);
    daemon->attach(3);
    // The daemon relays device 3's tunnel to the echo server, so the bytes written below come back
    // unchanged.
    daemon->route(3, "127.0.0.1", echo.port());
    asio::local::stream_protocol::socket socket(io);
    auto outcome = run(connectTo(socket, 3));
    ASSERT_TRUE(outcome.has_value()) << toNSError(outcome.error()).localizedDescription();
    // An empty Data means nothing followed the Result in the same read.
    EXPECT_TRUE(outcome->empty());

    // The Connect as the daemon saw it.
    const auto requests = daemon->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].version, 1u);
    EXPECT_EQ(requests[0].messageType, 8u);
    EXPECT_EQ(requests[0].tag, 1u);
    ASSERT_TRUE(requests[0].root.has_value());
    const auto& root = *requests[0].root;
    EXPECT_EQ(*root["MessageType"], Foundation::PropertyList("Connect"));
    EXPECT_EQ(*root["DeviceID"], Foundation::PropertyList(3));
    // The port passed was 12418, which is 0x3082. With its two bytes swapped it is 0x8230, or
    // 33328, so the port reaches the daemon in network byte order.
    EXPECT_EQ(*root["PortNumber"], Foundation::PropertyList(33328));
    EXPECT_EQ(*root["ProgName"], Foundation::PropertyList("usb-connect"));
    EXPECT_EQ(*root["ClientVersionString"], Foundation::PropertyList("1"));

    // Bytes go through the tunnel both ways, more than one read's worth.
    std::string sent(100000, '\0');
    // The repeating alphabet makes dropped or reordered bytes show in the comparison. At 100000
    // bytes, the data cannot fit in a single read.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    auto echoed = run([&]() -> asio::awaitable<std::string> {
        std::string back(sent.size(), '\0');
        // The write runs as its own detached coroutine, alongside the read. Otherwise a write of
        // this size could stall once the echo path's buffers fill, since nothing would be draining
        // them.
        asio::co_spawn(io, asio::async_write(socket, asio::buffer(sent), asio::use_awaitable), asio::detached);
        // async_read returns only when the buffer is full or the stream fails, so every echoed
        // byte is collected.
        auto [error, n] = co_await asio::async_read(socket, asio::buffer(back), awaitable);
        EXPECT_FALSE(error) << error.message();
        // Trimming to n makes a short read show as a mismatch instead of trailing NUL bytes.
        back.resize(n);
        co_return back;
    }());
    EXPECT_EQ(echoed, sent);
    EXPECT_EQ(daemon->tunnelCount(), 1u);
}

// What the phone sends right behind the daemon's reply is handed over, not dropped.
TEST_F(DeviceConnectionTest, BytesAfterTheResultAreHandedOver) {
    EchoServer echo(io);
    daemon->attach(3);
    daemon->route(3, "127.0.0.1", echo.port());
    // The suffix travels in the same write as the Connect reply, so it sits in the decoder's
    // buffer when the Result is parsed and comes back through takeBufferedBytes.
    daemon->setConnectReplySuffix(Data::fromString("first phone bytes"));
    asio::local::stream_protocol::socket socket(io);
    auto outcome = run(connectTo(socket, 3));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->toString(), "first phone bytes");
}

TEST_F(DeviceConnectionTest, RouteThatRefusesIsConnectionRefused) {
    EchoServer echo(io);
    const auto port = echo.port();
    // Closing the acceptor leaves a known port with nobody listening. The daemon's relay is
    // refused there, and the client sees that as Error::connectionRefused.
    echo.close();
    daemon->attach(3);
    daemon->route(3, "127.0.0.1", port);
    asio::local::stream_protocol::socket socket(io);
    auto outcome = run(connectTo(socket, 3));
    ASSERT_FALSE(outcome.has_value());
    ASSERT_NE(outcome.error().usb(), nullptr);
    EXPECT_EQ(*outcome.error().usb(), Error::connectionRefused());
}

// A daemon that hangs up without answering.
TEST(DeviceConnection, DaemonClosingBeforeTheResult) {
    USBMuxFixtures::TempDir dir;
    asio::io_context io;
    const std::string path = dir / "silent";
    // A bare acceptor stands in for the daemon here, with no script behind it.
    asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::local::stream_protocol::socket peer(io);
            co_await acceptor.async_accept(peer, awaitable);
            std::array<char, 16> header;
            // Only the 16-byte header is read before the close, so the Connect is cut off
            // mid-packet.
            co_await asio::async_read(peer, asio::buffer(header), awaitable); // the Connect begins
            peer.close();
        },
        asio::detached);
    std::optional<std::expected<Data, DeviceConnectionError>> outcome;
    asio::local::stream_protocol::socket socket(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto opened = co_await asyncOpenDaemonSocket(socket, path);
            EXPECT_TRUE(opened.has_value());
            outcome = co_await asyncConnectToDevice(socket, 1, 12418);
        },
        asio::detached);
    // run_for caps the test at 60 seconds if a coroutine never finishes. It returns as soon as
    // both coroutines are done.
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    // A hang-up before any Result is reported as the closed-connection error. It is an internal
    // error, not a usb one, and these are its domain and code.
    ASSERT_TRUE(outcome->error().isInternalError());
    const auto ns = outcome->error().internal()->nsError();
    EXPECT_EQ(ns.domain, "co.quillstream.usb-mux");
    EXPECT_EQ(ns.code, -1123);
}

// A tunnel that fails on an error of its socket or of the daemon's stream leaves one "error: "
// line in the log with the error's text; a daemon that simply hangs up, or our own close (the
// idle guard), leaves none. The outcome is the closed connection's either way.
TEST(DeviceConnection, FailedTunnelLogsItsErrorLine) {
    enum class Daemon { resetsUnread, readsThenHangsUp, sendsGarbage, silentUntilOwnClose };
    struct Case {
        const char* name;
        Daemon daemon;
        std::vector<std::string> lines; // each logged line begins with its entry
        bool closedOutcome;             // internalError of the closed connection, else of the unframeable data
    };
    // The expected line is built from the platform's own text for connection_reset, so it matches
    // whatever wording the system uses.
    const std::string reset = "error: " + make_error_code(boost::system::errc::connection_reset).message();
    const std::vector<Case> cases{
        {"reset by the daemon", Daemon::resetsUnread, {reset}, true},
        {"daemon hangs up", Daemon::readsThenHangsUp, {}, true},
        {"own close", Daemon::silentUntilOwnClose, {}, true},
        {"unframeable reply",
         Daemon::sendsGarbage,
         {"error: usbmux packet of 2147483647 bytes exceeds the limit"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemLog::MemoryRecorder recorder;
        asio::io_context io;
        asio::local::stream_protocol::socket socket(io), daemonEnd(io);
        // A connected socket pair replaces the daemon socket, so no asyncOpenDaemonSocket is
        // needed, and daemonEnd plays the daemon directly.
        asio::local::connect_pair(socket, daemonEnd);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                switch (c.daemon) {
                case Daemon::resetsUnread:
                    // The Connect arrives and is never read: the close is a reset.
                    co_await daemonEnd.async_wait(asio::socket_base::wait_read, awaitable);
                    daemonEnd.close();
                    break;
                case Daemon::readsThenHangsUp: {
                    // The whole Connect is read: the close is a plain end of stream.
                    std::array<std::uint8_t, 16> header;
                    co_await asio::async_read(daemonEnd, asio::buffer(header), awaitable);
                    const auto decoded =
                        decodeHeader(std::span<const std::uint8_t, headerSize>(header), defaultMaxPacketSize);
                    std::string rest(decoded ? decoded->payloadLength : 0, '\0');
                    co_await asio::async_read(daemonEnd, asio::buffer(rest), awaitable);
                    daemonEnd.close();
                    break;
                }
                case Daemon::sendsGarbage: {
                    // A header announcing a packet far beyond the limit.
                    const std::array<std::uint8_t, 16> header{0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0,
                                                              8,    0,    0,    0,    1, 0, 0, 0};
                    co_await asio::async_write(daemonEnd, asio::buffer(header), awaitable);
                    break;
                }
                case Daemon::silentUntilOwnClose: {
                    // After 1 ms the client's own socket is closed while it waits for the Result.
                    // This case expects no error line in the log.
                    asio::steady_timer timer(io, std::chrono::milliseconds(1));
                    co_await timer.async_wait(awaitable);
                    socket.close();
                    break;
                }
                }
            },
            asio::detached);
        std::optional<std::expected<Data, DeviceConnectionError>> outcome;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { outcome = co_await asyncConnectToDevice(socket, 1, 12418); },
            asio::detached);
        io.run_for(std::chrono::seconds(60));
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->has_value());
        ASSERT_TRUE(outcome->error().isInternalError());
        const auto ns = outcome->error().internal()->nsError();
        // The two outcomes are told apart only by whether the error has the closed-connection
        // domain and code; for the garbage case the test expects false.
        EXPECT_EQ(ns.domain == "co.quillstream.usb-mux" && ns.code == -1123, c.closedOutcome) << ns.domain;
        std::vector<std::string> errorLines;
        // Only messages in the usbmux subsystem that begin with "error:" are counted, which is the
        // prefix errorCaught writes.
        for (const auto& line : recorder.messages("co.quillstream.USBMux"))
            if (line.starts_with("error:")) errorLines.push_back(line);
        // The count must match exactly, so a duplicated or missing error line fails the case.
        ASSERT_EQ(errorLines.size(), c.lines.size()) << ::testing::PrintToString(errorLines);
        for (std::size_t i = 0; i < errorLines.size(); ++i)
            EXPECT_TRUE(errorLines[i].starts_with(c.lines[i])) << errorLines[i];
        // Every failed case closes the socket, whether the failure came from the peer, the decoder
        // or our own close.
        EXPECT_FALSE(socket.is_open());
    }
}

TEST(DeviceConnection, NoDaemonSocket) {
    USBMuxFixtures::TempDir dir;
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io);
    std::optional<std::expected<void, boost::system::error_code>> opened;
    // Nothing exists at this path in the fresh temporary directory, so the open fails before any
    // connect is attempted.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { opened = co_await asyncOpenDaemonSocket(socket, dir / "none"); },
        asio::detached);
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(opened.has_value());
    ASSERT_FALSE(opened->has_value());
    // A missing socket file shows up as no_such_file_or_directory from the open itself.
    EXPECT_EQ(opened->error(), boost::system::errc::no_such_file_or_directory);
}

} // namespace
