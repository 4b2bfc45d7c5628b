// USBDevice: its identity, its "/v0/info" polling through the daemon's tunnel, and a whole
// upload to the fake phone through the tunnel, stored byte for byte.

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/JSON.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/URL.hpp"
#include "Foundation/UUID.hpp"
#include "SonavelConnect/Multipart.hpp"
#include "SonavelConnect/TaskRequest.hpp"
#include "SonavelConnectModels/Song_V0.hpp"
#include "SonavelConnectModels/TokenScope.hpp"
#include "Sonavel_Transfer/USBDevice.hpp"
#include "Sonavel_Transfer/USBDeviceClient.hpp"
#include "TestSupport.hpp"

using namespace USBDeviceTest;
using Sonavel_Transfer::USBDevice;
using Sonavel_Transfer::USBDeviceClient;
using SonavelConnect::ConnectionStatus;
namespace M = SonavelConnectModels;

namespace {

class USBDeviceTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Devices end on the main queue, after the work they posted there.
        devices.clear();
        main->runUntilIdle();
    }
    std::shared_ptr<USBDevice> make(std::uint32_t deviceId, const std::string& socketPath) {
        auto device = USBDevice::make(USBMux::Device{deviceId, FakeUSBMuxd::defaultProperties(deviceId)}, makeKeyPair(), socketPath);
        devices.push_back(device);
        return device;
    }

    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    std::vector<std::shared_ptr<USBDevice>> devices;
};

class USBDeviceWithPhoneTest : public USBDeviceTest {
protected:
    void SetUp() override { ASSERT_TRUE(env.ready()); }
    DaemonWithPhone env;
};

} // namespace

TEST_F(USBDeviceTest, IdentityFromTheDeviceNumber) {
    TempDir dir;  // no daemon here: the devices try once and end disconnected
    struct Case {
        std::uint32_t id;
        const char* identifier;
    };
    for (const auto& c : {Case{3, "USBDevice_3"}, Case{12, "USBDevice_12"}, Case{0, "USBDevice_0"},
                          Case{4294967295u, "USBDevice_4294967295"}}) {
        SCOPED_TRACE(c.identifier);
        auto device = make(c.id, dir / "usbmuxd");
        EXPECT_EQ(device->identifier(), c.identifier);
        EXPECT_EQ(device->name(), "USB Device");
        EXPECT_EQ(device->appName(), "unknown");
        EXPECT_EQ(device->availableDiskSpace(), -1);
        EXPECT_FALSE(device->canReconnect());
        EXPECT_EQ(device->device().id, c.id);
        EXPECT_EQ(device->device().properties, FakeUSBMuxd::defaultProperties(c.id));
        const auto client = std::dynamic_pointer_cast<USBDeviceClient>(device->client());
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->deviceId(), c.id);
        EXPECT_EQ(client->port(), 12418);
        EXPECT_EQ(client->socketPath(), dir / "usbmuxd");
        // Made connecting; with no daemon the first check fails.
        EXPECT_EQ(device->status(), ConnectionStatus::connecting);
        ASSERT_TRUE(main->runUntil([&] { return device->status() == ConnectionStatus::disconnected; }));
        EXPECT_EQ(device->name(), "USB Device");
    }
    EXPECT_EQ(USBDevice::identifierFor(7), "USBDevice_7");
}

