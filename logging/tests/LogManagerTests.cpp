#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "SonavelLogging/LogManager.hpp"

using namespace SonavelLogging;

namespace {

class CountingLogger final : public MessageLogger {
public:
    void debugLog(const std::optional<std::string>&, std::optional<std::int64_t>, const std::string&,
                  const std::optional<Extra>&, const Context&) override {
        debugs.fetch_add(1);
    }
    void errorLog(const std::optional<std::string>&, std::optional<std::int64_t>, const std::string&,
                  const std::optional<Extra>&, const Context&) override {
        errors.fetch_add(1);
    }
    std::atomic<int> debugs{0};
    std::atomic<int> errors{0};
};

} // namespace

// One test: the slot's life cycle runs once per process.
TEST(LogManager, SlotLifeCycle) {
    // Empty from the start, however often it is read.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(LogManager::shared(), nullptr);

    // Readers on other threads while the one write happens: each sees empty or the logger,
    // never anything else, and entries reach the logger once it is there.
    auto a = std::make_shared<CountingLogger>();
    std::atomic<bool> stop{false};
    std::atomic<int> sawLogger{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (auto l = LogManager::shared()) {
                    l->debugLog(std::nullopt, std::nullopt, "entry", std::nullopt);
                    sawLogger.fetch_add(1);
                }
            }
        });
    }
    LogManager::setLogger(a);
    while (sawLogger.load() < 100) std::this_thread::yield();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(LogManager::shared(), a);
    EXPECT_EQ(a->debugs.load(), sawLogger.load());

    // A second logger replaces the first, which is released by the slot and gets nothing more.
    std::weak_ptr<CountingLogger> weakA = a;
    const int aDebugs = a->debugs.load();
    auto b = std::make_shared<CountingLogger>();
    LogManager::setLogger(b);
    EXPECT_EQ(LogManager::shared(), b);
    LogManager::shared()->errorLog(std::nullopt, std::nullopt, "to b", std::nullopt);
    EXPECT_EQ(b->errors.load(), 1);
    EXPECT_EQ(a->errors.load(), 0);
    EXPECT_EQ(a->debugs.load(), aDebugs);
    a.reset();
    EXPECT_TRUE(weakA.expired());

    // Nothing empties the slot.
    LogManager::setLogger(nullptr);
    EXPECT_EQ(LogManager::shared(), b);
}
