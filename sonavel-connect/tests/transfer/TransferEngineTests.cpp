// The engine against a scripted phone over loopback Noise: statuses of a table of files, the
// existence check, faults and token refresh, retries, queue widths and task groups.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Foundation/ManualMainQueue.hpp"
#include "ScriptedPhone.hpp"
#include "SonavelConnect/AuthenticationManager.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/FileReadError.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTaskGroup.hpp"
#include "SonavelLogging/LogManager.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TestSupport/Wait.hpp"
#include "TransferFixtures.hpp"

using namespace SonavelConnect;
using namespace SonavelConnect::ConnectFixtures;
using namespace std::chrono_literals;
namespace M = SonavelConnectModels;
using Status = TransferTask::Status;

namespace {

// The file part's bytes of an upload body, or nothing when it has none.
std::optional<std::string> filePart(const std::string& body) {
    const auto head = body.find("name=file; filename=\"");
    if (head == std::string::npos) return std::nullopt;
    const auto start = body.find("\r\n\r\n", head) + 4;
    const auto boundary = body.substr(2, body.find("\r\n") - 2);
    const auto end = body.rfind("\r\n--" + boundary + "--\r\n");
    return body.substr(start, end - start);
}

std::string containerOf(const std::string& body) {
    const auto name = body.find("Content-Type: application/json");
    const auto key = body.rfind("name=\"", name);
    return body.substr(key + 6, body.find('"', key + 6) - key - 6);
}

class TransferEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(phone.ready());
        client = phone.newClient();
    }
    void TearDown() override {
        manager.reset();
        device.reset();
        // Let requests still on their way end and their answers land, so that nothing posted to
        // this test's main queue is left behind.
        if (client) {
            const bool drained =
                eventually([&] { return client->requestsInFlight() == 0 && client->requestsWaiting() == 0; }, 30s);
            EXPECT_TRUE(drained) << client->requestsInFlight() << " in flight, " << client->requestsWaiting()
                                 << " waiting";
            main->runUntil([] { return false; }, 300ms);
        }
        main->runUntilIdle();
    }

    void start() {
        device = TransferDevice::make(client, "Phone", "scripted");
        manager = TransferManager::make(device);
    }

    // A song task for a file; its statuses are recorded.
    std::shared_ptr<TransferTask> songTask(const std::string& id, const std::filesystem::path& file) {
        const auto url = Foundation::URL::fileURL(file.string());
        auto task = TransferTask::makeWithSyncProvider<M::Song_V0>(
            id, file.filename().string(), "",
            [id, url]() -> std::expected<DataProvider<M::Song_V0>, Foundation::Error> {
                M::Song_V0 song;
                song.identifier = id;
                song.title = "Title " + id;
                return DataProvider<M::Song_V0>{url, std::string(M::Song_V0::containerType), song, std::nullopt,
                                                std::nullopt};
            });
        subscriptions.insert(
            task->statusPublisher().subscribe([this, id](const Status& s) { statuses[id].push_back(s); }));
        return task;
    }

    // Hundreds of uploads under the sanitizers on a loaded machine take minutes: the bound only
    // catches a hang, within ctest's own timeout.
    bool allFinished(const std::vector<std::shared_ptr<TransferTask>>& tasks) {
        return main->runUntil(
            [&] {
                return std::all_of(tasks.begin(), tasks.end(),
                                   [](const auto& t) { return TransferTask::isFinished(t->status()); });
            },
            std::chrono::minutes(4));
    }

    // For conditions that other threads change without posting to the main queue (the phone's
    // records): runs the main queue while checking again every few milliseconds.
    bool eventually(const std::function<bool()>& condition, std::chrono::seconds timeout = 60s) {
        return TestSupport::pumpAndPollUntil(*main, condition, timeout);
    }

    // The transfer side's info lines, as "category: message".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : recorder.entries()) {
            if (e.subsystem == "co.quillstream.sonavel-connect" && e.level == SystemLog::Level::info)
                out.push_back(e.category + ": " + e.message);
        }
        return out;
    }

    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    ScriptedPhone phone;
    TempFolder dir;
    std::shared_ptr<ConnectClient> client;
    std::shared_ptr<TransferDevice> device;
    std::shared_ptr<TransferManager> manager;
    Foundation::CancellableSet subscriptions;
    std::map<std::string, std::vector<Status>> statuses;
    SystemLog::MemoryRecorder recorder{SystemLog::Level::info};
};

// Counts the tasks it follows that are between the start of a run and its end (preparing to
// transferring), and the most at once.
struct UnderWay {
    std::size_t now = 0;
    std::size_t most = 0;

    void follow(const std::shared_ptr<TransferTask>& task, Foundation::CancellableSet& subscriptions) {
        subscriptions.insert(task->statusPublisher().subscribe([this, t = task.get()](const Status& s) {
            // The publisher sends before the status is stored: the old one is still readable.
            const auto was = t->status();
            const auto active = [](Status st) { return st != Status::pending && !TransferTask::isFinished(st); };
            if (active(s) && !active(was)) most = std::max(most, ++now);
            if (!active(s) && active(was)) --now;
        }));
    }
};

