// The device listener against the scripted daemon, over a real Unix socket.

#include <gtest/gtest.h>

#include <atomic>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <future>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "FakeUSBMuxd/Daemon.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "ScriptedDaemonTest.hpp"
#include "USBMuxFixtures.hpp"
#include "USBMux/DeviceListener.hpp"

using Foundation::Data;
using Foundation::PropertyList;
using namespace USBMux;

namespace {

using USBMuxFixtures::TempDir;

std::vector<std::uint32_t> ids(const std::vector<Device>& devices) {
    std::vector<std::uint32_t> out;
    for (const auto& d : devices) out.push_back(d.id);
    return out;
}

// What the listener published and called back, in order, with a way to wait for it. Made
// before the listener, so that it outlives the listener's queued work.
class Recorder {
public:
    void observe(DeviceListener& listener) {
        subscription_ = listener.attachedDevices.subscribe([this](const std::vector<Device>& devices) {
            std::lock_guard lock(mutex_);
            lists_.push_back(devices);
            changed_.notify_all();
        });
        listener.onDeviceAttached = [this](DeviceListener& l, const Device& device) {
            // The list already holds the device when the callback runs. (Read before taking
            // our lock: the list's subscribers run under the list's own lock.)
            const auto now = l.attachedDevices.value();
            std::lock_guard lock(mutex_);
            events_.push_back("attached " + std::to_string(device.id) +
                              (std::ranges::find(now, device) != now.end() ? "" : " (not in list)"));
            changed_.notify_all();
        };
        listener.onDeviceDetatched = [this](DeviceListener&, std::uint32_t id) {
            std::lock_guard lock(mutex_);
            events_.push_back("detached " + std::to_string(id));
            changed_.notify_all();
        };
    }

    // Waits until the latest published list has these device numbers.
    bool waitForIds(const std::vector<std::uint32_t>& expected) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return !lists_.empty() && ids(lists_.back()) == expected; });
    }
    bool waitForEvents(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::vector<Device>> lists() {
        std::lock_guard lock(mutex_);
        return lists_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<Device>> lists_;
    std::vector<std::string> events_;
    Foundation::Cancellable subscription_;
};

class DeviceListenerTest : public USBMuxFixtures::ScriptedDaemonTest {};

// The two ways a daemon that is not running looks to its clients: no socket file, or one left
// behind with nobody listening on it.
TEST(DeviceListener, NoDaemonBehindTheSocketPath) {
    TempDir dir;
    const std::string stale = dir / "stale";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd); // the file stays, nobody listens
    }
    const std::vector<std::pair<std::string, int>> cases = {{dir / "absent", ENOENT}, {stale, ECONNREFUSED}};
    for (const auto& [path, code] : cases) {
        DeviceListener listener(path);
        auto token = listener.start();
        ASSERT_FALSE(token.has_value()) << path;
        const auto error = token.error().nsError();
        EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
        EXPECT_EQ(error.code, code) << path;
        EXPECT_TRUE(listener.attachedDevices.value().empty());
        listener.stop(); // nothing to stop
    }
}

TEST_F(DeviceListenerTest, ListenRequestAsTheDaemonSawIt) {
    DeviceListener listener(daemon->socketPath());
    ASSERT_TRUE(listener.start().has_value());
    ASSERT_TRUE(daemon->waitFor([&] { return !daemon->requests().empty(); }));
    const auto request = daemon->requests().front();
    EXPECT_EQ(request.version, 1u);
    EXPECT_EQ(request.messageType, 8u);
    EXPECT_EQ(request.tag, 0u);
    ASSERT_TRUE(request.root.has_value());
    EXPECT_EQ(*request.root,
              PropertyList(PropertyList::Dictionary{
                  {"MessageType", "Listen"}, {"ProgName", "usb-connect"}, {"ClientVersionString", "1"}}));
}

TEST_F(DeviceListenerTest, AttachAndDetach) {
    daemon->attach(1);
    Recorder recorder;
    DeviceListener listener(daemon->socketPath());
    recorder.observe(listener);
    ASSERT_TRUE(listener.start().has_value());
    ASSERT_TRUE(recorder.waitForIds({1}));
    daemon->attach(2);
    ASSERT_TRUE(recorder.waitForIds({1, 2}));
    daemon->detach(1);
    ASSERT_TRUE(recorder.waitForIds({2}));
    daemon->detach(7); // not listed: the list stays, the callback still comes
    ASSERT_TRUE(recorder.waitForEvents(4));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"attached 1", "attached 2", "detached 1", "detached 7"}));
    EXPECT_EQ(listener.attachedDevices.value(), (std::vector<Device>{Device{2, FakeUSBMuxd::defaultProperties(2)}}));
}

