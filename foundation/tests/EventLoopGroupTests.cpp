// The event-loop group: a connection's strand keeps to one thread, connections spread over the
// group's threads, and a group released on one of its own threads winds down cleanly.

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/EventLoopGroup.hpp"

namespace asio = boost::asio;
using Foundation::EventLoopGroup;

namespace {

constexpr auto generous = std::chrono::seconds(30);

// Runs many hops (posts and timer completions) on `strand`; returns the threads they ran on.
std::set<std::thread::id> threadsOfOneStrand(asio::any_io_executor strand) {
    auto done = std::make_shared<std::promise<std::set<std::thread::id>>>();
    auto result = done->get_future();
    asio::co_spawn(
        strand,
        [strand, done]() -> asio::awaitable<void> {
            std::set<std::thread::id> seen;
            asio::steady_timer timer(strand);
            for (int i = 0; i < 200; ++i) {
                seen.insert(std::this_thread::get_id());
                co_await asio::post(strand, asio::use_awaitable);
                seen.insert(std::this_thread::get_id());
                timer.expires_after(std::chrono::microseconds(10));
                co_await timer.async_wait(asio::use_awaitable);
            }
            done->set_value(std::move(seen));
        },
        asio::detached);
    EXPECT_EQ(result.wait_for(generous), std::future_status::ready);
    return result.get();
}

} // namespace

TEST(EventLoopGroup, OneStrandRunsOnOneThreadWhileOthersAreBusy) {
    EventLoopGroup group(2);
    // Work on other strands keeps every thread of the group awake at once.
    std::vector<std::future<std::set<std::thread::id>>> others;
    for (int i = 0; i < 3; ++i) {
        auto strand = group.makeStrand();
        others.push_back(std::async(std::launch::async, [strand] { return threadsOfOneStrand(strand); }));
    }
    EXPECT_EQ(threadsOfOneStrand(group.makeStrand()).size(), 1u);
    for (auto& f : others) EXPECT_EQ(f.get().size(), 1u);
}

TEST(EventLoopGroup, ConnectionsSpreadOverTheThreads) {
    EventLoopGroup group(2);
    EXPECT_EQ(group.threadCount(), 2u);
    std::set<std::thread::id> threads;
    for (int i = 0; i < 4; ++i) {
        const auto seen = threadsOfOneStrand(group.makeStrand());
        threads.insert(seen.begin(), seen.end());
    }
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(EventLoopGroup(0).threadCount(), 1u);
}

TEST(EventLoopGroup, ReleasedOnItsOwnThread) {
    auto group = std::make_shared<EventLoopGroup>(2);
    auto released = std::make_shared<std::promise<void>>();
    auto releasedFuture = released->get_future();
    // No executor of the group may outlive it: the handler lets go of the group only once
    // this thread has dropped its strand.
    std::promise<void> strandDropped;
    {
        auto strand = group->makeStrand();
        asio::post(strand, [group = std::move(group), dropped = strandDropped.get_future(), released]() mutable {
            dropped.wait();
            group.reset(); // the last reference: the destructor runs on this loop's thread
            released->set_value();
        });
    }
    strandDropped.set_value();
    EXPECT_EQ(releasedFuture.wait_for(generous), std::future_status::ready);
}

TEST(EventLoopGroup, SerialLoopKeepsTheOrderWorkWasHandedOver) {
    // Work posted from the loop's own thread, then work posted from here once that is known
    // to have happened: the two run in that order, every time.
    auto loop = EventLoopGroup::makeSerialLoop();
    EXPECT_EQ(loop->threadCount(), 1u);
    for (int round = 0; round < 200; ++round) {
        std::vector<int> order; // only touched on the loop's thread
        std::promise<void> handedOver;
        asio::post(loop->executor(), [&] {
            asio::post(loop->executor(), [&] { order.push_back(1); });
            handedOver.set_value();
            std::this_thread::sleep_for(std::chrono::microseconds(round % 3 == 0 ? 50 : 0));
        });
        handedOver.get_future().wait();
        std::promise<std::vector<int>> seen;
        asio::post(loop->executor(), [&] {
            order.push_back(2);
            seen.set_value(order);
        });
        ASSERT_EQ(seen.get_future().get(), (std::vector<int>{1, 2})) << "round " << round;
    }
}