std::size_t countWith(const std::vector<std::shared_ptr<TransferTask>>& tasks, Status status) {
    return static_cast<std::size_t>(
        std::count_if(tasks.begin(), tasks.end(), [status](const auto& t) { return t->status() == status; }));
}

const std::vector<Status> uploaded = {Status::pending,    Status::preparing,        Status::awaitingSchedule,
                                      Status::scheduling, Status::awaitingTransfer, Status::transferring,
                                      Status::success};

TEST_F(TransferEngineTest, TableOfFilesGoesThroughTheirStatuses) {
    struct Case {
        std::string id;
        std::string name;
        std::size_t size;
        std::vector<Status> expected;
    };
    const std::vector<Case> cases = {
        {"S-MP3", "one.mp3", 4000, uploaded},
        {"S-FLAC", "two.flac", 2 * 1048576 + 3, uploaded},
        {"S-EMPTY", "empty.wav", 0, uploaded},
        {"S-QUOTE", "Caf\xC3\xA9 \"Live\" \xE2\x80\x94 \xE6\x97\xA5.mp3", 777, uploaded},
        {"S-HAVE",
         "have.mp3",
         10,
         {Status::pending, Status::preparing, Status::awaitingSchedule, Status::scheduling, Status::skipped}},
        {"S-GONE",
         "gone.mp3",
         10,
         {Status::pending, Status::preparing, Status::awaitingSchedule, Status::scheduling, Status::awaitingTransfer,
          Status::transferring, Status::failure}},
    };
    phone.have("S-HAVE");
    std::map<std::string, std::string> contents;
    std::vector<std::shared_ptr<TransferTask>> tasks;
    std::filesystem::path gonePath;
    for (const auto& c : cases) {
        contents[c.id] = patterned(c.size, static_cast<unsigned>(c.id.size()));
        const auto path = dir.write(c.name, contents[c.id]);
        tasks.push_back(songTask(c.id, path));
        if (c.id == "S-GONE") gonePath = path;
    }
    // The file goes away after it was checked, before its upload starts.
    subscriptions.insert(tasks.back()->statusPublisher().subscribe([&](const Status& s) {
        if (s == Status::awaitingTransfer) std::filesystem::remove(gonePath);
    }));
    start();
    manager->addTasks(tasks);
    ASSERT_TRUE(allFinished(tasks));
    for (const auto& c : cases) EXPECT_EQ(statuses[c.id], c.expected) << c.id;

    EXPECT_EQ(tasks[4]->resolvedIds().songId, "phone-S-HAVE");
    EXPECT_FALSE(tasks[4]->error());
    ASSERT_TRUE(tasks[5]->error());
    EXPECT_NE(tasks[5]->error()->localizedDescription(), "") << "the missing file is the failure's cause";
    EXPECT_FALSE(manager->hasUnfinishedTasks());

    // Every uploaded file arrived whole, with the bearer token and a fresh boundary.
    std::map<std::string, std::string> received;
    for (const auto& upload : phone.uploads()) {
        EXPECT_TRUE(upload.authorization.starts_with("Bearer ")) << upload.authorization;
        ASSERT_TRUE(upload.contentType.starts_with("multipart/form-data; boundary="));
        const auto boundary = upload.contentType.substr(upload.contentType.find('=') + 1);
        EXPECT_EQ(boundary.size(), 36u);
        EXPECT_TRUE(upload.body.starts_with("--" + boundary + "\r\n"));
        for (const auto& c : cases) {
            if (upload.body.find("\"identifier\":\"" + c.id + "\"") != std::string::npos && filePart(upload.body)) {
                received[c.id] = *filePart(upload.body);
            }
        }
    }
    for (const auto& c : cases) {
        if (c.expected == uploaded) {
            EXPECT_EQ(received[c.id], contents[c.id]) << c.id;
        }
    }
    EXPECT_FALSE(received.contains("S-HAVE"));
    EXPECT_FALSE(received.contains("S-GONE")) << "a body cut short must not reach the phone as a whole upload";
    EXPECT_EQ(phone.count("/v0/token"), 1) << "one token serves the whole batch";

    const auto log = lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "TransferManager: updated connection status: connected"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "TransferManager: finished transfer: (S-MP3 status=success container=(null)), error: (null)"),
              log.end());
}

