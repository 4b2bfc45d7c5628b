/*
 * Tests the SystemLog sinks and loggers, which are process-wide: a MemoryRecorder collects entries
 * only while it exists, and the standard error sink runs from enableStandardError until
 * disableStandardError. Each sink keeps only levels at or above its own minimum, and isEnabled
 * tells whether any live sink would take a level. Loggers build a message from a callable only
 * when some sink takes its level, and a fault reaches standard error even with no sink. The tests
 * assume that no sink outlives the test that made it.
 */
#include "SystemLog/SystemLog.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono;
using SystemLog::Level;

constexpr SystemLog::Logger memoryLog{"co.quillstream.Test", "Memory"};
constexpr SystemLog::Logger errLog{"co.quillstream.Test", "Err"};
constexpr SystemLog::Logger fatalLog{"co.quillstream.Test", "Fatal"};

// The names are constants: a logger can stand in a header, built with the program.
static_assert(memoryLog.subsystem() == "co.quillstream.Test" && memoryLog.category() == "Memory");

TEST(MemorySink, RecordsEachEntryWithItsFields) {
    SystemLog::MemoryRecorder recorder;
    // Rounded down to the millisecond, so the check below still holds if entries keep times no
    // finer than that.
    const auto before = floor<milliseconds>(system_clock::now());
    SystemLog::log("co.quillstream.Test", "Memory", Level::info, "first");
    constexpr SystemLog::Logger other{"co.quillstream.Other", "Cat"};
    other.error("second");
    const auto after = system_clock::now();

    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "co.quillstream.Test");
    EXPECT_EQ(entries[0].category, "Memory");
    EXPECT_EQ(entries[0].level, Level::info);
    EXPECT_EQ(entries[0].message, "first");
    EXPECT_EQ(entries[0].pid, ::getpid());
    EXPECT_GE(entries[0].time, before);
    EXPECT_LE(entries[1].time, after);
    EXPECT_EQ(entries[1].subsystem, "co.quillstream.Other");
    EXPECT_EQ(entries[1].category, "Cat");
    EXPECT_EQ(entries[1].level, Level::error);

    // With a subsystem, only that subsystem's messages are returned; with none, every message is
    // returned in logging order.
    EXPECT_EQ(recorder.messages("co.quillstream.Test"), std::vector<std::string>{"first"});
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"first", "second"}));
    recorder.clear();
    EXPECT_TRUE(recorder.entries().empty());
    // The recorder keeps recording after clear, so a later entry is the only one left.
    memoryLog.debug("after clear");
    EXPECT_EQ(recorder.messages(), std::vector<std::string>{"after clear"});
}

TEST(MemorySink, KeepsOnlyLevelsAtOrAboveItsMinimumAndStopsWhenGone) {
    // With no recorder alive, no sink takes an error, but a fault always counts as enabled.
    EXPECT_FALSE(SystemLog::isEnabled(Level::error)); // no sink in this test process yet
    EXPECT_TRUE(SystemLog::isEnabled(Level::fault));  // a fault always goes somewhere
    {
        SystemLog::MemoryRecorder errorsOnly(Level::error);
        SystemLog::MemoryRecorder everything;
        // The lowest minimum among live sinks decides: "everything" takes debug even though
        // errorsOnly does not.
        EXPECT_TRUE(SystemLog::isEnabled(Level::debug));
        constexpr SystemLog::Logger log{"co.quillstream.Test", "Levels"};
        log.debug("d");
        log.info("i");
        log.notice("n");
        log.error("e");
        EXPECT_EQ(errorsOnly.messages(), std::vector<std::string>{"e"});
        EXPECT_EQ(everything.messages(), (std::vector<std::string>{"d", "i", "n", "e"}));
    }
    // Leaving the scope destroyed both recorders, so debug has no taker again; an info-minimum
    // recorder then enables info but not debug.
    EXPECT_FALSE(SystemLog::isEnabled(Level::debug));
    SystemLog::MemoryRecorder infoAndUp(Level::info);
    EXPECT_FALSE(SystemLog::isEnabled(Level::debug));
    EXPECT_TRUE(SystemLog::isEnabled(Level::info));
}

