/*
 * Tests AuthenticationManager with a hand-driven main queue and a device whose token requests wait
 * until the test answers them. Each test fetches through the manager and runs the queue until idle
 * so the manager's posted work happens. It then answers the oldest pending request, runs the queue
 * again, and checks three things: the completions gathered in results, the published state, and
 * how many requests reached the device. The fixture's clock returns the member now, so a test
 * moves time by assigning to it. A last test checks the device name a token request carries: the
 * friendly name from a machine-info file, else the host name.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "Foundation/ManualMainQueue.hpp"
#include "SonavelConnect/AuthenticationManager.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnectModels/JWT.hpp"
#include "TestSupport/TempDir.hpp"

using namespace SonavelConnect;
using SonavelConnectModels::TokenScope;

namespace {

// A device whose token requests the test answers by hand.
class ScriptedDevice final : public TransferDevice {
public:
    // The base needs a client, so it gets one on a socket path that does not exist; requestToken
    // below is overridden and never sends through it.
    ScriptedDevice()
        : TransferDevice(std::make_shared<ConnectClient>(std::make_shared<UnixSocketTransport>("/nonexistent"),
                                                         Noise::KeyPair{})) {}
    // Keeps the scopes and the completion instead of sending anything; the device name argument is
    // ignored.
    void requestToken(const std::string&, const std::set<TokenScope>& scopes, TokenCompletion completion) override {
        lastScopes = scopes;
        pending.push_back(std::move(completion));
    }
    // Answers the oldest request, as the request's own thread would.
    void answer(TokenResult result) {
        // Takes the front completion, so answers go out in request order; pending must not be
        // empty here.
        auto completion = std::move(pending.front());
        pending.erase(pending.begin());
        completion(std::move(result));
    }
    std::vector<TokenCompletion> pending;
    std::set<TokenScope> lastScopes;
};

// Builds a signed token whose expiry is exp truncated to whole seconds since 1970, with only the
// transfer scope; the dereference assumes encoding succeeds.
std::string token(double exp) {
    SonavelConnectModels::JWTClaims claims;
    claims.expiry = static_cast<std::int64_t>(exp);
    claims.scopes = {TokenScope::transfer};
    return *SonavelConnectModels::encodeJWT(claims, Foundation::Data::fromString("key"));
}

class AuthenticationManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    // Makes main the current main queue while the fixture lives, so the manager's posted work
    // waits until a test calls runUntilIdle.
    Foundation::MainQueue::ScopedCurrent scope{main};
    Foundation::Date now = Foundation::Date::fromTimeIntervalSince1970(1'800'000'000);
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    // The clock lambda reads now through this on every call, so a test that reassigns now changes
    // the manager's time without remaking it. device and main are declared above manager, so both
    // exist when make runs.
    std::shared_ptr<AuthenticationManager> manager = AuthenticationManager::make(
        device, {TokenScope::transfer}, [this] { return now; }, main);
    std::vector<AuthenticationManager::TokenResult> results;
    // Each call returns a completion that appends to results, so results.size() counts the
    // completions delivered so far.
    AuthenticationManager::Completion record() {
        return [this](AuthenticationManager::TokenResult r) { results.push_back(std::move(r)); };
    }
};

} // namespace

TEST_F(AuthenticationManagerTest, ThreeCallersInATurnShareOneRequest) {
    std::vector<AuthenticationState::Kind> seen;
    // none comes first in seen: it is the state held when the subscription starts, before any
    // fetch.
    auto subscription = manager->state.subscribe([&](const AuthenticationState& s) { seen.push_back(s.kind); });
    // All three fetches are queued before the queue runs, and they must share one device request.
    for (int i = 0; i < 3; ++i) manager->fetchAuthToken(record());
    main->runUntilIdle();
    ASSERT_EQ(device->pending.size(), 1u);
    EXPECT_EQ(device->lastScopes, std::set<TokenScope>{TokenScope::transfer});
    const auto t = token(now.timeIntervalSince1970() + 3600);
    // One answer completes all three waiters with the same token.
    device->answer(t);
    main->runUntilIdle();
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) EXPECT_EQ(r.value_or(""), t);
    EXPECT_EQ(manager->state.value(), AuthenticationState::complete(t));
    EXPECT_EQ(seen, (std::vector<AuthenticationState::Kind>{AuthenticationState::Kind::none,
                                                            AuthenticationState::Kind::requesting,
                                                            AuthenticationState::Kind::complete}));
}

TEST_F(AuthenticationManagerTest, ReusesTokenUntilTwoMinutesBeforeExpiry) {
    // The token expires 121 s after now, one second above the two-minute margin.
    const auto t = token(now.timeIntervalSince1970() + 121);
    manager->fetchAuthToken(record());
    main->runUntilIdle();
    device->answer(t);
    main->runUntilIdle();

    manager->fetchAuthToken(record());
    main->runUntilIdle();
    EXPECT_TRUE(device->pending.empty()); // 121 s left: reused
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].value_or(""), t);

    now = now.addingTimeInterval(1); // 120 s left: expired
    manager->fetchAuthToken(record());
    main->runUntilIdle();
    // The new request is still pending, so no completion has arrived and results stays at 2.
    EXPECT_EQ(device->pending.size(), 1u);
    EXPECT_EQ(results.size(), 2u);
}

// A failure is not kept: both waiters get it, the state turns failed, and the next fetch goes to
// the device again.
TEST_F(AuthenticationManagerTest, FailureReachesEveryWaiterAndNextFetchAsksAgain) {
    manager->fetchAuthToken(record());
    manager->fetchAuthToken(record());
    main->runUntilIdle();
    device->answer(std::unexpected(TransferError::sessionUnavailable()));
    main->runUntilIdle();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), TransferError::Kind::sessionUnavailable);
    }
    EXPECT_EQ(manager->state.value().kind, AuthenticationState::Kind::failed);
    manager->fetchAuthToken(record());
    main->runUntilIdle();
    EXPECT_EQ(device->pending.size(), 1u);
}

TEST_F(AuthenticationManagerTest, UnreadableTokenCountsAsNone) {
    manager->fetchAuthToken(record());
    main->runUntilIdle();
    // A string the manager cannot read as a token is treated as no token at all, so validToken
    // stays false and the next fetch asks again.
    device->answer(std::string("abc.bm90IGpzb24.def"));
    main->runUntilIdle();
    EXPECT_FALSE(manager->validToken());
    manager->fetchAuthToken(record());
    main->runUntilIdle();
    EXPECT_EQ(device->pending.size(), 1u);
}

TEST_F(AuthenticationManagerTest, RefreshDuringRequestStartsASecond) {
    manager->fetchAuthToken(record());
    main->runUntilIdle();
    // refreshToken does not join the pending request: it starts a second one. The first answer
    // goes to the one fetch waiter, and the second answer becomes the state.
    manager->refreshToken();
    main->runUntilIdle();
    ASSERT_EQ(device->pending.size(), 2u);
    const auto first = token(now.timeIntervalSince1970() + 600);
    device->answer(first);
    main->runUntilIdle();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value_or(""), first);
    const auto second = token(now.timeIntervalSince1970() + 900);
    device->answer(second);
    main->runUntilIdle();
    EXPECT_EQ(manager->state.value(), AuthenticationState::complete(second));
}

TEST_F(AuthenticationManagerTest, WaitersFailWhenTheDeviceIsGone) {
    // Once the fixture drops its device, fetches fail with an internal error wrapping
    // AuthenticationManagerError, and a refresh leaves the state at none.
    device.reset();
    manager->fetchAuthToken(record());
    manager->fetchAuthToken(record());
    main->runUntilIdle();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), TransferError::Kind::internal);
        EXPECT_TRUE(r.error().error()->is<AuthenticationManagerError>());
    }
    manager->refreshToken();
    main->runUntilIdle();
    EXPECT_EQ(manager->state.value().kind, AuthenticationState::Kind::none);
}

TEST_F(AuthenticationManagerTest, ResultForAGoneManagerIsDropped) {
    manager->fetchAuthToken(record());
    main->runUntilIdle();
    // An answer that arrives after the manager is gone reaches no waiter.
    manager.reset();
    device->answer(token(now.timeIntervalSince1970() + 600));
    main->runUntilIdle();
    EXPECT_TRUE(results.empty());
}

// The name a token request carries is the computer's friendly name when one is set, else the
// host name.
TEST(HostDeviceName, FriendlyNameFromMachineInfoElseHostName) {
    // gethostname gets one byte less than the buffer, so the zero-filled last byte always ends the
    // string even when the name is cut.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // The test expects localhost when gethostname gives an empty name.
    const std::string hostName = host[0] ? host : "localhost";
    struct Case {
        const char* name;
        std::optional<std::string> content; // nullopt: no file
        std::string expected;               // empty: the host name
    };
    // The cases cover double and single quotes, backslash escapes inside double quotes, ignored
    // comment lines and the last assignment winning. An empty value, an unclosed quote, a value
    // that is not UTF-8 or a missing key all fall back to the host name.
    const Case cases[] = {
        {"no file", std::nullopt, ""},
        {"double quotes", "PRETTY_HOSTNAME=\"Ana's Laptop\"\nCHASSIS=laptop\n", "Ana's Laptop"},
        {"single quotes", "CHASSIS=desktop\nPRETTY_HOSTNAME='Studio \"B\"'\n", "Studio \"B\""},
        {"unquoted", "PRETTY_HOSTNAME=Workbench\n", "Workbench"},
        {"escapes", "PRETTY_HOSTNAME=\"Caf\xC3\xA9 \\\"Noir\\\"\"\n", "Caf\xC3\xA9 \"Noir\""},
        {"comment and last one wins", "# PRETTY_HOSTNAME=Old\nPRETTY_HOSTNAME=A\nPRETTY_HOSTNAME=B\n", "B"},
        {"empty", "PRETTY_HOSTNAME=\n", ""},
        {"only other keys", "ICON_NAME=computer\n", ""},
        {"unclosed quote", "PRETTY_HOSTNAME=\"Half\n", ""},
        {"not UTF-8", "PRETTY_HOSTNAME=\"\xFF\xFE\"\n", ""},
    };
    TestSupport::TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir.path("machine-info");
        // Removes the previous case's file first, so a nullopt case really has no file.
        std::filesystem::remove(path);
        // Binary mode writes the bytes exactly, including the ones that are not UTF-8.
        if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
        EXPECT_EQ(AuthenticationManager::hostDeviceName(path), c.expected.empty() ? hostName : c.expected) << c.name;
    }
}