TEST_F(TransferEngineTest, Status503OnTheCheckRefreshesTheTokenAndOnTheUploadReconnects) {
    const auto a = songTask("A", dir.write("a.mp3", "aaa"));
    phone.fail("/v0/exists", 1);
    start();
    manager->addTasks({a});
    ASSERT_TRUE(allFinished({a}));
    ASSERT_EQ(a->status(), Status::failure);
    ASSERT_TRUE(a->error() && a->error()->is<TransferError>());
    EXPECT_EQ(a->error()->as<TransferError>()->kind(), TransferError::Kind::sessionUnavailable);
    // The expired session drops the token and asks for a new one, and the device is checked again.
    ASSERT_TRUE(eventually([&] { return phone.count("/v0/token") == 2 && phone.count("/v0/info") == 2; }));

    const auto b = songTask("B", dir.write("b.mp3", "bbb"));
    phone.fail("/v0/transfer", 1);
    manager->addTasks({b});
    ASSERT_TRUE(allFinished({b}));
    ASSERT_EQ(b->status(), Status::failure);
    EXPECT_EQ(b->error()->localizedDescription(), "Non-200 status code");
    EXPECT_EQ(b->error()->nsError().code, -28922);
    ASSERT_TRUE(eventually([&] { return phone.count("/v0/info") == 3; }));
    main->runUntilIdle();
    EXPECT_EQ(phone.count("/v0/token"), 2) << "an upload's 503 is not an expired session: the token stays";
}

TEST_F(TransferEngineTest, RetrySendsAByteIdenticalBody) {
    const auto a = songTask("A", dir.write("a.flac", patterned(1048576 * 2 + 5)));
    phone.fail("/v0/transfer", 1);
    start();
    manager->addTasks({a});
    ASSERT_TRUE(allFinished({a}));
    ASSERT_EQ(a->status(), Status::failure);
    manager->retryTasks({a});
    EXPECT_EQ(a->status(), Status::scheduling) << "a task with its request goes straight back to the check";
    ASSERT_TRUE(allFinished({a}));
    EXPECT_EQ(a->status(), Status::success);
    const auto uploads = phone.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].body, uploads[1].body);
    EXPECT_EQ(uploads[0].contentType, uploads[1].contentType);
    EXPECT_EQ(phone.count("/v0/exists"), 2);
}

TEST_F(TransferEngineTest, RowsRetriedOnANewManagerLeaveRoomForNewDrops) {
    // A USB phone chosen again: the window's new manager starts without tasks while the list
    // keeps its failed rows. Retried there, more of them than a manager sets going at once, they
    // must end on the new manager's books and hand their room back, so that later drops start.
    constexpr std::size_t limit = TransferManager::tasksInFlightLimit;
    constexpr std::size_t count = limit + 6;
    std::vector<std::shared_ptr<TransferTask>> rows;
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = "R" + std::to_string(i);
        if (i < 2) {
            rows.push_back(songTask(id, dir.write(id + ".mp3", id)));
        } else {
            missing.push_back(id + ".mp3");
            rows.push_back(songTask(id, dir.path() / missing.back()));
        }
    }
    // The two readable rows fail at the check and keep their request; the others fail unread.
    phone.fail("/v0/exists", 2);
    start();
    manager->addTasks(rows);
    ASSERT_TRUE(allFinished(rows));
    for (const auto& row : rows) ASSERT_EQ(row->status(), Status::failure) << row->persistentId();
    EXPECT_TRUE(rows[0]->request() != nullptr && rows[1]->request() != nullptr);
    EXPECT_EQ(rows[2]->request(), nullptr);

    // The phone is chosen again: the old manager goes and a new one, without tasks, takes over.
    manager.reset();
    device.reset();
    start();
    ASSERT_TRUE(main->runUntil([&] { return manager->status() == ConnectionStatus::connected; }));
    for (const auto& name : missing) dir.write(name, "now readable " + name);
    std::size_t reported = 0;
    auto followed = manager->taskDidChange().subscribe([&](const std::shared_ptr<TransferTask>&) { ++reported; });
    UnderWay underWay;
    for (const auto& row : rows) underWay.follow(row, subscriptions);

    manager->retryTasks(rows);
    EXPECT_EQ(manager->tasksInFlight(), limit);
    EXPECT_EQ(countWith(rows, Status::pending), count - limit) << "the rest wait, pending, for room";
    EXPECT_EQ(manager->tasks().size(), count) << "retried rows become the new manager's own";
    EXPECT_TRUE(manager->hasUnfinishedTasks());
    ASSERT_TRUE(allFinished(rows));
    for (const auto& row : rows) EXPECT_EQ(row->status(), Status::success) << row->persistentId();
    EXPECT_EQ(underWay.most, limit);
    EXPECT_EQ(manager->tasksInFlight(), 0u) << "every retried row handed its room back";
    EXPECT_GE(reported, 5 * count) << "each row's steps reach the new manager's followers";

    const std::vector<std::shared_ptr<TransferTask>> dropped = {songTask("N0", dir.write("n0.mp3", "new 0")),
                                                                songTask("N1", dir.write("n1.mp3", "new 1"))};
    manager->addTasks(dropped);
    for (const auto& task : dropped) EXPECT_EQ(task->status(), Status::preparing) << "a new drop starts at once";
    ASSERT_TRUE(allFinished(dropped));
    for (const auto& task : dropped) EXPECT_EQ(task->status(), Status::success) << task->persistentId();
    EXPECT_EQ(phone.uploads().size(), count + dropped.size());

    // A retry writes no log line: each row was logged as prepared once, when it was added.
    const auto log = lines();
    EXPECT_EQ(
        std::count(log.begin(), log.end(), "TransferManager: preparing request: (R5 status=pending container=(null))"),
        1);
}

