// The process's exit: a library's clean-up handed to Foundation runs after every pool and loop
// thread has ended and released its state, including one left to end on its own, and not at
// all while one of them is still running. Each case ends a process of its own.

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/ThreadExit.hpp"
#include "Foundation/ThreadPool.hpp"

using Foundation::EventLoopGroup;
using Foundation::ThreadPool;

namespace {

// Written straight to standard error, which the parent reads once the process has ended.
void say(std::string_view what) {
    if (::write(STDERR_FILENO, what.data(), what.size()) < 0) std::abort();
}
void threadHook() { say("hook\n"); }
void libraryCleanup() { say("cleanup\n"); }

[[noreturn]] void exitWithHookAndCleanup(void (*beforeExit)()) {
    if (!Foundation::addThreadExitHook(&threadHook, &libraryCleanup)) std::abort();
    beforeExit();
    std::exit(0);
}

// The process-wide pool has run work; a serial loop has been released by its own work, which
// is still ending when the exit begins.
void sharedPoolAndLoopReleasedOnItself() {
    std::promise<void> ran;
    ThreadPool::shared().post([&] { ran.set_value(); });
    ran.get_future().wait();
    auto loop = EventLoopGroup::makeSerialLoop();
    std::promise<void> handedOver, released;
    // The handler lets go of the group only once this thread has finished handing it over
    // and holds nothing of the group any more.
    boost::asio::post(loop->executor(), [loop, handedOver = handedOver.get_future(), &released]() mutable {
        handedOver.wait();
        loop.reset(); // the last reference: the group goes on its own thread
        released.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // still ending at the exit
    });
    loop.reset();
    handedOver.set_value();
    released.get_future().wait();
}

// A loop nobody stops (kept where a leak checker sees it): its thread is still running when the
// process ends.
std::shared_ptr<EventLoopGroup>* neverStopped = nullptr;
void loopStillRunning() {
    neverStopped = new std::shared_ptr<EventLoopGroup>(std::make_shared<EventLoopGroup>(1));
    std::promise<void> ran;
    boost::asio::post((*neverStopped)->executor(), [&] { ran.set_value(); });
    ran.get_future().wait();
}

} // namespace

TEST(ProcessExit, LibraryCleanupFollowsEveryThreadsHooks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithHookAndCleanup(&sharedPoolAndLoopReleasedOnItself), ::testing::ExitedWithCode(0),
                "^(hook\n)+cleanup\n$");
}

TEST(ProcessExit, LibraryCleanupIsLeftUndoneWhileAThreadStillRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithHookAndCleanup(&loopStillRunning), ::testing::ExitedWithCode(0), "^$");
}
