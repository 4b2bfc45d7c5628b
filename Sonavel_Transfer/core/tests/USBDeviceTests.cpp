// USBDevice: its identity, its "/v0/info" polling through the daemon's tunnel, and whole
// transfers by a TransferManager to the fake phone through the tunnel, stored byte for byte.

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Cancellable.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/URL.hpp"
#include "SonavelConnect/Multipart.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "SonavelConnectModels/Song_V0.hpp"
#include "Sonavel_Transfer/usb/USBDevice.hpp"
#include "Sonavel_Transfer/usb/USBDeviceClient.hpp"
#include "CoreFixtures.hpp"

using namespace Sonavel_Transfer::CoreFixtures;
using Sonavel_Transfer::USBDevice;
using Sonavel_Transfer::USBDeviceClient;
using SonavelConnect::ConnectionStatus;
namespace M = SonavelConnectModels;

namespace {

// Fixture in which every device is created against a manual main queue that runs only when the
// test drives it.
class USBDeviceTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Devices end on the main queue, after the work they posted there.
        devices.clear();
        main->runUntilIdle();
    }
    // Every device made here is kept in devices, so TearDown can release it before draining the
    // queue. The properties are the fake daemon's defaults for that device number.
    std::shared_ptr<USBDevice> make(std::uint32_t deviceId, const std::string& socketPath) {
        auto device = USBDevice::make(USBMux::Device{deviceId, FakeUSBMuxd::defaultProperties(deviceId)}, makeKeyPair(),
                                      socketPath);
        devices.push_back(device);
        return device;
    }

    // Nothing posted to the main queue runs until the test calls runUntil, runUntilIdle or
    // advance. The one-second poll timer fires only through advance.
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    // Makes main the current main queue for the fixture's lifetime. Members are destroyed in
    // reverse order, so devices go before the scope and the queue.
    Foundation::MainQueue::ScopedCurrent scope{main};
    std::vector<std::shared_ptr<USBDevice>> devices;
};

// Adds the scripted daemon with the fake phone. SetUp stops the test if that environment did not
// come up.
class USBDeviceWithPhoneTest : public USBDeviceTest {
protected:
    void SetUp() override { ASSERT_TRUE(env.ready()); }
    DaemonWithPhone env;
};

} // namespace

TEST_F(USBDeviceTest, IdentityFromTheDeviceNumber) {
    // The socket path points into an empty directory, so every connect attempt finds no socket.
    TempDir dir; // no daemon here: the devices try once and end disconnected
    struct Case {
        std::uint32_t id;
        const char* identifier;
    };
    // Includes 0 and the largest 32-bit value, 4294967295. The identifier prints the full unsigned
    // number, with no sign and no wrap.
    for (const auto& c : {Case{3, "USBDevice_3"}, Case{12, "USBDevice_12"}, Case{0, "USBDevice_0"},
                          Case{4294967295u, "USBDevice_4294967295"}}) {
        SCOPED_TRACE(c.identifier);
        auto device = make(c.id, dir / "usbmuxd");
        EXPECT_EQ(device->identifier(), c.identifier);
        // Before any info arrives, these are the defaults: a generic name, unknown app name, disk
        // space -1, and no reconnect.
        EXPECT_EQ(device->name(), "USB Device");
        EXPECT_EQ(device->appName(), "unknown");
        EXPECT_EQ(device->availableDiskSpace(), -1);
        EXPECT_FALSE(device->canReconnect());
        EXPECT_EQ(device->device().id, c.id);
        EXPECT_EQ(device->device().properties, FakeUSBMuxd::defaultProperties(c.id));
        // The device's client must be a USBDeviceClient that carries the device number, port 12418
        // and the given socket path.
        const auto client = std::dynamic_pointer_cast<USBDeviceClient>(device->client());
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->deviceId(), c.id);
        EXPECT_EQ(client->port(), 12418);
        EXPECT_EQ(client->socketPath(), dir / "usbmuxd");
        // Made connecting; with no daemon the first check fails.
        EXPECT_EQ(device->status(), ConnectionStatus::connecting);
        ASSERT_TRUE(main->runUntil([&] { return device->status() == ConnectionStatus::disconnected; }));
        // A failed first check leaves the default name in place.
        EXPECT_EQ(device->name(), "USB Device");
    }
    EXPECT_EQ(USBDevice::identifierFor(7), "USBDevice_7");
}

