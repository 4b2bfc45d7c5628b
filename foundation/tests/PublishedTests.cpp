/*
 * Tests for a small reactive library. Subscription handles run their cancel action once, and a set
 * of them cancels each member. A value property gives the current value when someone subscribes
 * and every assignment after that. Subjects forward only to the subscribers present when they
 * send, and they complete once. Deferred publishers start their work again for each subscriber,
 * and combineLatest pairs the latest values from two sources. Tests that deliver on the main queue
 * first install a ManualMainQueue with ScopedCurrent, then drive it with runUntilIdle or runUntil
 * so delivery happens in turns the test controls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/PassthroughSubject.hpp"
#include "Foundation/Published.hpp"
#include "Foundation/Publisher.hpp"
#include "Foundation/SerialQueue.hpp"

using namespace std::chrono_literals;
using Foundation::AnyPublisher;
using Foundation::Cancellable;
using Foundation::CancellableSet;
using Foundation::Completion;
using Foundation::MainQueue;
using Foundation::ManualMainQueue;
using Foundation::PassthroughSubject;
using Foundation::Published;
using Foundation::Void;

namespace {

struct TestError {
    int code;
};

// MARK: Cancellable

TEST(CancellableTest, CancelsOnceOnCancelDestructionOrReplacement) {
    // a counts the cancelled handle, b the handle that is moved and then replaced, and c the
    // replacement that is still held when the scope ends.
    int a = 0, b = 0, c = 0;
    {
        Cancellable x{[&] { ++a; }};
        EXPECT_TRUE(x.isActive());
        x.cancel();
        // A second cancel does nothing, so a stays at 1 when it is checked after the scope.
        x.cancel();
        EXPECT_FALSE(x.isActive());
        Cancellable y{[&] { ++b; }};
        // The move leaves y empty, so y's destructor cannot run ++b a second time.
        Cancellable moved = std::move(y);
        EXPECT_FALSE(y.isActive());        // NOLINT(bugprone-use-after-move): moved-from is empty
        // Assigning over an active handle runs the old action now (b becomes 1). The new action
        // runs only when moved is destroyed at the end of the scope.
        moved = Cancellable{[&] { ++c; }}; // replacing cancels the old one
        EXPECT_EQ(b, 1);
        EXPECT_EQ(c, 0);
    }
    // At scope end only moved still holds an action, so c becomes 1 and a and b stay at 1.
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 1);

    int d = 0;
    {
        Cancellable z{[&] { ++d; }};
        // detach lets go of the action without running it, so destroying z leaves d at 0.
        z.detach();
    }
    EXPECT_EQ(d, 0);
}

TEST(CancellableTest, SetCancelsEveryMember) {
    int count = 0;
    {
        CancellableSet set;
        for (int i = 0; i < 3; ++i) set.insert(Cancellable{[&] { ++count; }});
        // An empty handle is not stored, so the size stays at the three real ones.
        set.insert(Cancellable{}); // nothing to keep
        EXPECT_EQ(set.size(), 3u);
        // cancelAll runs each action once and empties the set, so destroying the set later runs
        // none of them again.
        set.cancelAll();
        EXPECT_EQ(count, 3);
        EXPECT_TRUE(set.empty());
        // store puts the handle into the set, and the set's destruction at scope end cancels it,
        // which takes count to 4.
        Foundation::store(Cancellable{[&] { ++count; }}, set);
    }
    EXPECT_EQ(count, 4);
}

// MARK: Published

TEST(PublishedTest, CurrentValueAtOnceThenEveryAssignmentEqualOnesToo) {
    Published<int> value{1};
    std::vector<int> seen;
    // The current value 1 is delivered inside subscribe itself.
    auto sub = value.subscribe([&](const int& v) { seen.push_back(v); });
    EXPECT_EQ(seen, (std::vector<int>{1}));
    value = 2;
    // Equal values are not filtered out, so seen gets 2 twice.
    value = 2;
    value.set(3);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 2, 3}));
    EXPECT_EQ(value.value(), 3);
    sub.cancel();
    value = 4;
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(value.subscriberCount(), 0u);
}

TEST(PublishedTest, EmitsBeforeTheStoredValueChangesAfterWillChange) {
    Published<std::string> name{"old"};
    std::vector<std::string> log;
    // The log shows the order: the will-change callback, then the subscribers with the new value,
    // then the store. Both callbacks still read "old".
    name.setWillChange([&] { log.push_back("will:" + name.value()); });
    auto sub = name.subscribe([&](const std::string& v) { log.push_back("got:" + v + " stored:" + name.value()); });
    name = "new";
    EXPECT_EQ(log, (std::vector<std::string>{"got:old stored:old", "will:old", "got:new stored:old"}));
    EXPECT_EQ(name.value(), "new");
}

// A subscriber that cancels itself still finishes its current call. A later subscriber cancelled
// during delivery does not get that value, so value 2 reaches only second.
TEST(PublishedTest, SubscribersMayCancelThemselvesOrOthersDuringDelivery) {
    Published<int> value{0};
    std::vector<std::string> log;
    Cancellable first, second, third;
    first = value.subscribe([&](const int& v) {
        log.push_back("first " + std::to_string(v));
        if (v == 1) first.cancel();
    });
    second = value.subscribe([&](const int& v) {
        log.push_back("second " + std::to_string(v));
        if (v == 1) third.cancel(); // a later subscriber: it must not get this value
    });
    third = value.subscribe([&](const int& v) { log.push_back("third " + std::to_string(v)); });
    // Drops the three "... 0" entries that the subscribe calls delivered.
    log.clear();
    value = 1;
    value = 2;
    EXPECT_EQ(log, (std::vector<std::string>{"first 1", "second 1", "second 2"}));
}

// A subscriber added during delivery gets the stored value (0) but not the value in flight (1).
// The nested assignment of 6 reaches everyone before the outer delivery of 5 goes on, so late logs
// 6 before 5.
TEST(PublishedTest, SubscribingAndAssigningFromACallback) {
    Published<int> value{0};
    std::vector<std::string> log;
    Cancellable late;
    auto sub = value.subscribe([&](const int& v) {
        log.push_back("a " + std::to_string(v));
        if (v == 1 && !late) {
            late = value.subscribe([&](const int& w) { log.push_back("late " + std::to_string(w)); });
        }
        if (v == 5) value = 6; // nested assignment
    });
    value = 1;
    value = 5;
    // The late subscriber got the stored value (0: the store changes after delivery), then later values.
    EXPECT_EQ(log, (std::vector<std::string>{"a 0", "a 1", "late 0", "a 5", "a 6", "late 6", "late 5"}));
}

TEST(PublishedTest, PublisherMapsFiltersAndOutlivesNothing) {
    std::vector<std::string> seen;
    Cancellable sub;
    AnyPublisher<int> publisher;
    // A default-constructed publisher has no source, so subscribing returns an inactive handle.
    EXPECT_FALSE(publisher.subscribe([&](const int&) { seen.push_back("placeholder"); }).isActive());
    {
        Published<int> value{1};
        // This copy outlives the property and checks that a publisher does not keep its property
        // alive.
        publisher = value.publisher();
        sub = value.publisher()
                  .filter([](const int& v) { return v % 2 == 1; })
                  .map([](const int& v) { return "#" + std::to_string(v); })
                  .subscribe([&](const std::string& s) { seen.push_back(s); });
        // filter drops 2. The initial 1 and then 3 pass and are mapped to "#1" and "#3".
        value = 2;
        value = 3;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"#1", "#3"}));
    // The property is gone: subscribing gives nothing, cancelling is harmless.
    auto after = publisher.subscribe([&](const int&) { seen.push_back("after"); });
    EXPECT_FALSE(after.isActive());
    // Cancelling after the property is destroyed calls nothing, so seen stays at two entries.
    sub.cancel();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(PublishedTest, ReceiveOnMainDeliversInALaterTurnAndDropsAfterCancel) {
    auto main = std::make_shared<ManualMainQueue>();
    // Makes main the queue that receiveOnMain posts to for the rest of this scope.
    MainQueue::ScopedCurrent scope{main};
    Published<int> value{1};
    std::vector<int> seen;
    auto sub = value.publisher().receiveOnMain().subscribe([&](const int& v) {
        EXPECT_TRUE(MainQueue::isOnMainThread());
        seen.push_back(v);
    });
    EXPECT_TRUE(seen.empty()); // even the current value waits for the next turn
    value = 2;
    main->runUntilIdle();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));

    // The posted delivery of 3 is dropped because the handle is cancelled before the queue runs
    // it.
    value = 3; // posted, then cancelled before the queue runs it
    sub.cancel();
    main->runUntilIdle();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(PublishedTest, ValuesSetOnASerialQueueReachTheMainQueueInOrder) {
    auto main = std::make_shared<ManualMainQueue>();
    MainQueue::ScopedCurrent scope{main};
    // A serial queue runs the jobs one at a time, so each read-modify-assign sees the list the
    // previous job left behind.
    Foundation::SerialQueue queue("co.example.usb");
    Published<std::vector<int>> devices;
    std::vector<std::size_t> sizes;
    auto sub = devices.publisher().receiveOnMain().subscribe(
        [&](const std::vector<int>& list) { sizes.push_back(list.size()); });
    for (int i = 1; i <= 20; ++i) {
        queue.async([&devices, i] {
            auto list = devices.value();
            list.push_back(i);
            devices = list;
        });
    }
    // sizes gets 21 entries: the initial empty list, then one per job. sizes[i]==i shows that the
    // main queue kept the order.
    ASSERT_TRUE(main->runUntil([&] { return sizes.size() == 21; }));
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], i);
}

// A subscriber destroyed right after its cancel() while another thread keeps assigning:
// cancel() waits for a delivery in progress, so nothing touches the freed subscriber (ASan).
TEST(PublishedTest, CancelFromAnotherThreadWaitsForDeliveryInProgress) {
    // A setter thread assigns without stopping while each round subscribes, cancels and frees the
    // counter. Any delivery after cancel() returned would write to freed memory.
    Published<int> value{0};
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        int i = 0;
        while (!stop.load()) value = ++i;
    });
    for (int round = 0; round < 300; ++round) {
        auto counter = std::make_unique<int>(0);
        auto sub = value.subscribe([p = counter.get()](const int&) { ++*p; });
        std::this_thread::yield();
        sub.cancel();
        // Freed right after cancel; this relies on cancel having waited for a callback that was
        // running.
        counter.reset();
    }
    stop = true;
    setter.join();
    // All 300 cancelled subscriptions have been removed.
    EXPECT_EQ(value.subscriberCount(), 0u);
}

// MARK: PassthroughSubject

TEST(PassthroughSubjectTest, ForwardsToPresentSubscribersAndCompletesOnce) {
    // Trace: early gets 1. late, which joined after that, gets only 2. The failure reaches both.
    // send(3) and finish() after completion are ignored. after gets the stored failure at once and
    // an inactive handle.
    PassthroughSubject<int, TestError> subject;
    std::vector<std::string> log;
    auto early = subject.subscribe([&](const int& v) { log.push_back("early " + std::to_string(v)); },
                                   [&](const Completion<TestError>& c) {
                                       log.push_back(c.isFailure() ? "early failed " + std::to_string(c.error().code)
                                                                   : "early finished");
                                   });
    subject.send(1);
    auto late = subject.subscribe([&](const int& v) { log.push_back("late " + std::to_string(v)); },
                                  [&](const Completion<TestError>&) { log.push_back("late completed"); });
    subject.send(2);
    subject.send(Completion<TestError>::failure(TestError{7}));
    subject.send(3);
    subject.finish();
    auto after = subject.subscribe(
        [&](const int&) { log.push_back("after value"); },
        [&](const Completion<TestError>& c) { log.push_back(c.isFailure() ? "after failed" : "after finished"); });
    EXPECT_FALSE(after.isActive());
    EXPECT_EQ(log, (std::vector<std::string>{"early 1", "early 2", "late 2", "early failed 7", "late completed",
                                             "after failed"}));
}

TEST(PassthroughSubjectTest, SignalsWithoutValueAndCopiesShareTheSubject) {
    PassthroughSubject<Void> changed;
    // Copies share one subject, and == compares what they share.
    auto copy = changed;
    EXPECT_TRUE(copy == changed);
    int count = 0;
    // A Void subject also takes a callback with no arguments. Two subscribers and two sends give
    // 4.
    auto a = changed.subscribe([&] { ++count; });
    auto b = copy.publisher().subscribe([&](const Void&) { ++count; });
    copy.send();
    changed.send(Void{});
    EXPECT_EQ(count, 4);
    EXPECT_EQ(changed.subscriberCount(), 2u);
}

TEST(PassthroughSubjectTest, SendsFromManyThreadsReachEverySubscriber) {
    PassthroughSubject<int> subject;
    // Atomic, because four threads send at once.
    std::atomic<long> sum{0};
    CancellableSet subs;
    for (int i = 0; i < 3; ++i) subs.insert(subject.subscribe([&](const int& v) { sum.fetch_add(v); }));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 1; i <= 100; ++i) subject.send(i);
        });
    }
    for (auto& th : threads) th.join();
    // 3 subscribers × 4 threads × (1+…+100 = 5050) = 60600.
    EXPECT_EQ(sum.load(), 3L * 4 * 5050);
}

// MARK: deferred publishers

TEST(DeferredFutureTest, EachSubscriberStartsItsOwnWorkAndGetsOneResult) {
    using P = AnyPublisher<std::string, TestError>;
    int starts = 0;
    std::vector<P::Promise> promises;
    // The factory does not run at creation, only once per subscription, and each run gets its own
    // promise.
    auto publisher = P::deferredFuture([&](P::Promise promise) {
        ++starts;
        promises.push_back(std::move(promise));
    });
    EXPECT_EQ(starts, 0); // cold

    std::vector<std::string> log;
    auto a = publisher.subscribe(
        [&](const std::string& v) { log.push_back("a " + v); },
        [&](const Completion<TestError>& c) { log.push_back(c.isFinished() ? "a finished" : "a failed"); });
    auto b = publisher.subscribe([&](const std::string& v) { log.push_back("b " + v); },
                                 [&](const Completion<TestError>& c) {
                                     log.push_back(c.isFailure() ? "b failed " + std::to_string(c.error().code)
                                                                 : "b finished");
                                 });
    ASSERT_EQ(starts, 2);
    promises[0](std::string("head"));
    // A promise delivers one result; later calls are ignored, so a logs nothing more.
    promises[0](std::string("again")); // one result only
    // A failure is passed as std::unexpected, and b gets it as a failed completion with code 3.
    promises[1](std::unexpected(TestError{3}));
    EXPECT_EQ(log, (std::vector<std::string>{"a head", "a finished", "b failed 3"}));
}

TEST(DeferredFutureTest, CancellingDropsTheResultButNotTheWork) {
    using P = AnyPublisher<int, TestError>;
    P::Promise kept;
    bool delivered = false;
    auto sub =
        P::deferredFuture([&](P::Promise p) { kept = std::move(p); }).subscribe([&](const int&) { delivered = true; });
    sub.cancel();
    ASSERT_TRUE(static_cast<bool>(kept));
    // The work can still finish after cancel, but its result reaches nobody.
    kept(42);
    EXPECT_FALSE(delivered);
}

TEST(DeferredFutureTest, ResultFromAnotherThreadThroughTheMainQueue) {
    auto main = std::make_shared<ManualMainQueue>();
    MainQueue::ScopedCurrent scope{main};
    using P = AnyPublisher<int, TestError>;
    std::thread worker;
    // The promise is copied into a worker thread, which fulfils it off the main thread.
    // receiveOnMain moves both the value and the completion onto the main queue.
    auto publisher = P::deferredFuture([&](P::Promise p) { worker = std::thread([p] { p(7); }); });
    std::optional<int> value;
    bool finished = false;
    auto sub = publisher.receiveOnMain().subscribe(
        [&](const int& v) {
            EXPECT_TRUE(main->isMainThread());
            value = v;
        },
        [&](const Completion<TestError>& c) { finished = c.isFinished(); });
    // Runs main-queue turns until the completion arrives. The worker is joined only after that.
    ASSERT_TRUE(main->runUntil([&] { return finished; }));
    worker.join();
    EXPECT_EQ(value, 7);
}

TEST(DeferredTest, FactoryRunsPerSubscriber) {
    int made = 0;
    PassthroughSubject<int> subject;
    // The factory runs once per subscriber, and each subscriber gets its own subject.publisher(),
    // so one send reaches both.
    auto publisher = AnyPublisher<int>::deferred([&] {
        ++made;
        return subject.publisher();
    });
    int got = 0;
    auto a = publisher.subscribe([&](const int&) { ++got; });
    auto b = publisher.subscribe([&](const int&) { ++got; });
    subject.send(1);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(got, 2);
}

} // namespace

namespace {

TEST(CombineLatestTest, PairsLatestValuesOnceBothHaveSent) {
    Published<std::string> status{"disconnected"};
    Published<long> space{-1};
    std::vector<std::string> rows;
    // Both properties send their current values when subscribed, so the first row pairs the
    // initial values. Each later assignment pairs with the other side's latest value.
    auto sub = Foundation::combineLatest(status.publisher(), space.publisher())
                   .subscribe([&](const std::pair<std::string, long>& p) {
                       rows.push_back(p.first + "/" + std::to_string(p.second));
                   });
    status = "connected";
    space = 1000;
    sub.cancel();
    // The subscription is cancelled, so no fourth row appears.
    space = 5;
    EXPECT_EQ(rows, (std::vector<std::string>{"disconnected/-1", "connected/-1", "connected/1000"}));
}

TEST(CombineLatestTest, FinishesWhenBothFinishAndFailsWhenOneFails) {
    PassthroughSubject<int, TestError> a, b, c, d;
    std::vector<std::string> log;
    auto record = [&](std::string name) {
        return [&log, name](const Completion<TestError>& done) {
            log.push_back(name + (done.isFailure() ? " failed" : " finished"));
        };
    };
    auto both = Foundation::combineLatest(a.publisher(), b.publisher()).subscribe([](const auto&) {}, record("ab"));
    auto one = Foundation::combineLatest(c.publisher(), d.publisher()).subscribe([](const auto&) {}, record("cd"));
    // One finished source is not enough: the pair finishes only when both sides have finished.
    a.finish();
    EXPECT_TRUE(log.empty());
    b.finish();
    // A failure on either side fails the combination at once. d.finish() afterwards adds nothing.
    c.send(Completion<TestError>::failure(TestError{1}));
    d.finish();
    EXPECT_EQ(log, (std::vector<std::string>{"ab finished", "cd failed"}));
}

} // namespace