TEST_F(TransferEngineTest, RowsAReplacedManagerHadNotFinishedEndRetryableAndOnlyThoseAreSentAgain) {
    // The cable is pulled with 300 rows failed, Retry is pressed, and the phone is chosen again
    // before most of them get room. The manager that is let go (stopped by the window, or only
    // released) ends every row it had not finished as failed, so that Retry on the new manager
    // takes it; rows it had sent stay sent and are not sent again.
    constexpr std::size_t count = 300;
    constexpr std::size_t limit = TransferManager::tasksInFlightLimit;
    static_assert(count > limit);
    for (const bool stoppedWhileHeld : {true, false}) {
        SCOPED_TRACE(stoppedWhileHeld ? "stopped while something holds it" : "released");
        TempFolder files;
        const auto sentBefore = phone.uploads().size();
        std::vector<std::shared_ptr<TransferTask>> sent, rows;
        for (int i = 0; i < 2; ++i) {
            const std::string id = "SENT" + std::to_string(i) + (stoppedWhileHeld ? "h" : "r");
            sent.push_back(songTask(id, files.write(id + ".mp3", id)));
        }
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string id = "P" + std::to_string(i) + (stoppedWhileHeld ? "h" : "r");
            names.push_back(id + ".mp3");
            rows.push_back(songTask(id, files.path() / names.back())); // unreadable for now: each fails
        }
        start();
        manager->addTasks(sent);
        ASSERT_TRUE(allFinished(sent));
        manager->addTasks(rows);
        ASSERT_TRUE(allFinished(rows));
        ASSERT_EQ(countWith(rows, Status::failure), count);
        for (const auto& name : names) files.write(name, "now readable " + name);

        // Retry: the limit sets going, the rest wait for room; then the phone is chosen again.
        manager->retryTasks(rows);
        ASSERT_EQ(countWith(rows, Status::pending), count - limit);
        auto old = std::exchange(manager, nullptr);
        if (stoppedWhileHeld) {
            old->stop();
        } else {
            old.reset();
        }
        for (const auto& row : rows) {
            ASSERT_EQ(row->status(), Status::failure) << row->persistentId();
            ASSERT_TRUE(row->error());
            EXPECT_EQ(row->error()->nsError().domain, "SonavelConnect.TransferStopped");
            EXPECT_NE(row->error()->localizedDescription().find("Retry"), std::string::npos);
        }
        for (const auto& row : sent) EXPECT_EQ(row->status(), Status::success);
        // What the stopped runs had under way ends without changing a row.
        main->runUntil([] { return false; }, 300ms);
        EXPECT_EQ(countWith(rows, Status::failure), count);
        if (old) {
            // A drop made before the choice reaches the stopped manager: its row fails at once.
            const auto late = songTask("LATE", files.write("late.mp3", "late"));
            old->addTasks({late});
            EXPECT_EQ(late->status(), Status::failure);
            rows.push_back(late);
        }

        start();
        ASSERT_TRUE(main->runUntil([&] { return manager->status() == ConnectionStatus::connected; }));
        auto everything = sent;
        everything.insert(everything.end(), rows.begin(), rows.end());
        manager->retryTasks(everything);
        ASSERT_TRUE(allFinished(everything));
        for (const auto& row : everything) EXPECT_EQ(row->status(), Status::success) << row->persistentId();
        EXPECT_EQ(manager->tasks().size(), rows.size()) << "the sent rows were not retried";
        EXPECT_EQ(phone.uploads().size() - sentBefore, sent.size() + rows.size()) << "each row went over once";
        if (old) {
            EXPECT_EQ(old->tasks(), sent) << "the retried rows are off the stopped manager's books";
        }
        old.reset();
        manager.reset();
        device.reset();
    }
}

TEST_F(TransferEngineTest, AReleasedManagerLeavesTheUploadsOfRowsAnotherManagerTookOver) {
    const auto a = songTask("A", dir.write("a.mp3", patterned(300000)));
    phone.fail("/v0/transfer", 1);
    start();
    manager->addTasks({a});
    ASSERT_TRUE(allFinished({a}));
    ASSERT_EQ(a->status(), Status::failure);

    // The phone is chosen again while something still holds the first manager (a drop being
    // delivered, a library lookup).
    auto old = std::exchange(manager, nullptr);
    start();
    ASSERT_TRUE(main->runUntil([&] { return manager->status() == ConnectionStatus::connected; }));
    phone.holdUntil("/v0/transfer", 2); // the retried upload stays in flight for a few seconds
    manager->retryTasks({a});
    EXPECT_TRUE(old->tasks().empty()) << "adopting a row takes it off the old manager's books";
    EXPECT_EQ(manager->tasks(), std::vector<std::shared_ptr<TransferTask>>{a});
    ASSERT_TRUE(eventually([&] { return phone.count("/v0/transfer") == 2; }));
    EXPECT_EQ(a->status(), Status::transferring);

    // Let go now, the old manager cancels nothing of the new manager's upload.
    old.reset();
    ASSERT_TRUE(allFinished({a}));
    EXPECT_EQ(a->status(), Status::success);
    ASSERT_EQ(phone.uploads().size(), 2u);
    EXPECT_EQ(phone.uploads()[0].body, phone.uploads()[1].body);
}

