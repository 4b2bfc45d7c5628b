// A stopped manager starts no work: the preparations waiting in its queue never ask their
// providers, and its device stops polling the phone (a scripted phone over loopback counts
// what reaches it), until a new manager takes the device again.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/ManualMainQueue.hpp"
#include "ScriptedPhone.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "TestSupport/Wait.hpp"

using namespace SonavelConnect;
using namespace SonavelConnect::ConnectFixtures;
using namespace std::chrono_literals;
using Status = TransferTask::Status;

namespace {

class StoppedManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(phone.ready());
        client = phone.newClient();
        device = TransferDevice::make(client, "Phone", "scripted");
        manager = TransferManager::make(device);
    }
    void TearDown() override {
        manager.reset();
        device.reset();
        // Requests still on their way end, and their answers land on this queue, before it goes.
        EXPECT_TRUE(eventually([&] { return client->requestsPending() == 0; }));
        main->runUntilIdle();
    }

    // Whether the phone has been polled `count` times once a second after second has passed: a
    // tick that comes while the last poll's answer is still on its way asks nothing, so this
    // turns the clock on until one asks, or the wait's bound passes.
    bool pollsReach(int count) {
        const auto deadline = std::chrono::steady_clock::now() + TestSupport::defaultTimeout;
        while (phone.count("/v0/info") < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            main->advance(1s);
            main->runUntil([&] { return phone.count("/v0/info") >= count; }, 20ms);
        }
        return phone.count("/v0/info") == count;
    }

    // For conditions that other threads make true without posting to the main queue: runs the
    // queue while checking again every few milliseconds.
    bool eventually(const std::function<bool()>& condition) { return TestSupport::pumpAndPollUntil(*main, condition); }

    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    ScriptedPhone phone;
    std::shared_ptr<ConnectClient> client;
    std::shared_ptr<TransferDevice> device;
    std::shared_ptr<TransferManager> manager;
};

// Data providers that count their calls and answer only when told, so that the first ones hold
// the preparation queue's slots for as long as the test wants.
struct HeldProviders {
    std::mutex mutex;
    std::size_t calls = 0;
    std::vector<TransferTask::ProviderReply> held;

    std::size_t callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Answers every held call with an error; whether there was one.
    bool answerHeld() {
        std::vector<TransferTask::ProviderReply> replies;
        {
            std::lock_guard lock(mutex);
            replies.swap(held);
        }
        for (auto& reply : replies) reply(std::unexpected(Foundation::Error(Foundation::NSError("test", 1, "gone"))));
        return !replies.empty();
    }
};

TEST_F(StoppedManagerTest, PreparationsWaitingInItsQueueNeverAskTheirProviders) {
    auto providers = std::make_shared<HeldProviders>();
    std::vector<std::shared_ptr<TransferTask>> tasks;
    for (int i = 0; i < 20; ++i) {
        tasks.push_back(std::make_shared<TransferTask>("T" + std::to_string(i), "Row", "",
                                                       [providers](TransferTask::ProviderReply reply) {
                                                           std::lock_guard lock(providers->mutex);
                                                           ++providers->calls;
                                                           providers->held.push_back(std::move(reply));
                                                       }));
    }
    manager->addTasks(tasks);
    constexpr auto width = TransferManager::processTaskQueueWidth;
    static_assert(width < 20);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return providers->callCount() == width; }));
    ASSERT_EQ(manager->processTaskQueue()->operationCount(), tasks.size()) << "the rest wait in the queue";

    manager->stop();
    for (const auto& task : tasks) EXPECT_EQ(task->status(), Status::failure) << task->persistentId();

    // The running preparations end; whatever the queue still held would start as they do. Once
    // the queue is empty (and nothing is left to answer or to run), no provider can be called.
    const auto queue = manager->processTaskQueue();
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::defaultTimeout;
    for (;;) {
        const bool busy = queue->operationCount() > 0;
        bool worked = providers->answerHeld();
        worked = main->runUntilIdle() > 0 || worked;
        if (!busy && !worked) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << queue->operationCount() << " operations left";
        std::this_thread::yield();
    }
    EXPECT_EQ(providers->callCount(), width) << "a preparation that had not started asked its provider";
    for (const auto& task : tasks) EXPECT_EQ(task->status(), Status::failure) << task->persistentId();
}

TEST_F(StoppedManagerTest, ItsDeviceStopsPollingThePhoneUntilANewManagerTakesIt) {
    ASSERT_TRUE(main->runUntil([&] { return manager->status() == ConnectionStatus::connected; }));
    // One poll, answered and applied: the next tick would ask again.
    int applied = 0;
    auto changes = device->objectDidChange().subscribe([&] { ++applied; });
    const int before = phone.count("/v0/info");
    main->advance(1s);
    ASSERT_TRUE(eventually([&] { return phone.count("/v0/info") == before + 1 && applied > 0; }));
    ASSERT_TRUE(eventually([&] { return client->requestsPending() == 0; }));

    manager->stop();
    EXPECT_FALSE(device->isPolling());
    const int atStop = phone.count("/v0/info");
    main->advance(10s);
    // A stopped manager does not reconnect its device either.
    manager->disconnect();
    main->runUntilIdle();
    ASSERT_EQ(manager->status(), ConnectionStatus::disconnected);
    manager->reconnect();
    // A request is pending from the moment it is sent; once none is, what was sent has been
    // answered by the phone, which counted it.
    EXPECT_EQ(client->requestsPending(), 0u) << "the stopped manager's device asked the phone";
    ASSERT_TRUE(eventually([&] { return client->requestsPending() == 0; }));
    EXPECT_EQ(phone.count("/v0/info"), atStop);

    // The window's next manager for the same device follows the phone again.
    auto next = TransferManager::make(device);
    EXPECT_TRUE(device->isPolling());
    EXPECT_TRUE(pollsReach(atStop + 1));

    // The stopped manager let go of last (a drop held it) stops nothing of the newer one's.
    manager.reset();
    EXPECT_TRUE(device->isPolling()) << "the replaced manager's end stopped the new manager's poll";
    EXPECT_TRUE(pollsReach(atStop + 2));
}

} // namespace
