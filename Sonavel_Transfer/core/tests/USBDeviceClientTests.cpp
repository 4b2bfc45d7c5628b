// USBDeviceClient against the scripted daemon relaying to the fake phone: each request opens
// its own daemon connection, sends Connect for the phone and port, and speaks Noise and HTTP
// through the tunnel; refusals, an absent daemon, silence and early closes fail the request.

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/JSON.hpp"
#include "SonavelConnect/RequestError.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "Sonavel_Transfer/usb/USBDeviceClient.hpp"
#include "CoreFixtures.hpp"
#include "USBMux/DeviceConnectionError.hpp"

using namespace Sonavel_Transfer::CoreFixtures;
using Sonavel_Transfer::USBDeviceClient;
using SonavelConnect::ClientRequest;
using SonavelConnect::RequestError;
using SonavelConnect::RequestOutcome;
namespace M = SonavelConnectModels;

namespace {

// The daemon's refusal carried by a failed request, if that is what failed it.
const USBMux::DeviceConnectionError* tunnelError(const RequestOutcome& outcome) {
    // Returns null on success, for failures that are not connection errors, and for connection
    // errors whose cause is not a DeviceConnectionError. A plain system error from a missing
    // daemon socket therefore gives null here, which the no-daemon test checks.
    const auto* error = outcome.error();
    if (!error || error->kind() != RequestError::Kind::connectionError || !error->cause()) return nullptr;
    return error->cause()->as<USBMux::DeviceConnectionError>();
}

// Used as the failure message of assertions, so a failed expectation prints the request error's
// debug text rather than only the outcome's state.
std::string describe(const RequestOutcome& outcome) {
    if (const auto* e = outcome.error()) return e->debugDescription();
    return "success";
}

// Checks the header and the dictionary members of one request the daemon recorded. The same values
// are expected of every Connect, including the four of the concurrency test, so the tag stays 1
// and does not grow from one request to the next.
void expectConnectFor(const FakeUSBMuxd::ReceivedRequest& r, std::int64_t deviceId) {
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.messageType, 8u);
    EXPECT_EQ(r.tag, 1u);
    EXPECT_EQ(integerMember(r, "DeviceID"), deviceId);
    EXPECT_EQ(integerMember(r, "PortNumber"), 33328); // 12418 with its two bytes exchanged
    EXPECT_EQ(stringMember(r, "ProgName"), "usb-connect");
    EXPECT_EQ(stringMember(r, "ClientVersionString"), "1");
}

// Each test gets a fresh scripted daemon with the fake phone behind it. SetUp stops the test at
// once if that environment did not come up.
class USBDeviceClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env.ready()); }
    // The default device number is the fixture phone's, which the Connect checks expect to be 3.
    // Passing another number gives a client for a phone the daemon does not list. The socket path
    // points the client at the fixture daemon instead of the system default.
    std::shared_ptr<USBDeviceClient> makeClient(std::uint32_t deviceId = DaemonWithPhone::deviceId) {
        return std::make_shared<USBDeviceClient>(deviceId, 12418, makeKeyPair(), env.socketPath());
    }
    DaemonWithPhone env;
};

} // namespace

// Built without a socket path, the client falls back to the system daemon's socket. Device number
// and port are kept exactly as passed.
TEST(USBDeviceClientBasics, DefaultsToTheSystemDaemonSocket) {
    auto client = std::make_shared<USBDeviceClient>(7, 12418, makeKeyPair());
    EXPECT_EQ(client->socketPath(), "/var/run/usbmuxd");
    EXPECT_EQ(client->deviceId(), 7u);
    EXPECT_EQ(client->port(), 12418);
}

TEST(USBDeviceClientBasics, ClientsRunOnTheProcessLoops) {
    // An attached phone costs no thread: every client runs on the process's shared group.
    auto a = std::make_shared<USBDeviceClient>(7, 12418, makeKeyPair());
    auto b = std::make_shared<USBDeviceClient>(8, 12418, makeKeyPair());
    // The comparison is of pointers: both clients must hold the very same shared group, not equal
    // copies of it.
    EXPECT_EQ(a->eventLoopGroup(), Foundation::EventLoopGroup::shared());
    EXPECT_EQ(b->eventLoopGroup(), Foundation::EventLoopGroup::shared());
}