TEST_F(TransferEngineTest, AnUploadAStoppedManagerCancelledIsSentWholeByItsRetry) {
    // The old upload may still be reading its body when the retry starts: the retry sends a body
    // of its own, with the same bytes.
    const auto content = patterned(1048576 + 7);
    const auto a = songTask("A", dir.write("a.flac", content));
    phone.holdUntil("/v0/transfer", 2);
    start();
    manager->addTasks({a});
    ASSERT_TRUE(eventually([&] { return phone.count("/v0/transfer") == 1; }));
    ASSERT_EQ(a->status(), Status::transferring);
    manager->stop();
    EXPECT_EQ(a->status(), Status::failure);
    EXPECT_EQ(a->error()->nsError().domain, "SonavelConnect.TransferStopped");

    auto old = std::exchange(manager, nullptr);
    start();
    ASSERT_TRUE(main->runUntil([&] { return manager->status() == ConnectionStatus::connected; }));
    manager->retryTasks({a});
    ASSERT_TRUE(allFinished({a}));
    EXPECT_EQ(a->status(), Status::success);
    EXPECT_EQ(phone.count("/v0/transfer"), 2);
    const auto uploads = phone.uploads();
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(filePart(uploads.back().body), content);
}

TEST_F(TransferEngineTest, RetryingManyFailedTasksSetsGoingAtMostTheLimitAtOnce) {
    // Retrying every failed row of a large drop takes the road of new tasks: what is prepared
    // (tags, artwork, the request) is held by at most the limit at once, the rest wait pending.
    constexpr std::size_t limit = TransferManager::tasksInFlightLimit;
    constexpr std::size_t count = 1000;
    std::vector<std::shared_ptr<TransferTask>> tasks;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = "M" + std::to_string(i);
        names.push_back(id + ".mp3");
        tasks.push_back(songTask(id, dir.path() / names.back()));
        phone.have(id); // once readable, each ends at its check
    }
    start();
    manager->addTasks(tasks);
    ASSERT_TRUE(allFinished(tasks));
    ASSERT_EQ(countWith(tasks, Status::failure), count);
    for (const auto& name : names) dir.write(name, "m");
    UnderWay underWay;
    for (const auto& task : tasks) underWay.follow(task, subscriptions);

    manager->retryTasks(tasks);
    EXPECT_EQ(manager->tasksInFlight(), limit);
    EXPECT_EQ(countWith(tasks, Status::pending), count - limit);
    ASSERT_TRUE(allFinished(tasks));
    EXPECT_EQ(countWith(tasks, Status::skipped), count);
    EXPECT_EQ(underWay.most, limit);
    EXPECT_EQ(manager->tasksInFlight(), 0u);
    EXPECT_EQ(phone.count("/v0/exists"), static_cast<int>(count));
    EXPECT_EQ(manager->tasks().size(), count) << "its own tasks are not added again";
}

TEST_F(TransferEngineTest, QueueWidthsBoundTheWorkInFlight) {
    // Preparations: an asynchronous provider whose answers the test gives one at a time.
    std::mutex mutex;
    std::vector<std::function<void()>> pendingAnswers;
    int providing = 0, maxProviding = 0;
    std::vector<std::shared_ptr<TransferTask>> tasks;
    for (int i = 0; i < 10; ++i) {
        const std::string id = "Q" + std::to_string(i);
        const auto url = Foundation::URL::fileURL(dir.write(id + ".mp3", patterned(20000)).string());
        auto task = TransferTask::make<M::Song_V0>(id, id, "", [&, id, url](auto reply) {
            std::lock_guard lock(mutex);
            maxProviding = std::max(maxProviding, ++providing);
            pendingAnswers.push_back([&, id, url, reply] {
                {
                    std::lock_guard lock2(mutex);
                    --providing;
                }
                M::Song_V0 song;
                song.identifier = id;
                song.title = id;
                reply(DataProvider<M::Song_V0>{url, std::string(M::Song_V0::containerType), song, std::nullopt,
                                               std::nullopt});
            });
        });
        tasks.push_back(task);
    }
    phone.holdUntil("/v0/exists", 3);
    phone.holdUntil("/v0/transfer", 3);
    start();
    manager->addTasks(tasks);
    ASSERT_TRUE(main->runUntil([&] {
        std::lock_guard lock(mutex);
        return pendingAnswers.size() == 5;
    }));
    EXPECT_FALSE(main->runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return pendingAnswers.size() > 5;
        },
        300ms))
        << "a sixth preparation started while five were running";
    // Answer them all, one at a time, as they come.
    for (int answered = 0; answered < 10;) {
        std::function<void()> next;
        ASSERT_TRUE(main->runUntil([&] {
            std::lock_guard lock(mutex);
            if (pendingAnswers.empty()) return false;
            next = std::move(pendingAnswers.front());
            pendingAnswers.erase(pendingAnswers.begin());
            return true;
        }));
        next();
        ++answered;
    }
    ASSERT_TRUE(allFinished(tasks));
    for (const auto& t : tasks) EXPECT_EQ(t->status(), Status::success) << t->persistentId();
    EXPECT_EQ(maxProviding, 5);
    EXPECT_EQ(phone.maxInFlight("/v0/exists"), 3);
    EXPECT_EQ(phone.maxInFlight("/v0/transfer"), 3);
}