// Result and several Attached in one write, as the daemon answers a Listen.
TEST_F(DeviceListenerTest, SeveralMessagesInOneRead) {
    daemon->attachAll({5, 3, 9});
    Recorder recorder;
    DeviceListener listener(daemon->socketPath());
    recorder.observe(listener);
    ASSERT_TRUE(listener.start().has_value());
    ASSERT_TRUE(recorder.waitForIds({5, 3, 9}));
    daemon->attachAll({11, 12});
    ASSERT_TRUE(recorder.waitForIds({5, 3, 9, 11, 12}));
    ASSERT_TRUE(recorder.waitForEvents(5));
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"attached 5", "attached 3", "attached 9", "attached 11", "attached 12"}));
}

// Every message reaches the listener one byte per read.
TEST_F(DeviceListenerTest, MessageSplitAtEveryByte) {
    daemon->setChunkSize(1);
    daemon->attachAll({1, 2});
    Recorder recorder;
    DeviceListener listener(daemon->socketPath());
    recorder.observe(listener);
    ASSERT_TRUE(listener.start().has_value());
    ASSERT_TRUE(recorder.waitForIds({1, 2}));
    daemon->detach(1);
    ASSERT_TRUE(recorder.waitForIds({2}));
    daemon->attach(4);
    ASSERT_TRUE(recorder.waitForIds({2, 4}));
    EXPECT_EQ(listener.attachedDevices.value()[1], (Device{4, FakeUSBMuxd::defaultProperties(4)}));
}

