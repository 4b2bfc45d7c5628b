/*
 * Exercises the process-wide logging sinks. A MemoryRecorder collects entries while it exists,
 * filtered by its minimum level, and SystemLog::isEnabled reports whether any live sink would take
 * a given level. The standard-error sink prints only the message text and takes its minimum from
 * an argument or from the SONAVEL_LOG_LEVEL environment variable. Each test that enables that sink
 * also disables it, because all tests share one process's sinks. A fault reaches standard error
 * even when no sink is set.
 */
#include "SystemLog/SystemLog.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono;
using SystemLog::Level;

TEST(MemorySink, RecordsEachEntryWithItsFields) {
    SystemLog::MemoryRecorder recorder;
    // Floored to whole milliseconds so the lower bound still holds if an entry's time is kept at
    // millisecond precision.
    const auto before = floor<milliseconds>(system_clock::now());
    SystemLog::log("co.quillstream.Test", "Memory", Level::info, "first");
    SystemLog::Logger("co.quillstream.Other", "Cat").error("second");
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

    // Passing a subsystem keeps only that subsystem's messages; without one, every message comes
    // back in logging order.
    EXPECT_EQ(recorder.messages("co.quillstream.Test"), std::vector<std::string>{"first"});
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"first", "second"}));
    recorder.clear();
    EXPECT_TRUE(recorder.entries().empty());
    // A recorder made without a level keeps debug entries too. clear empties it without
    // unregistering it.
    SystemLog::log("co.quillstream.Test", "Memory", Level::debug, "after clear");
    EXPECT_EQ(recorder.messages(), std::vector<std::string>{"after clear"});
}

TEST(MemorySink, KeepsOnlyLevelsAtOrAboveItsMinimumAndStopsWhenGone) {
    // Relies on no sink having been left live by earlier tests; with none, only a fault counts as
    // enabled.
    EXPECT_FALSE(SystemLog::isEnabled(Level::error)); // no sink in this test process yet
    EXPECT_TRUE(SystemLog::isEnabled(Level::fault));  // a fault always goes somewhere
    {
        SystemLog::MemoryRecorder errorsOnly(Level::error);
        SystemLog::MemoryRecorder everything;
        // isEnabled answers for the lowest minimum among live recorders, here the one held by
        // everything.
        EXPECT_TRUE(SystemLog::isEnabled(Level::debug));
        const SystemLog::Logger log("co.quillstream.Test", "Levels");
        log.debug("d");
        log.info("i");
        log.notice("n");
        log.error("e");
        EXPECT_EQ(errorsOnly.messages(), std::vector<std::string>{"e"});
        EXPECT_EQ(everything.messages(), (std::vector<std::string>{"d", "i", "n", "e"}));
    }
    // Destroying the recorders unregisters them.
    EXPECT_FALSE(SystemLog::isEnabled(Level::debug));
    SystemLog::MemoryRecorder infoAndUp(Level::info);
    EXPECT_FALSE(SystemLog::isEnabled(Level::debug));
    EXPECT_TRUE(SystemLog::isEnabled(Level::info));
}

TEST(MemorySink, ConcurrentLoggingLosesNothingAndKeepsEachThreadsOrder) {
    SystemLog::MemoryRecorder recorder;
    // 8 threads logging 500 lines each must give exactly 4000 entries.
    constexpr int threads = 8, lines = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            const SystemLog::Logger log("co.quillstream.Test", "thread-" + std::to_string(t));
            for (int i = 0; i < lines; ++i) log.info(std::to_string(i));
        });
    }
    for (auto& w : workers) w.join();
    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(threads * lines));
    std::vector<int> next(threads, 0);
    for (const auto& e : entries) {
        // Skips the seven characters of "thread-" to get the thread's number; within each thread,
        // messages must run 0, 1, 2 and so on.
        const int t = std::stoi(e.category.substr(7));
        EXPECT_EQ(std::stoi(e.message), next[t]++);
    }
}

TEST(StandardErrorSink, PrintsTheMessageAloneFromItsMinimumUp) {
    // Lines print bare, without subsystem, category or level, so "error: shown as is" appears
    // exactly as given. The info line, being below notice, is dropped.
    SystemLog::enableStandardError(Level::notice);
    testing::internal::CaptureStderr();
    SystemLog::log("co.quillstream.Test", "Err", Level::info, "hidden info");
    SystemLog::log("co.quillstream.Test", "Err", Level::notice, "error: shown as is");
    SystemLog::log("co.quillstream.Test", "Err", Level::error, "invalidState");
    SystemLog::disableStandardError();
    SystemLog::log("co.quillstream.Test", "Err", Level::error, "after disabling");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: shown as is\ninvalidState\n");
}

TEST(StandardErrorSink, TakesItsMinimumFromTheEnvironment) {
    ::setenv("SONAVEL_LOG_LEVEL", "debug", 1);
    // The variable is read when the sink is enabled, so unsetting it right after still leaves
    // debug in force.
    SystemLog::enableStandardError();
    ::unsetenv("SONAVEL_LOG_LEVEL");
    testing::internal::CaptureStderr();
    SystemLog::log("co.quillstream.Test", "Err", Level::debug, "debug line");
    SystemLog::disableStandardError();
    // Without the variable, the default minimum drops info and keeps notice.
    SystemLog::enableStandardError(); // unset: the default level
    SystemLog::log("co.quillstream.Test", "Err", Level::info, "info line");
    SystemLog::log("co.quillstream.Test", "Err", Level::notice, "default line");
    SystemLog::disableStandardError();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "debug line\ndefault line\n");
}

TEST(StandardErrorSink, AFaultWithNoSinkStillReachesStandardError) {
    testing::internal::CaptureStderr();
    // A fault is written to standard error even with no sink enabled, while an error in the same
    // situation is lost.
    SystemLog::log("co.quillstream.Test", "Fatal", Level::fault, "fatal: out of randomness");
    SystemLog::log("co.quillstream.Test", "Fatal", Level::error, "an error with no sink goes nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fatal: out of randomness\n");
}

} // namespace