TEST_F(TransferEngineTest, ALargeBatchIsPreparedInOrderABoundedNumberAtATime) {
    // More tasks than the manager sets going at once: each is prepared once, in the order they
    // were added, never more than the limit between the start of their preparation and their end.
    constexpr std::size_t count = TransferManager::tasksInFlightLimit + 20;
    std::mutex mutex;
    std::vector<std::string> provided;
    std::vector<std::shared_ptr<TransferTask>> tasks;
    for (std::size_t i = 0; i < count; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "L%03zu", i);
        const auto url = Foundation::URL::fileURL(dir.write(std::string(id) + ".mp3", "x").string());
        tasks.push_back(TransferTask::makeWithSyncProvider<M::Song_V0>(
            id, id, "", [&, id = std::string(id), url]() -> std::expected<DataProvider<M::Song_V0>, Foundation::Error> {
                {
                    std::lock_guard lock(mutex);
                    provided.push_back(id);
                }
                M::Song_V0 song;
                song.identifier = id;
                song.title = id;
                return DataProvider<M::Song_V0>{url, std::string(M::Song_V0::containerType), song, std::nullopt,
                                                std::nullopt};
            }));
    }
    std::size_t underWay = 0, mostUnderWay = 0;
    std::vector<std::string> preparing, scheduled;
    for (const auto& task : tasks) {
        subscriptions.insert(task->statusPublisher().subscribe([&, task = task.get()](const Status& s) {
            // The publisher sends before the status is stored: the old one is still readable.
            const auto was = task->status();
            const auto active = [](Status st) { return st != Status::pending && !TransferTask::isFinished(st); };
            if (active(s) && !active(was)) mostUnderWay = std::max(mostUnderWay, ++underWay);
            if (!active(s) && active(was)) --underWay;
            if (s == Status::preparing) preparing.push_back(task->persistentId());
            if (s == Status::scheduling) scheduled.push_back(task->persistentId());
        }));
    }
    start();
    manager->addTasks(tasks);
    const auto leftPending =
        std::count_if(tasks.begin(), tasks.end(), [](const auto& t) { return t->status() == Status::pending; });
    EXPECT_EQ(static_cast<std::size_t>(leftPending), count - TransferManager::tasksInFlightLimit)
        << "the rest wait, pending, until there is room";
    ASSERT_TRUE(allFinished(tasks));
    for (const auto& t : tasks) EXPECT_EQ(t->status(), Status::success) << t->persistentId();
    std::vector<std::string> ids;
    for (const auto& t : tasks) ids.push_back(t->persistentId());
    EXPECT_EQ(preparing, ids) << "prepared in the order they were added";
    std::sort(provided.begin(), provided.end());
    EXPECT_EQ(provided, ids) << "each provider ran once";
    EXPECT_EQ(scheduled.size(), count);
    EXPECT_EQ(mostUnderWay, TransferManager::tasksInFlightLimit);
    EXPECT_EQ(manager->tasksInFlight(), 0u);
    EXPECT_EQ(phone.uploads().size(), count);
}

TEST_F(TransferEngineTest, TasksPreparedWhileThePhoneIsAwayAreScheduledInTheirOrderOnceItIsBack) {
    std::vector<std::shared_ptr<TransferTask>> tasks;
    std::vector<std::string> ids, scheduled;
    for (int i = 0; i < 6; ++i) {
        const std::string id = "W" + std::to_string(i);
        ids.push_back(id);
        tasks.push_back(songTask(id, dir.write(id + ".mp3", "w")));
        subscriptions.insert(tasks.back()->statusPublisher().subscribe([&, id](const Status& s) {
            if (s == Status::scheduling) scheduled.push_back(id);
        }));
    }
    start();
    ASSERT_TRUE(main->runUntil([&] { return manager->status() == ConnectionStatus::connected; }));
    manager->disconnect();
    ASSERT_TRUE(main->runUntil([&] { return manager->status() == ConnectionStatus::disconnected; }));
    manager->addTasks(tasks);
    ASSERT_TRUE(main->runUntil([&] {
        return std::all_of(tasks.begin(), tasks.end(),
                           [](const auto& t) { return t->status() == Status::awaitingSchedule; });
    }));
    EXPECT_TRUE(scheduled.empty()) << "nothing is scheduled while the phone is away";
    device->connect();
    ASSERT_TRUE(allFinished(tasks));
    EXPECT_EQ(scheduled, ids);
    for (const auto& t : tasks) EXPECT_EQ(t->status(), Status::success) << t->persistentId();
}