TEST_F(USBDeviceClientTest, InfoThroughTheTunnelWithTheConnectSentFirst) {
    auto client = makeClient();
    Foundation::Data peerKey;
    // The policy records the key it is shown, and returning an empty expected accepts it. The
    // recorded key is then compared with the phone's public key below.
    client->setPeerKeyPolicy([&peerKey](const Foundation::Data& key) -> std::expected<void, Foundation::Error> {
        peerKey = key;
        return {};
    });

    const auto outcome = sendAndWait(client, ClientRequest::info());
    ASSERT_TRUE(outcome.isSuccess()) << describe(outcome);
    ASSERT_TRUE(outcome.response()->head);
    EXPECT_EQ(outcome.response()->head->status, 200u);
    ASSERT_TRUE(outcome.response()->body);
    auto info = Foundation::JSONDecoder().decode<M::DeviceInfo>(*outcome.response()->body);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "Fake Phone");
    // The Noise handshake ran with the phone itself, through the tunnel.
    EXPECT_EQ(peerKey, env.phone->keyPair().publicKey);

    // One daemon connection, whose only request was the Connect; it became the tunnel.
    const auto requests = env.daemon->requests();
    // Exactly one recorded request means the client sent nothing to the daemon but the Connect.
    // After the daemon's answer, the connection carried only tunnelled bytes.
    ASSERT_EQ(requests.size(), 1u);
    expectConnectFor(requests[0], 3);
    EXPECT_EQ(env.daemon->acceptedConnectionCount(), 1u);
    EXPECT_EQ(env.daemon->tunnelCount(), 1u);
}

TEST_F(USBDeviceClientTest, EveryRequestOpensItsOwnDaemonConnection) {
    auto client = makeClient();
    // The handshake's key check runs on the connection's thread: record which threads those are.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    bool offTheLoops = false;
    // Two requests run at once below, so this callback can run on two loop threads together. The
    // mutex guards both the set and the flag.
    client->setPeerKeyPolicy([&](const Foundation::Data&) -> std::expected<void, Foundation::Error> {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        // Latches to true if the check ever runs on a thread that is not one of the shared group's
        // loops.
        offTheLoops = offTheLoops || !Foundation::EventLoopGroup::shared()->isLoopThread();
        return {};
    });
    // Two requests one after the other: the second may not reuse the first's daemon connection.
    for (int i = 0; i < 2; ++i) {
        const auto outcome = sendAndWait(client, ClientRequest::info());
        ASSERT_TRUE(outcome.isSuccess()) << describe(outcome);
    }
    // Two requests sent together: each has its own connection and its own Connect too.
    Waiter<RequestOutcome> first, second;
    // Both sends are issued before either wait, so the two requests are in flight together.
    client->send(ClientRequest::info(), first.callback());
    client->send(ClientRequest::info(), second.callback());
    for (auto* w : {&first, &second}) {
        auto outcome = w->wait();
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->isSuccess()) << describe(*outcome);
        if (outcome->isSuccess()) {
            EXPECT_EQ(outcome->response()->head->status, 200u);
        }
    }
    // Two sequential and two concurrent requests give four Connects. The counts of requests,
    // accepted connections and tunnels must all equal four, so no connection was shared and no
    // other message was sent.
    const auto connects = connectRequests(*env.daemon);
    ASSERT_EQ(connects.size(), 4u);
    for (const auto& r : connects) expectConnectFor(r, 3);
    EXPECT_EQ(env.daemon->requests().size(), 4u);
    EXPECT_EQ(env.daemon->acceptedConnectionCount(), 4u);
    EXPECT_EQ(env.daemon->tunnelCount(), 4u);
    // Every connection of the client ran on a thread of the process's shared loops.
    std::lock_guard lock(mutex);
    EXPECT_FALSE(offTheLoops);
    // At most one distinct thread per loop of the shared group. The test thread itself never
    // appears, so the key check never runs synchronously inside send.
    EXPECT_LE(threads.size(), Foundation::EventLoopGroup::shared()->threadCount());
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

