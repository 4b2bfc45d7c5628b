// A task's steps without a phone: wrong-state errors, failed providers and retries, the title
// rules, groups and descriptions; a group's preparation failure in the logs.

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>

#include <gtest/gtest.h>

#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/ThreadPool.hpp"
#include "SonavelConnect/FileReadError.hpp"
#include "SystemLog/SystemLog.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "SonavelConnect/TransferTaskGroup.hpp"
#include "SonavelLogging/LogManager.hpp"
#include "TestSupport/Wait.hpp"
#include "TransferFixtures.hpp"

using namespace SonavelConnect;
using namespace SonavelConnect::ConnectFixtures;
using namespace std::chrono_literals;
namespace M = SonavelConnectModels;
using Status = TransferTask::Status;

namespace {

// An error type of the tests' own. The tests read its domain back through nsError(), and the log
// test expects its domain, code and text in one line.
struct ProviderError {};
Foundation::NSError toNSError(const ProviderError&) { return Foundation::NSError("Test.ProviderError", 3, "no tags"); }

// Each test gets a manual main queue installed as current for its lifetime, a five-wide operation
// queue for the task steps and a temporary folder for asset files.
class TaskTest : public ::testing::Test {
protected:
    // A 60-second request template for /v0/transfer; FailedProviderIsCalledAgainAfterRetry checks
    // that the built upload keeps this timeout.
    URLRequest base() { return URLRequest(*Foundation::URL::fromString("/v0/transfer"), 60); }
    // Runs the main queue until the completion has set result. nullopt means runUntil gave up
    // first; otherwise the value holds the step's own success or error.
    std::optional<std::expected<void, Foundation::Error>> prepareAndWait(const std::shared_ptr<TransferTask>& task) {
        std::optional<std::expected<void, Foundation::Error>> result;
        task->prepare(base(), queue, [&](std::expected<void, Foundation::Error> r) { result = std::move(r); });
        if (!main->runUntil([&] { return result.has_value(); })) return std::nullopt;
        return result;
    }

    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    std::shared_ptr<Foundation::OperationQueue> queue = std::make_shared<Foundation::OperationQueue>(5);
    TempFolder dir;
};

TEST_F(TaskTest, FailedProviderIsCalledAgainAfterRetry) {
    std::atomic<int> calls{0};
    const auto url = Foundation::URL::fileURL(dir.write("a.mp3", "abc").string());
    // The provider fails on its first call only, so the retry can prove that it is asked again.
    auto task = TransferTask::makeWithSyncProvider<M::Song_V0>(
        "ID", "Title", "Sub", [&]() -> std::expected<DataProvider<M::Song_V0>, Foundation::Error> {
            if (++calls == 1) return std::unexpected(Foundation::Error(ProviderError{}));
            M::Song_V0 song;
            song.identifier = "ID";
            song.title = "Song";
            return DataProvider<M::Song_V0>{url, "song_container", song, std::nullopt, "Provider Sub"};
        });
    auto first = prepareAndWait(task);
    // first must exist and must hold an error.
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(first->error().nsError().domain, "Test.ProviderError");
    EXPECT_EQ(task->status(), Status::failure);
    EXPECT_EQ(task->error()->nsError().domain, "Test.ProviderError");

    // Wrong state: the step's completion gets -8844 and nothing runs.
    std::expected<void, Foundation::Error> refused;
    task->prepare(base(), queue, [&](std::expected<void, Foundation::Error> r) { refused = r; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().nsError().domain, "co.quillstream.sonavel-connect");
    EXPECT_EQ(refused.error().nsError().code, -8844);
    // schedule is refused the same way, even with null arguments, because the task's status is
    // failure.
    task->schedule(nullptr, nullptr, queue, queue, [&](std::expected<void, Foundation::Error> r) { refused = r; });
    EXPECT_EQ(refused.error().nsError().code, -8844);
    // Neither refused step reached the provider.
    EXPECT_EQ(calls.load(), 1);

    // A pending task has not finished, so resetForRetry returns false, and its empty provider is
    // never called.
    EXPECT_FALSE(TransferTask::makeWithSyncProvider<M::Song_V0>("x", "t", "s", {})->resetForRetry())
        << "an unfinished task is not reset";
    ASSERT_TRUE(task->resetForRetry());
    EXPECT_EQ(task->status(), Status::pending) << "no request was built";
    EXPECT_TRUE(task->error()) << "the error stays until the next finish";
    auto second = prepareAndWait(task);
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second);
    // The retry asked the provider a second time and got the file this time.
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(task->status(), Status::awaitingSchedule);
    // A provider with a subtitle but no title changes neither text; the upload carries its subtitle.
    EXPECT_EQ(task->title(), "Title");
    EXPECT_EQ(task->subtitle(), "Sub");
    const auto& request = *task->request();
    EXPECT_EQ(request.urlRequest.method(), "POST");
    EXPECT_EQ(request.urlRequest.timeoutInterval, 60);
    EXPECT_TRUE(request.urlRequest.value("Content-Type")->starts_with("multipart/form-data; boundary="));
    // Three bytes: the size of "abc" written above.
    EXPECT_EQ(request.payloadSize.data, 3);
    ASSERT_TRUE(request.content);
    EXPECT_EQ(request.content->title, "Song");
    // Reads the whole multipart body back from the request's stream so its form fields can be
    // checked.
    const auto body = pull(*request.stream).bytes;
    // The subtitle field takes the provider's subtitle, while the title field keeps the task's own
    // title.
    EXPECT_NE(body.find("name=\"subtitle\"\r\n\r\nProvider Sub\r\n"), std::string::npos);
    EXPECT_NE(body.find("name=\"title\"\r\n\r\nTitle\r\n"), std::string::npos);
    // Lets the queue's operations end before the fixture's queue and folder are destroyed.
    EXPECT_TRUE(queue->waitUntilAllOperationsAreFinished(60s));
}

// A provider may answer before it returns. The answer can reach the main queue, and the task be
// released, while the worker is still inside the provider: what the provider holds must outlive
// that (ASan reports a freed capture otherwise).
TEST_F(TaskTest, AProviderStillRunningAfterItsAnswerKeepsWhatItHolds) {
    const auto url = Foundation::URL::fileURL(dir.write("a.mp3", "abc").string());
    // released is set only after the test drops the task, and the provider reports held's size
    // after that. A result of 64 therefore shows the capture was still alive after the task's
    // release.
    std::promise<void> released;
    auto releasedFuture = released.get_future().share();
    std::promise<std::size_t> readAfterAnswer;
    auto task = TransferTask::make<M::Song_V0>(
        "ID", "Title", "Sub", [url, held = std::string(64, 'x'), releasedFuture, &readAfterAnswer](auto reply) {
            M::Song_V0 song;
            song.identifier = "ID";
            reply(DataProvider<M::Song_V0>{url, "song_container", song, std::nullopt, std::nullopt});
            // The worker stays inside the provider, past its answer, until the test has released
            // the task.
            releasedFuture.wait();
            readAfterAnswer.set_value(held.size());
        });
    std::optional<std::expected<void, Foundation::Error>> result;
    task->prepare(base(), queue, [&](std::expected<void, Foundation::Error> r) { result = std::move(r); });
    ASSERT_TRUE(main->runUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    // Drops the test's reference while the provider is still blocked.
    task.reset();
    released.set_value();
    auto size = readAfterAnswer.get_future();
    ASSERT_EQ(size.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(size.get(), 64u);
    EXPECT_TRUE(queue->waitUntilAllOperationsAreFinished(60s));
}

TEST_F(TaskTest, ProviderTitleReplacesTitleAndSubtitle) {
    const auto url = Foundation::URL::fileURL(dir.write("a.mp3", "abc").string());
    auto task = TransferTask::makeWithSyncProvider<M::Song_V0>(
        "ID", "file.mp3", "", [&]() -> std::expected<DataProvider<M::Song_V0>, Foundation::Error> {
            M::Song_V0 song;
            song.identifier = "ID"; // no title: no song content for the check
            return DataProvider<M::Song_V0>{url, "song_container", song, "Real Title", "Artist"};
        });
    std::vector<std::string> titles;
    auto s = task->titlePublisher().subscribe([&](const std::string& t) { titles.push_back(t); });
    ASSERT_TRUE(prepareAndWait(task));
    // The publisher gives the initial title when subscribed, then the provider's title after
    // preparation.
    EXPECT_EQ(titles, (std::vector<std::string>{"file.mp3", "Real Title"}));
    EXPECT_EQ(task->subtitle(), "Artist");
    // A song without a title yields no content in the request.
    EXPECT_FALSE(task->request()->content);
}

TEST_F(TaskTest, MissingAssetFailsThePreparation) {
    auto task = TransferTask::makeWithSyncProvider<M::Song_V0>(
        "ID", "t", "", [&]() -> std::expected<DataProvider<M::Song_V0>, Foundation::Error> {
            // Points at a file that is never written, so reading the asset fails.
            return DataProvider<M::Song_V0>{Foundation::URL::fileURL((dir.path() / "none.mp3").string()),
                                            "song_container", M::Song_V0{}, std::nullopt, std::nullopt};
        });
    auto result = prepareAndWait(task);
    ASSERT_TRUE(result && !*result);
    // The failure is a FileReadError, not an error from the provider.
    EXPECT_TRUE(result->error().is<FileReadError>());
    EXPECT_EQ(task->status(), Status::failure);
}

TEST_F(TaskTest, FirstFinishWinsAndDescriptions) {
    // An empty provider is enough here, because neither task is ever prepared.
    auto task = TransferTask::makeWithSyncProvider<M::Song_V0>("P-1", "t", "", {});
    auto other = TransferTask::makeWithSyncProvider<M::Song_V0>("P-1", "t", "", {});
    // Equality compares the tasks themselves, not their identifiers.
    EXPECT_FALSE(*task == *other) << "same identifier, different tasks";
    // Without a group, the container prints as (null).
    EXPECT_EQ(task->description(), "(P-1 status=pending container=(null))");
    task->finish(Status::skipped, std::nullopt);
    // The second finish is ignored: status stays skipped and no error is stored.
    task->finish(Status::failure, Foundation::Error(ProviderError{}));
    EXPECT_EQ(task->status(), Status::skipped);
    EXPECT_FALSE(task->error());

    auto group = TransferTaskGroup::make<std::vector<std::string>>("G-9", "t", "s", {});
    task->setTaskGroup(group);
    task->setTaskGroup(group);
    task->setTaskGroup(nullptr);
    EXPECT_EQ(group->subTasks().size(), 2u) << "joining twice lists the task twice; leaving removes nothing";
    task->setTaskGroup(group);
    // Rejoining makes the group's identifier the container text.
    EXPECT_EQ(task->description(), "(P-1 status=skipped container=G-9)");
    // From a worker thread the text comes at once, while the main queue is not running at all:
    // nobody waits for the main queue.
    std::promise<std::string> fromWorker;
    // The main queue is never run here, so a description that waited for it would not arrive
    // within the bound.
    Foundation::ThreadPool::shared().post([&] { fromWorker.set_value(task->description()); });
    auto answer = fromWorker.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    const auto fromThread = answer.get();
    EXPECT_EQ(fromThread, "(P-1 status=skipped container=G-9)");
}

struct RecordingLogger : SonavelLogging::MessageLogger {
    using MessageLogger::errorLog;
    void debugLog(const std::optional<std::string>&, std::optional<std::int64_t>, const std::string&,
                  const std::optional<SonavelLogging::Extra>&, const SonavelLogging::Context&) override {}
    void errorLog(const std::optional<std::string>& domain, std::optional<std::int64_t>, const std::string&,
                  const std::optional<SonavelLogging::Extra>&, const SonavelLogging::Context& context) override {
        {
            std::lock_guard lock(mutex);
            // Stores the domain, or empty when it is absent, together with the context, so the
            // test can find the entry by domain.
            entries.emplace_back(domain.value_or(""), context);
        }
        // Notifies after unlocking, which wakes the test waiting on added.
        added.notify_all();
    }
    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::pair<std::string, SonavelLogging::Context>> entries;
};

TEST_F(TaskTest, GroupPreparationFailureIsLoggedWithItsContext) {
    auto logger = std::make_shared<RecordingLogger>();
    // Installs the recording logger; the recorder catches SystemLog lines from info level upward.
    SonavelLogging::LogManager::setLogger(logger);
    SystemLog::MemoryRecorder recorder(SystemLog::Level::info);
    // Keeps only the lines from the TransferTaskGroup category.
    const auto groupLines = [&] {
        std::vector<SystemLog::Entry> lines;
        for (auto& e : recorder.entries())
            if (e.category == "TransferTaskGroup") lines.push_back(std::move(e));
        return lines;
    };
    // Starts at 99, so a zero shows the provider ran and got an empty member list.
    std::atomic<std::size_t> members{99};
    auto group = TransferTaskGroup::make<std::vector<std::string>>(
        "G-1", "t", "s", [&](TransferTaskGroup::Members m, std::shared_ptr<TransferDevice>, std::string, auto reply) {
            members = m.size();
            reply(std::unexpected(Foundation::Error(ProviderError{})));
        });
    {
        auto member = TransferTask::makeWithSyncProvider<M::Song_V0>("M", "t", "", {});
        member->setTaskGroup(group);
    } // the member is released: the provider gets an empty list
    // Starts the transfer with no device; the preparation then fails in the provider.
    group->beginTransfer(nullptr, "token");
    // Two lines are expected: the begin line and the preparation error.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return groupLines().size() == 2; }));
    EXPECT_EQ(members.load(), 0u);
    const auto lines = groupLines();
    for (const auto& line : lines) {
        EXPECT_EQ(line.subsystem, "co.quillstream.sonavel-connect");
        EXPECT_EQ(line.level, SystemLog::Level::info);
    }
    EXPECT_EQ(lines[0].message, "task group G-1: begin transfer");
    EXPECT_EQ(lines[1].message,
              "task group G-1: prepare request error: Error Domain=Test.ProviderError Code=3 \"no tags\"");
    // The facade entry follows the line.
    std::unique_lock lock(logger->mutex);
    const auto find = [&] {
        return std::find_if(logger->entries.begin(), logger->entries.end(),
                            [](const auto& e) { return e.first == "Test.ProviderError"; });
    };
    // Waits at most 60 seconds for the entry, and releases the lock while waiting so errorLog can
    // add it.
    logger->added.wait_for(lock, 60s, [&] { return find() != logger->entries.end(); });
    const auto it = find();
    ASSERT_NE(it, logger->entries.end());
    EXPECT_EQ(it->second, (SonavelLogging::Context{"transfer-taskgroup", "prepare"}));
    // A failed preparation leaves the group without an upload task.
    EXPECT_EQ(group->uploadTask(), nullptr);
}

} // namespace