// A task whose status reads are counted: the manager's work on a list of tasks.
class CountedTask : public TransferTask {
public:
    using TransferTask::TransferTask;
    Status status() const override {
        reads.fetch_add(1, std::memory_order_relaxed);
        return TransferTask::status();
    }
    static inline std::atomic<std::size_t> reads{0};
};

TEST(TransferManagerWork, FollowsTheTasksThatChangedNotTheWholeList) {
    // Tasks come in one at a time (as the batches of a walked folder do) and end at once; the
    // manager looks at each a bounded number of times however long its list grows.
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    auto client = std::make_shared<ConnectClient>(std::make_shared<UnixSocketTransport>("/nonexistent/sonavel-phone"),
                                                  Noise::KeyPair{});
    auto device = std::make_shared<TransferDevice>(client, "Phone", "offline");
    auto manager = TransferManager::make(device);
    main->runUntilIdle();
    constexpr std::size_t count = 600;
    std::vector<std::shared_ptr<TransferTask>> tasks;
    CountedTask::reads = 0;
    for (std::size_t i = 0; i < count; ++i) {
        TransferTask::AsyncDataProvider<M::Song_V0> unreadable = [](auto reply) {
            reply(std::unexpected(Foundation::Error(Foundation::NSError("test", 1, "unreadable"))));
        };
        auto task = std::make_shared<CountedTask>("C" + std::to_string(i), "t", "",
                                                  TransferTask::eraseProvider<M::Song_V0>(std::move(unreadable)));
        tasks.push_back(task);
        manager->addTasks({task});
    }
    ASSERT_TRUE(main->runUntil([&] {
        return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t->status() == Status::failure; });
    }));
    const double perTask = double(CountedTask::reads.load()) / double(count);
    EXPECT_LT(perTask, 40.0) << "status read " << CountedTask::reads.load() << " times for " << count << " tasks";
    manager.reset();
    device.reset();
    // The failures' connection checks end against the missing socket.
    for (int quiet = 0; quiet < 5;) {
        if (main->runUntilIdle() == 0) {
            ++quiet;
            std::this_thread::sleep_for(20ms);
        } else {
            quiet = 0;
        }
    }
}

TEST_F(TransferEngineTest, GroupBeginsOnceAfterItsMembers) {
    std::atomic<int> providerCalls{0};
    std::atomic<std::size_t> membersSeen{0};
    auto group = TransferTaskGroup::make<std::vector<std::string>>(
        "PL-1", "Playlist", "Mixed",
        [&](TransferTaskGroup::Members members, std::shared_ptr<TransferDevice>, std::string token, auto reply) {
            ++providerCalls;
            membersSeen = members.size();
            EXPECT_FALSE(token.empty());
            std::vector<std::string> ids;
            for (const auto& m : members) ids.push_back(m->persistentId());
            reply(GroupDataProvider<std::vector<std::string>>{"playlist_container", ids});
        });
    const auto a = songTask("GA", dir.write("ga.mp3", "a"));
    const auto b = songTask("GB", dir.write("gb.mp3", "b"));
    a->setTaskGroup(group);
    b->setTaskGroup(group);
    phone.have("GB"); // a skipped member counts as complete
    start();
    manager->addTasks({a, b});
    ASSERT_TRUE(allFinished({a, b}));
    ASSERT_TRUE(eventually([&] { return phone.uploads().size() == 2 && group->uploadTask() != nullptr; }));
    main->runUntilIdle();
    EXPECT_EQ(providerCalls.load(), 1);
    EXPECT_EQ(membersSeen.load(), 2u);
    const auto uploads = phone.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(containerOf(uploads[0].body), "song_container");
    EXPECT_EQ(containerOf(uploads[1].body), "playlist_container") << "the group goes after its members";
    EXPECT_NE(uploads[1].body.find("[\"GA\",\"GB\"]"), std::string::npos);
    EXPECT_FALSE(filePart(uploads[1].body)) << "a group body has no file part";
    EXPECT_EQ(manager->taskGroups().size(), 1u);
    const auto log = lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "TransferTaskGroup: task group PL-1: begin transfer"), log.end());
}