TEST_F(USBDeviceClientTest, TheDaemonsRefusalFailsTheRequestWithItsResult) {
    struct Case {
        const char* name;
        std::uint32_t deviceId;
        std::optional<std::uint32_t> forcedResult;
        USBMux::Error expected;
    };
    // A forced result of 3 is expected to map to connectionRefused, and any other forced value
    // such as 5 to unknown with that value. Device 9 is not forced at all: the daemon's own answer
    // for a phone it does not list is expected to come out as unknown(2).
    const std::vector<Case> cases{
        {"refused", 3, 3, USBMux::Error::connectionRefused()},
        {"other result", 3, 5, USBMux::Error::unknown(5)},
        {"phone not listed", 9, std::nullopt, USBMux::Error::unknown(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The forced result stays on the daemon for that device, so the second case simply
        // overwrites the first case's 3 with 5.
        if (c.forcedResult) env.daemon->setConnectResult(c.deviceId, *c.forcedResult);
        auto client = makeClient(c.deviceId);
        const auto outcome = sendAndWait(client, ClientRequest::info());
        const auto* error = tunnelError(outcome);
        ASSERT_NE(error, nullptr) << describe(outcome);
        ASSERT_NE(error->usb(), nullptr);
        EXPECT_EQ(*error->usb(), c.expected);
    }
    // None of the refused Connects may have turned into a tunnel.
    EXPECT_EQ(env.daemon->tunnelCount(), 0u);
}

TEST(USBDeviceClientBareDaemon, RefusedConnectSendsNoNoiseByteAndClosesTheConnection) {
    TempDir dir;
    // A bare daemon that answers every Connect with result 3, giving a socket-level view of what
    // the client sends.
    BareDaemon daemon(dir / "usbmuxd", BareDaemon::Mode::answer, 3);
    auto client = std::make_shared<USBDeviceClient>(3, 12418, makeKeyPair(), dir / "usbmuxd");
    const auto outcome = sendAndWait(client, ClientRequest::info());
    const auto* error = tunnelError(outcome);
    ASSERT_NE(error, nullptr) << describe(outcome);
    ASSERT_NE(error->usb(), nullptr);
    EXPECT_EQ(*error->usb(), USBMux::Error::connectionRefused());

    // Waits until the client has closed its end, so the byte count below is final and cannot still
    // grow.
    ASSERT_TRUE(daemon.waitUntilClientClosed());
    // No byte followed the Connect, so the client did not begin the Noise handshake on a
    // connection the daemon refused.
    EXPECT_EQ(daemon.bytesAfterRequest(), 0u);
    const auto request = daemon.request();
    ASSERT_TRUE(request && request->root);
    // Reads the port straight from the parsed request, independently of the fixture daemon's
    // helpers.
    const auto* port = (*request->root)["PortNumber"];
    ASSERT_TRUE(port && port->integer());
    EXPECT_EQ(*port->integer(), 33328);
}

TEST(USBDeviceClientBareDaemon, DaemonClosingBeforeItsResultFailsTheRequest) {
    TempDir dir;
    // In close mode the daemon hangs up before sending any result. The failure is then internal
    // rather than a daemon result, so usb() is not checked; only the internal error's domain and
    // code are.
    BareDaemon daemon(dir / "usbmuxd", BareDaemon::Mode::close);
    auto client = std::make_shared<USBDeviceClient>(3, 12418, makeKeyPair(), dir / "usbmuxd");
    const auto outcome = sendAndWait(client, ClientRequest::info());
    const auto* error = tunnelError(outcome);
    ASSERT_NE(error, nullptr) << describe(outcome);
    ASSERT_TRUE(error->isInternalError());
    const auto inner = error->internal()->nsError();
    EXPECT_EQ(inner.domain, "co.quillstream.usb-mux");
    EXPECT_EQ(inner.code, -1123);
}

TEST(USBDeviceClientBareDaemon, SilentDaemonEndsAtTheIdleTimeOut) {
    TempDir dir;
    BareDaemon daemon(dir / "usbmuxd", BareDaemon::Mode::silent);
    auto client = std::make_shared<USBDeviceClient>(3, 12418, makeKeyPair(), dir / "usbmuxd");
    auto request = ClientRequest::info();
    // A one-second timeout keeps the test short, because the silent daemon never answers the
    // Connect.
    request.request().timeoutInterval = 1;
    const auto outcome = sendAndWait(client, request);
    ASSERT_FALSE(outcome.isSuccess());
    // The request ends as a timeout connection error, not as a daemon refusal.
    EXPECT_TRUE(outcome.error()->isConnectionError(RequestError::Kind::timeout)) << describe(outcome);
    ASSERT_TRUE(daemon.waitUntilClientClosed());
    EXPECT_EQ(daemon.bytesAfterRequest(), 0u);
}

TEST(USBDeviceClientNoDaemon, EveryRequestFailsAtConnect) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        int expectedErrno;
    };
    // A stale socket file: bound once, nobody listening any more.
    const std::string stale = dir / "stale";
    {
        // Binding without listening, then closing, leaves the socket file on disk with nobody
        // behind it, so a later connect gets ECONNREFUSED rather than ENOENT.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // A 200-character name plus the directory is longer than the fixed sun_path buffer of a Unix
    // socket address, so the connect attempt is expected to fail with ENAMETOOLONG.
    const std::vector<Case> cases{
        {"no socket", dir / "usbmuxd", ENOENT},
        {"nobody listening", stale, ECONNREFUSED},
        {"path too long", dir / std::string(200, 'x'), ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<USBDeviceClient>(3, 12418, makeKeyPair(), c.path);
        // Each client fails twice with the same error, so a first failure does not change how the
        // next request behaves.
        for (int i = 0; i < 2; ++i) {
            const auto outcome = sendAndWait(client, ClientRequest::info());
            ASSERT_FALSE(outcome.isSuccess());
            const auto* error = outcome.error();
            ASSERT_EQ(error->kind(), RequestError::Kind::connectionError) << describe(outcome);
            ASSERT_TRUE(error->cause());
            // The cause must be a SystemError whose code is the errno of the connect. No daemon
            // answered, so tunnelError finds nothing.
            const auto* system = error->cause()->as<SonavelConnect::SystemError>();
            ASSERT_NE(system, nullptr) << error->cause()->localizedDescription();
            EXPECT_EQ(system->code.value(), c.expectedErrno) << system->message;
            EXPECT_EQ(tunnelError(outcome), nullptr);
        }
    }
}