TEST_F(USBDeviceWithPhoneTest, PollsInfoThroughTheTunnelUntilTheDaemonRefuses) {
    auto device = make(DaemonWithPhone::deviceId, env.socketPath());
    int changes = 0;
    // Counts change notifications, which are used below to detect that a poll's result has landed.
    auto subscription = device->objectDidChange().subscribe([&changes] { ++changes; });

    // The first check runs as soon as the device is made, with no time advanced.
    ASSERT_TRUE(main->runUntil([&] { return device->status() == ConnectionStatus::connected; }));
    EXPECT_EQ(device->name(), "Fake Phone"); // the phone's own name replaces "USB Device"
    EXPECT_EQ(device->appName(), "co.quillstream.sonavel-ios");
    EXPECT_GE(device->availableDiskSpace(), 0);
    EXPECT_EQ(device->identifier(), "USBDevice_3");

    // Each one-second tick asks "/v0/info" on a daemon connection of its own.
    for (int tick = 0; tick < 3; ++tick) {
        const int before = changes;
        // Advancing the manual clock by one second fires the poll timer once. The loop then waits
        // for the change that poll's answer causes.
        main->advance(std::chrono::seconds(1));
        ASSERT_TRUE(main->runUntil([&] { return changes > before; })) << "tick " << tick;
        EXPECT_EQ(device->status(), ConnectionStatus::connected);
    }
    const auto connects = connectRequests(*env.daemon);
    // Four Connects: the first check plus one for each of the three ticks.
    EXPECT_EQ(connects.size(), 4u);
    for (const auto& r : connects) {
        EXPECT_EQ(integerMember(r, "DeviceID"), 3);
        EXPECT_EQ(integerMember(r, "PortNumber"), 33328);
    }
    // Each of the four Connects became a tunnel of its own.
    EXPECT_EQ(env.daemon->tunnelCount(), 4u);

    // The phone app goes away: the daemon refuses the next Connect and the device disconnects.
    env.daemon->setConnectResult(DaemonWithPhone::deviceId, 3);
    main->advance(std::chrono::seconds(1));
    ASSERT_TRUE(main->runUntil([&] { return device->status() == ConnectionStatus::disconnected; }));
    // The refused Connect opened no tunnel, so the count stays at four.
    EXPECT_EQ(env.daemon->tunnelCount(), 4u);
    EXPECT_EQ(device->name(), "Fake Phone"); // the last info stays
}