TEST_F(TransferEngineTest, GroupWaitsForAFailedMember) {
    std::atomic<int> providerCalls{0};
    auto group = TransferTaskGroup::make<std::vector<std::string>>(
        "PL-2", "P", "S", [&](TransferTaskGroup::Members, std::shared_ptr<TransferDevice>, std::string, auto reply) {
            ++providerCalls;
            reply(GroupDataProvider<std::vector<std::string>>{"playlist_container", {}});
        });
    const auto a = songTask("FA", dir.write("fa.mp3", "a"));
    const auto b = songTask("FB", dir.write("fb.mp3", "b"));
    a->setTaskGroup(group);
    b->setTaskGroup(group);
    phone.fail("/v0/transfer", 1); // the first upload fails
    start();
    manager->addTasks({a, b});
    ASSERT_TRUE(allFinished({a, b}));
    main->runUntilIdle();
    EXPECT_EQ(providerCalls.load(), 0) << "a failed member keeps the group waiting";
    const auto failed = a->status() == Status::failure ? a : b;
    manager->retryTasks({a, b});
    ASSERT_TRUE(main->runUntil([&] { return failed->status() == Status::success; }));
    ASSERT_TRUE(eventually([&] { return providerCalls.load() == 1; }));
    const auto log = lines();
    EXPECT_NE(
        std::find(log.begin(), log.end(),
                  "TransferManager: transfer task " + failed->persistentId() + ": task group PL-2: waiting: false"),
        log.end());
}

TEST_F(TransferEngineTest, DeviceFollowsThePhone) {
    start();
    EXPECT_EQ(device->status(), ConnectionStatus::connecting);
    EXPECT_EQ(device->appName(), "unknown");
    EXPECT_EQ(device->availableDiskSpace(), -1);
    EXPECT_EQ(manager->status(), ConnectionStatus::disconnected) << "the manager follows a turn later";
    ASSERT_TRUE(main->runUntil([&] { return manager->status() == ConnectionStatus::connected; }));
    EXPECT_EQ(device->name(), "Scripted Phone");
    EXPECT_EQ(device->availableDiskSpace(), 123456789);
    EXPECT_TRUE(manager->isSupportedFile(Foundation::URL::fileURL("/x/SONG.MP3")));
    EXPECT_FALSE(manager->isSupportedFile(Foundation::URL::fileURL("/x/song.ogg")));
    // The one-second poll: each tick asks once.
    const int before = phone.count("/v0/info");
    main->advance(1s);
    ASSERT_TRUE(eventually([&] { return phone.count("/v0/info") == before + 1; }));
    // A phone that stops answering: the next poll disconnects, and the manager follows.
    phone.fail("/v0/info", 1000);
    int signals = 0;
    auto s = device->objectDidChange().subscribe([&] { ++signals; });
    // A tick that comes while the previous answer is still on its way starts nothing: tick on.
    for (int i = 0; i < 60 && manager->status() != ConnectionStatus::disconnected; ++i) {
        main->advance(1s);
        main->runUntil([&] { return manager->status() == ConnectionStatus::disconnected; }, 1000ms);
    }
    ASSERT_EQ(manager->status(), ConnectionStatus::disconnected);
    EXPECT_GE(signals, 1);
    EXPECT_EQ(device->name(), "Scripted Phone") << "the last info stays";
    manager->reconnect();
    EXPECT_EQ(device->status(), ConnectionStatus::connecting);
}

// Observers of a device hear "will change" before every assignment of a published property,
// before that property's publisher emits; "did change" after.
TEST(TransferDeviceSignals, WillChangeComesBeforeEveryAssignment) {
    class Device final : public TransferDevice {
    public:
        Device()
            : TransferDevice(std::make_shared<ConnectClient>(std::make_shared<UnixSocketTransport>("/nonexistent"),
                                                             Noise::KeyPair{}),
                             "Phone", "id") {}
        using TransferDevice::applyInfo;
    };
    auto device = std::make_shared<Device>();
    std::vector<std::string> events;
    Foundation::CancellableSet subs;
    subs.insert(device->objectWillChange().subscribe([&] { events.push_back("will"); }));
    subs.insert(device->objectDidChange().subscribe([&] { events.push_back("did"); }));
    subs.insert(device->statusPublisher().subscribe([&](ConnectionStatus) { events.push_back("status"); }));
    subs.insert(device->namePublisher().subscribe([&](const std::string&) { events.push_back("name"); }));
    subs.insert(device->appNamePublisher().subscribe([&](const std::string&) { events.push_back("appName"); }));
    subs.insert(device->availableDiskSpacePublisher().subscribe([&](std::int64_t) { events.push_back("space"); }));
    events.clear(); // a subscription may hear the current values

    device->setStatus(ConnectionStatus::connecting);
    EXPECT_EQ(events, (std::vector<std::string>{"will", "status", "did"}));

    events.clear();
    M::DeviceInfo info;
    info.name = "Scripted Phone";
    info.appName = "app";
    info.availableDiskSpace = 5;
    device->applyInfo(info);
    EXPECT_EQ(events, (std::vector<std::string>{"will", "name", "will", "appName", "will", "space", "did", "will",
                                                "status", "did"}));
}

} // namespace