TEST_F(DeviceListenerTest, StartingTwiceOpensOneConnectionAndListsEachPhoneOnce) {
    daemon->attachAll({1, 2});
    Recorder recorder;
    DeviceListener listener(daemon->socketPath());
    recorder.observe(listener);
    auto first = listener.start();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(recorder.waitForIds({1, 2}));
    auto second = listener.start();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(daemon->acceptedConnectionCount(), 1u);
    EXPECT_EQ(daemon->requests().size(), 1u);

    // An Attached for a listed phone replaces its entry in place.
    PropertyList::Dictionary renamed = FakeUSBMuxd::defaultProperties(1);
    renamed.emplace_back("Name", "renamed");
    daemon->attach(1, renamed);
    ASSERT_TRUE(recorder.waitForEvents(3));
    EXPECT_EQ(listener.attachedDevices.value(),
              (std::vector<Device>{Device{1, renamed}, Device{2, FakeUSBMuxd::defaultProperties(2)}}));

    // After the daemon drops the connection, start() listens again; the daemon announces
    // every phone again and the list still holds each once. The owner hears of the close.
    // A callback whose handle went is not kept, and does not run.
    std::promise<void> heard;
    auto heardHandle = first->whenClosed([&heard] { heard.set_value(); });
    std::atomic<int> forgotten = 0;
    {
        auto dropped = first->whenClosed([&forgotten] { ++forgotten; });
        EXPECT_EQ(second->closeCallbackCount(), 2u) << "one connection, seen through either token";
    }
    EXPECT_EQ(first->closeCallbackCount(), 1u);
    daemon->closeListenConnections();
    ASSERT_EQ(heard.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(first->waitUntilClosed(std::chrono::seconds(30)));
    EXPECT_EQ(forgotten, 0);
    EXPECT_EQ(first->closeCallbackCount(), 0u);
    int late = 0;
    auto lateHandle = first->whenClosed([&late] { ++late; });
    EXPECT_FALSE(lateHandle) << "nothing left to cancel";
    EXPECT_EQ(late, 1) << "a connection closed already runs the callback at once";
    EXPECT_TRUE(second->isClosed());
    auto third = listener.start();
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(third->isClosed());
    ASSERT_TRUE(recorder.waitForEvents(5));
    EXPECT_EQ(daemon->acceptedConnectionCount(), 2u);
    EXPECT_EQ(ids(listener.attachedDevices.value()), (std::vector<std::uint32_t>{1, 2}));
    for (const auto& list : recorder.lists()) {
        auto seen = ids(list);
        std::ranges::sort(seen);
        EXPECT_EQ(std::ranges::adjacent_find(seen), seen.end()) << "a published list held a phone twice";
    }
}

TEST_F(DeviceListenerTest, UnknownRepliesAreIgnoredAndABrokenStreamIsClosed) {
    daemon->attach(1);
    Recorder recorder;
    DeviceListener listener(daemon->socketPath());
    recorder.observe(listener);
    auto token = listener.start();
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(recorder.waitForIds({1}));
    // An unknown reply, a payload that is no property list, a Result 1: nothing changes.
    Data noise = USBMuxFixtures::packet(PropertyList::Dictionary{{"MessageType", "Paired"}, {"DeviceID", 3}});
    Data junk = Data::fromString("garbage");
    writeHeader(noise, static_cast<std::uint32_t>(junk.size()), 0);
    noise.append(junk.span());
    noise.append(USBMuxFixtures::resultPacket(1).span());
    noise.append(USBMuxFixtures::attachedPacket(2).span());
    daemon->sendRaw(noise);
    ASSERT_TRUE(recorder.waitForIds({1, 2}));
    EXPECT_FALSE(token->isClosed());
    // A header that cannot be right: the connection is closed, the list kept.
    Data bad;
    writeHeader(bad, 5 * 1024 * 1024, 0);
    daemon->sendRaw(bad);
    ASSERT_TRUE(token->waitUntilClosed(std::chrono::seconds(30)));
    EXPECT_EQ(ids(listener.attachedDevices.value()), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(DeviceListenerTest, StopClosesAndTheListenerCanGoWithWorkQueued) {
    daemon->attachAll({1, 2, 3});
    Recorder recorder;
    auto listener = std::make_unique<DeviceListener>(daemon->socketPath());
    recorder.observe(*listener);
    auto token = listener->start();
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(recorder.waitForIds({1, 2, 3}));
    listener->stop();
    EXPECT_TRUE(token->isClosed());
    EXPECT_TRUE(daemon->waitFor([&] { return daemon->listenConnectionCount() == 0; }));
    EXPECT_EQ(ids(listener->attachedDevices.value()), (std::vector<std::uint32_t>{1, 2, 3}));

    // Released right after a burst: queued work finds it gone.
    auto second = std::make_unique<DeviceListener>(daemon->socketPath());
    ASSERT_TRUE(second->start().has_value());
    daemon->attachAll({4, 5, 6, 7});
    second.reset();
    listener.reset();
}

// On a loop group of its own: the listener works from any other thread, and a start on one of
// the group's threads (which would wait for its own loop) is refused at once.
TEST_F(DeviceListenerTest, RunsOnTheGivenLoopGroup) {
    daemon->attach(3);
    auto group = std::make_shared<Foundation::EventLoopGroup>(1);
    Recorder recorder;
    DeviceListener listener(daemon->socketPath(), group);
    recorder.observe(listener);

    std::promise<std::expected<ListenToken, Foundation::Error>> onLoop;
    boost::asio::post(group->executor(), [&] { onLoop.set_value(listener.start()); });
    const auto refused = onLoop.get_future().get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().nsError().domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(refused.error().nsError().code, EDEADLK);

    auto token = listener.start();
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(recorder.waitForIds({3}));
    listener.stop();
    EXPECT_TRUE(token->isClosed());
    EXPECT_TRUE(daemon->waitFor([&] { return daemon->listenConnectionCount() == 0; }));
}

// The asynchronous start and stop work from the group's own loop, where the blocking ones
// cannot wait: the start completes there with an open connection, the stop once it has closed.
TEST_F(DeviceListenerTest, StartsAndStopsAsynchronouslyOnItsOwnLoop) {
    daemon->attach(5);
    auto group = std::make_shared<Foundation::EventLoopGroup>(1);
    Recorder recorder;
    DeviceListener listener(daemon->socketPath(), group);
    recorder.observe(listener);

    std::promise<std::expected<ListenToken, Foundation::Error>> started;
    boost::asio::post(group->executor(), [&] {
        listener.startAsync([&](std::expected<ListenToken, Foundation::Error> token) {
            EXPECT_TRUE(group->isLoopThread());
            started.set_value(std::move(token));
        });
    });
    auto token = started.get_future().get();
    ASSERT_TRUE(token.has_value()) << token.error().localizedDescription();
    ASSERT_TRUE(recorder.waitForIds({5}));

    std::promise<void> stopped;
    boost::asio::post(group->executor(), [&] { listener.stopAsync([&] { stopped.set_value(); }); });
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(token->isClosed());
    EXPECT_TRUE(daemon->waitFor([&] { return daemon->listenConnectionCount() == 0; }));
}

// A stop while the connection is still being opened ends it: every start waiting for it fails,
// and the stop completes.
TEST_F(DeviceListenerTest, AStopWhileOpeningFailsTheWaitingStarts) {
    DeviceListener listener(daemon->socketPath());
    std::promise<std::expected<ListenToken, Foundation::Error>> first, second;
    std::promise<void> stopped;
    listener.startAsync([&](auto r) { first.set_value(std::move(r)); });
    listener.startAsync([&](auto r) { second.set_value(std::move(r)); });
    listener.stopAsync([&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto a = first.get_future().get();
    auto b = second.get_future().get();
    // The stop came after the starts on the strand: either the Listen went out first (both see
    // the one connection, now closed) or the connect was cut short (both fail alike).
    EXPECT_EQ(a.has_value(), b.has_value());
    if (a) {
        EXPECT_TRUE(a->isClosed());
        EXPECT_TRUE(b->isClosed());
    }
    EXPECT_LE(daemon->acceptedConnectionCount(), 1u);
}

} // namespace