TEST_F(USBDeviceWithPhoneTest, TransferManagerUploadsFilesThroughTheTunnelByteForByte) {
    using Status = SonavelConnect::TransferTask::Status;
    // Several file chunks' worth of bytes that repeat nothing, so that a lost, doubled or
    // reordered chunk shows; and an empty file.
    std::map<std::string, std::string> contents{
        {"usb-song-big", std::string(3 * SonavelConnect::multipartFileChunkSize + 4097, '\0')},
        {"usb-song-empty", std::string()}};
    // A fixed seed makes the random bytes the same on every run.
    std::mt19937 random(12418);
    for (auto& c : contents["usb-song-big"]) c = static_cast<char>(random());

    Foundation::CancellableSet subscriptions;
    std::map<std::string, std::vector<Status>> statuses;
    // Writes the song's bytes to a file, then builds a task whose provider returns that file with
    // minimal song metadata. It also records every status the task publishes, keyed by the task
    // id.
    const auto songTask = [&](const std::string& id) {
        const auto path = env.dir.path() / (id + ".mp3");
        std::ofstream(path, std::ios::binary) << contents[id];
        const auto url = Foundation::URL::fileURL(path.string());
        auto task = SonavelConnect::TransferTask::makeWithSyncProvider<M::Song_V0>(
            id, path.filename().string(), "",
            [id, url]() -> std::expected<SonavelConnect::DataProvider<M::Song_V0>, Foundation::Error> {
                M::Song_V0 song;
                song.identifier = id;
                song.title = "Title " + id;
                return SonavelConnect::DataProvider<M::Song_V0>{url, std::string(M::Song_V0::containerType), song,
                                                                std::nullopt, std::nullopt};
            });
        subscriptions.insert(
            task->statusPublisher().subscribe([&statuses, id](const Status& s) { statuses[id].push_back(s); }));
        return task;
    };
    // Drives the main queue until every task in the list reports a finished status, or runUntil
    // gives up.
    const auto allFinished = [&](const std::vector<std::shared_ptr<SonavelConnect::TransferTask>>& tasks) {
        return main->runUntil([&] {
            return std::ranges::all_of(
                tasks, [](const auto& t) { return SonavelConnect::TransferTask::isFinished(t->status()); });
        });
    };

    auto device = make(DaemonWithPhone::deviceId, env.socketPath());
    auto manager = SonavelConnect::TransferManager::make(device);
    const std::vector tasks{songTask("usb-song-big"), songTask("usb-song-empty")};
    manager->addTasks(tasks);
    ASSERT_TRUE(allFinished(tasks));
    // Each task must pass through these statuses exactly once and in this order. The empty file
    // goes through the same steps as the large one.
    const std::vector<Status> uploaded{Status::pending,    Status::preparing,        Status::awaitingSchedule,
                                       Status::scheduling, Status::awaitingTransfer, Status::transferring,
                                       Status::success};
    for (const auto& task : tasks) {
        EXPECT_EQ(statuses[task->persistentId()], uploaded) << task->persistentId();
        EXPECT_FALSE(task->error()) << task->error()->localizedDescription();
    }
    for (const auto& [id, bytes] : contents) {
        // The phone stores each song's audio in its own folder, located by the song id.
        std::ifstream in(env.phone->songFolder(id) / "audio.mp3", std::ios::binary);
        ASSERT_TRUE(in) << id << ": nothing stored";
        const std::string stored{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(stored.size(), bytes.size()) << id;
        EXPECT_TRUE(stored == bytes) << id << ": stored bytes differ";
    }
    // Every request went through a daemon Connect for this phone's port, each on its own tunnel.
    const auto connects = connectRequests(*env.daemon);
    // At least five Connects for the listed requests. The poll timer may add more, hence a lower
    // bound.
    EXPECT_GE(connects.size(), 5u); // info, token, two checks, two uploads (a poll may add more)
    for (const auto& r : connects) {
        EXPECT_EQ(integerMember(r, "DeviceID"), 3);
        EXPECT_EQ(integerMember(r, "PortNumber"), 33328);
    }
    // Every Connect, whatever its count, opened a tunnel, so none was refused.
    EXPECT_EQ(env.daemon->tunnelCount(), connects.size());

    // Sent again, the phone already has the song: the check through the tunnel skips it.
    statuses.erase("usb-song-big");
    const std::vector again{songTask("usb-song-big")};
    manager->addTasks(again);
    ASSERT_TRUE(allFinished(again));
    // The check finds the song already on the phone, so the task moves from scheduling straight to
    // skipped, without awaitingTransfer or transferring.
    EXPECT_EQ(statuses["usb-song-big"],
              (std::vector<Status>{Status::pending, Status::preparing, Status::awaitingSchedule, Status::scheduling,
                                   Status::skipped}));

    // The manager is released before the final drain, so work it posts while ending also runs.
    manager.reset();
    main->runUntilIdle();
}
