// Against Debian's usbmuxd: the daemon the program really talks to. The test starts it (as
// root) when none is running and stops it afterwards; a daemon it did not start is left alone.
// With no phone attached, what can be checked is that our requests are accepted and that the
// daemon's answers read as they should.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include "USBMux/DeviceConnection.hpp"
#include "USBMux/DeviceListener.hpp"
#include "USBMuxFixtures.hpp"

// GCC 12 mistakes the deallocation of Asio coroutine frames for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;
using namespace USBMux;

namespace {

const std::string socketPath(defaultSocketPath);

class RealUSBMuxd : public ::testing::Test {
protected:
    void SetUp() override {
        setProgName("usb-connect");
        setClientVersionString("1");
        const std::string problem = daemon.acquire();
        if (!problem.empty()) GTEST_SKIP() << "Debian's usbmuxd cannot be used here: " << problem;
    }
    void TearDown() override {
        daemon.release();
        setProgName("");
        setClientVersionString("");
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return USBMuxFixtures::runAwaitable(io, std::move(work));
    }

    // Sends one request and reads packets until one gives a message.
    asio::awaitable<std::optional<std::pair<USBMuxHeader, USBMuxMessage>>> exchange(USBMuxRequest request,
                                                                                    std::uint32_t tag) {
        asio::local::stream_protocol::socket socket(io);
        auto opened = co_await asyncOpenDaemonSocket(socket, socketPath);
        EXPECT_TRUE(opened.has_value());
        if (!opened) co_return std::nullopt;
        auto bytes = encodeRequest(request, tag);
        co_await asio::async_write(socket, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
        PacketDecoder decoder;
        std::array<std::uint8_t, 4096> buffer;
        for (;;) {
            auto [error, n] =
                co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            decoder.feed(std::span<const std::uint8_t>(buffer.data(), n));
            for (;;) {
                auto packet = decoder.next();
                EXPECT_TRUE(packet.has_value());
                if (!packet || !*packet) break;
                if (!(*packet)->root) continue;
                if (auto message = parseMessage(*(*packet)->root))
                    co_return std::pair{(*packet)->header, std::move(*message)};
            }
            if (error) co_return std::nullopt;
        }
    }

    USBMuxFixtures::RealDaemon daemon;
    asio::io_context io;
};

TEST_F(RealUSBMuxd, ListenIsAnsweredWithResultZeroAndOurTag) {
    auto reply = run(exchange(ListenRequest{}, 7));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first.tag, 7u);
    EXPECT_EQ(reply->second, USBMuxMessage(ResultMessage{0}));
}

TEST_F(RealUSBMuxd, ListDevicesIsAccepted) {
    auto reply = run(exchange(ListDevicesRequest{}, 3));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first.tag, 3u);
    ASSERT_TRUE(std::holds_alternative<DeviceListMessage>(reply->second));
}

// No phone is attached here, so the daemon refuses with its own code for an unknown device (2).
TEST_F(RealUSBMuxd, ConnectToAnAbsentDeviceFailsWithTheDaemonsCode) {
    asio::local::stream_protocol::socket socket(io);
    auto outcome = run([&]() -> asio::awaitable<std::expected<Foundation::Data, DeviceConnectionError>> {
        auto opened = co_await asyncOpenDaemonSocket(socket, socketPath);
        EXPECT_TRUE(opened.has_value());
        co_return co_await asyncConnectToDevice(socket, 424242, 12418);
    }());
    ASSERT_FALSE(outcome.has_value());
    ASSERT_NE(outcome.error().usb(), nullptr) << toNSError(outcome.error()).localizedDescription();
    EXPECT_EQ(*outcome.error().usb(), Error::unknown(2));
    EXPECT_FALSE(socket.is_open());
}

TEST_F(RealUSBMuxd, ListenerStaysConnectedAndListsNoPhone) {
    DeviceListener listener;
    auto token = listener.start();
    ASSERT_TRUE(token.has_value()) << token.error().localizedDescription();
    // The daemon would close a connection whose request it rejected; a second start() finding
    // it open shows it was accepted.
    auto again = listener.start();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->waitUntilClosed(std::chrono::milliseconds(200)));
    EXPECT_TRUE(listener.attachedDevices.value().empty());
    listener.stop();
    EXPECT_TRUE(token->isClosed());
}

} // namespace