TEST(Logger, BuildsAMessageOnlyWhenASinkTakesItsLevel) {
    int built = 0;
    const auto message = [&] {
        ++built;
        return "built " + std::to_string(built);
    };
    // Neither this call nor the two below, where only an error-minimum sink exists, may run the
    // callable, so built stays 0.
    memoryLog.info(message); // no sink in this test process yet
    {
        SystemLog::MemoryRecorder errorsOnly(Level::error);
        memoryLog.info(message);
        memoryLog.debug(message);
    }
    EXPECT_EQ(built, 0);

    SystemLog::MemoryRecorder recorder(Level::info);
    // Traced: debug is skipped, info builds "built 1", notice builds "built 2", the error literal
    // does not touch the counter, and log(info) builds "built 3", so built ends at 3.
    memoryLog.debug(message);
    memoryLog.info(message);
    memoryLog.notice(message);
    memoryLog.error([] { return "a literal"; });
    memoryLog.log(Level::info, message);
    EXPECT_EQ(built, 3);
    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].level, Level::info);
    EXPECT_EQ(entries[0].message, "built 1");
    EXPECT_EQ(entries[1].level, Level::notice);
    EXPECT_EQ(entries[1].message, "built 2");
    EXPECT_EQ(entries[2].level, Level::error);
    EXPECT_EQ(entries[2].message, "a literal");
    EXPECT_EQ(entries[3].message, "built 3");
    EXPECT_EQ(entries[3].subsystem, "co.quillstream.Test");
    EXPECT_EQ(entries[3].category, "Memory");
}

TEST(MemorySink, ConcurrentLoggingLosesNothingAndKeepsEachThreadsOrder) {
    SystemLog::MemoryRecorder recorder;
    constexpr int threads = 8, lines = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            // One category a thread, named at run time: the free function takes any names.
            const std::string category = "thread-" + std::to_string(t);
            for (int i = 0; i < lines; ++i)
                SystemLog::log(memoryLog.subsystem(), category, Level::info, std::to_string(i));
        });
    }
    for (auto& w : workers) w.join();
    const auto entries = recorder.entries();
    // 8 threads times 500 lines gives 4000 entries, none of them lost.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(threads * lines));
    std::vector<int> next(threads, 0);
    for (const auto& e : entries) {
        // substr(7) skips "thread-", which leaves the thread's number.
        const int t = std::stoi(e.category.substr(7));
        // Threads interleave freely, but each thread's numbers must arrive as 0, 1, 2 and so on;
        // next[t] holds the number expected next.
        EXPECT_EQ(std::stoi(e.message), next[t]++);
    }
}

TEST(StandardErrorSink, PrintsTheMessageAloneFromItsMinimumUp) {
    SystemLog::enableStandardError(Level::notice);
    testing::internal::CaptureStderr();
    errLog.info("hidden info");
    // Only the message text and a newline are printed, with no level or category added.
    errLog.notice("error: shown as is");
    errLog.error("invalidState");
    SystemLog::disableStandardError();
    errLog.error("after disabling");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: shown as is\ninvalidState\n");
}

TEST(StandardErrorSink, TakesItsMinimumFromTheEnvironment) {
    ::setenv("SONAVEL_LOG_LEVEL", "debug", 1);
    // The level is read when the sink is enabled, so unsetting the variable afterwards still
    // leaves debug shown.
    SystemLog::enableStandardError();
    ::unsetenv("SONAVEL_LOG_LEVEL");
    testing::internal::CaptureStderr();
    errLog.debug("debug line");
    SystemLog::disableStandardError();
    // With no variable set, info is hidden and notice is shown, so the default minimum sits
    // between them.
    SystemLog::enableStandardError(); // unset: the default level
    errLog.info("info line");
    errLog.notice("default line");
    SystemLog::disableStandardError();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "debug line\ndefault line\n");
}

TEST(StandardErrorSink, AFaultWithNoSinkStillReachesStandardError) {
    testing::internal::CaptureStderr();
    // No sink is live here, yet the fault still prints while the error after it does not.
    fatalLog.fault("fatal: out of randomness");
    fatalLog.error("an error with no sink goes nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fatal: out of randomness\n");
}

} // namespace