TEST_F(USBDeviceWithPhoneTest, PollsInfoThroughTheTunnelUntilTheDaemonRefuses) {
    auto device = make(DaemonWithPhone::deviceId, env.socketPath());
    int changes = 0;
    auto subscription = device->objectDidChange().subscribe([&changes] { ++changes; });

    ASSERT_TRUE(main->runUntil([&] { return device->status() == ConnectionStatus::connected; }));
    EXPECT_EQ(device->name(), "Fake Phone");  // the phone's own name replaces "USB Device"
    EXPECT_EQ(device->appName(), "co.quillstream.sonavel-ios");
    EXPECT_GE(device->availableDiskSpace(), 0);
    EXPECT_EQ(device->identifier(), "USBDevice_3");

    // Each one-second tick asks "/v0/info" on a daemon connection of its own.
    for (int tick = 0; tick < 3; ++tick) {
        const int before = changes;
        main->advance(std::chrono::seconds(1));
        ASSERT_TRUE(main->runUntil([&] { return changes > before; })) << "tick " << tick;
        EXPECT_EQ(device->status(), ConnectionStatus::connected);
    }
    const auto connects = connectRequests(*env.daemon);
    EXPECT_EQ(connects.size(), 4u);
    for (const auto& r : connects) {
        EXPECT_EQ(integerMember(r, "DeviceID"), 3);
        EXPECT_EQ(integerMember(r, "PortNumber"), 33328);
    }
    EXPECT_EQ(env.daemon->tunnelCount(), 4u);

    // The phone app goes away: the daemon refuses the next Connect and the device disconnects.
    env.daemon->setConnectResult(DaemonWithPhone::deviceId, 3);
    main->advance(std::chrono::seconds(1));
    ASSERT_TRUE(main->runUntil([&] { return device->status() == ConnectionStatus::disconnected; }));
    EXPECT_EQ(env.daemon->tunnelCount(), 4u);
    EXPECT_EQ(device->name(), "Fake Phone");  // the last info stays
}

TEST_F(USBDeviceWithPhoneTest, UploadsAFileThroughTheTunnelByteForByte) {
    auto device = make(DaemonWithPhone::deviceId, env.socketPath());
    ASSERT_TRUE(main->runUntil([&] { return device->status() == ConnectionStatus::connected; }));

    Waiter<SonavelConnect::TransferDevice::TokenResult> tokenWaiter;
    device->requestToken("Test Mac", {M::TokenScope::transfer}, tokenWaiter.callback());
    const auto token = tokenWaiter.wait();
    ASSERT_TRUE(token);
    ASSERT_TRUE(*token) << token->error().errorDescription();

    // Several file chunks' worth of bytes that repeat nothing, so that a lost, doubled or
    // reordered chunk shows.
    std::string audio(3 * SonavelConnect::multipartFileChunkSize + 4097, '\0');
    std::mt19937 random(12418);
    for (auto& c : audio) c = static_cast<char>(random());
    const auto audioPath = env.dir.path() / "Track One.mp3";
    std::ofstream(audioPath, std::ios::binary) << audio;

    M::Song_V0 song;
    song.identifier = "usb-song-1";
    song.title = "Track One";
    song.artist = "Band";
    song.albumTitle = "Record";
    const auto record = Foundation::JSONEncoder().encode(song);
    ASSERT_TRUE(record);
    const std::string boundary = Foundation::UUID().uuidString();
    auto body = SonavelConnect::multipartBodyStream("Track One", std::string("Band"), Foundation::URL::fileURL(audioPath.string()),
                                                    std::string(M::Song_V0::containerType), *record, boundary);
    ASSERT_TRUE(body) << body.error().localizedDescription();

    SonavelConnect::TaskRequest upload;
    upload.urlRequest = SonavelConnect::URLRequest(*Foundation::URL::fromString("/v0/transfer"));
    upload.urlRequest.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
    upload.stream = *body;
    Waiter<SonavelConnect::TransferDevice::TransferResult> sent;
    device->transfer(upload, **token, sent.callback());
    const auto result = sent.wait();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().localizedDescription();

    std::ifstream in(env.phone->songFolder(song.identifier) / "audio.mp3", std::ios::binary);
    ASSERT_TRUE(in) << "nothing stored";
    const std::string stored{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(stored.size(), audio.size());
    EXPECT_TRUE(stored == audio) << "stored bytes differ";

    // Info, token and upload: three requests, three daemon connections, three tunnels.
    EXPECT_EQ(connectRequests(*env.daemon).size(), 3u);
    EXPECT_EQ(env.daemon->tunnelCount(), 3u);
}
