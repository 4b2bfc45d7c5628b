// WiFiDeviceClient against in-process fake phones on loopback: the service is resolved before
// every connection, resolving and connecting share one five-second deadline, and a device
// refuses a phone whose key differs from the one it met first.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "FakePhone.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "SonavelConnect/ClientRequest.hpp"
#include "SonavelConnect/RequestError.hpp"
#include "Sonavel_Transfer/wifi/WiFiDevice.hpp"
#include "Sonavel_Transfer/wifi/WiFiDeviceClient.hpp"
#include "Sonavel_Transfer/wifi/WiFiDeviceDiscovery.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/SendAndWait.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/Wait.hpp"
#include "WiFiFixtures.hpp"

using namespace Sonavel_Transfer::CoreFixtures;
using Sonavel_Transfer::PeerKeyChangedError;
using Sonavel_Transfer::WiFiDevice;
using Sonavel_Transfer::WiFiDeviceClient;
using SonavelConnect::ClientRequest;
using SonavelConnect::RequestError;
using SonavelConnect::RequestOutcome;

namespace {

std::unique_ptr<FakePhone::Phone> startPhone() {
    auto phone = FakePhone::Phone::start(FakePhone::Options{});
    if (!phone) ADD_FAILURE() << phone.error();
    return phone ? std::move(*phone) : nullptr;
}

const RequestError& failure(const RequestOutcome& outcome) {
    static const RequestError none = RequestError::invalidResponse();
    return outcome.error() ? *outcome.error() : none;
}

std::string describeOutcome(const RequestOutcome& outcome) {
    if (outcome.isSuccess()) return "success";
    return failure(outcome).debugDescription();
}

const ServiceEndpoint kitchen("Kitchen", connectServiceType, connectServiceDomain);

} // namespace

TEST(WiFiDeviceClient, ResolvesTheServiceBeforeEveryConnection) {
    auto phone = startPhone();
    ASSERT_TRUE(phone);
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answerWith("127.0.0.1", phone->endpoint().port);
    auto client = std::make_shared<WiFiDeviceClient>(kitchen, TestSupport::newKeyPair(), resolver);
    for (int i = 0; i < 2; ++i) {
        const auto outcome = TestSupport::sendAndWait(client, ClientRequest::info());
        ASSERT_TRUE(outcome.isSuccess()) << describeOutcome(outcome);
        EXPECT_EQ(outcome.response()->head->status, 200);
    }
    EXPECT_EQ(resolver->asked(), (std::vector<ServiceEndpoint>{kitchen, kitchen}));
}

TEST(WiFiDeviceClient, HostAndPortEndpointsNeedNoResolver) {
    auto phone = startPhone();
    ASSERT_TRUE(phone);
    auto resolver = std::make_shared<ScriptedResolver>();
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto client = std::make_shared<WiFiDeviceClient>(HostPortEndpoint{host, phone->endpoint().port},
                                                         TestSupport::newKeyPair(), resolver);
        const auto outcome = TestSupport::sendAndWait(client, ClientRequest::info());
        ASSERT_TRUE(outcome.isSuccess()) << describeOutcome(outcome);
    }
    EXPECT_TRUE(resolver->asked().empty());
}

TEST(WiFiDeviceClient, ResolverFailuresAreTheConnectionError) {
    struct Case {
        ServiceDiscoveryError::Kind kind;
        std::int64_t code;
    };
    for (const auto& c :
         {Case{ServiceDiscoveryError::Kind::daemonUnavailable, 1}, Case{ServiceDiscoveryError::Kind::notFound, 3}}) {
        auto resolver = std::make_shared<ScriptedResolver>();
        resolver->fail(c.kind);
        auto client = std::make_shared<WiFiDeviceClient>(kitchen, TestSupport::newKeyPair(), resolver);
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = TestSupport::sendAndWait(client, ClientRequest::info());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "no waiting for the deadline";
        ASSERT_EQ(failure(outcome).kind(), RequestError::Kind::connectionError);
        ASSERT_TRUE(failure(outcome).cause());
        const auto ns = failure(outcome).cause()->nsError();
        EXPECT_EQ(ns.domain, "Sonavel_Transfer.ServiceDiscoveryError");
        EXPECT_EQ(ns.code, c.code);
    }
}

TEST(WiFiDeviceClient, AResolverThatNeverAnswersFailsTheRequestAfterFiveSeconds) {
    auto resolver = std::make_shared<ScriptedResolver>(); // no answer set: silent
    auto client = std::make_shared<WiFiDeviceClient>(kitchen, TestSupport::newKeyPair(), resolver);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = TestSupport::sendAndWait(client, ClientRequest::info());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(failure(outcome).isConnectionError(RequestError::Kind::timeout)) << describeOutcome(outcome);
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    // Late by up to a few seconds only when a loaded machine runs the timer late; the
    // outcome above says it was the five-second deadline that ended the request.
    EXPECT_LE(took, std::chrono::milliseconds(9000));
    // The request's own deadline may end the attempt before the connect deadline does: the
    // resolve is then stopped as the attempt unwinds, just after the outcome was delivered.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return resolver->cancels.load() == 1; }, std::chrono::seconds(3)))
        << "the pending resolve is stopped";
    EXPECT_EQ(resolver->cancels.load(), 1);
}

TEST(WiFiDeviceClient, ClientsShareTheProcessLoopGroup) {
    // A phone on the network costs no thread: however many are listed, their clients run on
    // the process's one group.
    auto resolver = std::make_shared<ScriptedResolver>();
    auto a = std::make_shared<WiFiDeviceClient>(kitchen, TestSupport::newKeyPair(), resolver);
    auto b = std::make_shared<WiFiDeviceClient>(kitchen, TestSupport::newKeyPair(), resolver);
    EXPECT_EQ(a->eventLoopGroup(), Foundation::EventLoopGroup::shared());
    EXPECT_EQ(b->eventLoopGroup(), Foundation::EventLoopGroup::shared());
    EXPECT_EQ(a->endpoint(), NetworkEndpoint(kitchen));
}

TEST(WiFiDeviceClient, ADeviceRefusesAPhoneWithAnotherKey) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    auto real = startPhone();
    auto lookalike = startPhone();
    ASSERT_TRUE(real && lookalike);
    ASSERT_NE(real->keyPair().publicKey, lookalike->keyPair().publicKey);

    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answerWith("127.0.0.1", real->endpoint().port);
    auto device = WiFiDevice::make(serviceResult("Kitchen"), TestSupport::newKeyPair(), resolver);
    const auto send = [&] { return TestSupport::sendAndWait(device->client(), ClientRequest::info()); };

    auto first = send();
    ASSERT_TRUE(first.isSuccess()) << describeOutcome(first);
    EXPECT_EQ(device->rememberedPeerKey(), real->keyPair().publicKey);

    // The service now leads to another phone: the device's next request is refused.
    resolver->answerWith("127.0.0.1", lookalike->endpoint().port);
    auto second = send();
    ASSERT_EQ(failure(second).kind(), RequestError::Kind::connectionError) << describeOutcome(second);
    ASSERT_TRUE(failure(second).cause());
    EXPECT_TRUE(failure(second).cause()->is<PeerKeyChangedError>()) << describeOutcome(second);
    EXPECT_NE(failure(second).cause()->localizedDescription().find("another key"), std::string::npos);

    // A changed result keeps the client, which answers to the same remembered key.
    device->setBrowserResult(serviceResult("Kitchen", at("127.0.0.1", lookalike->endpoint().port)));
    auto third = send();
    EXPECT_TRUE(failure(third).cause() && failure(third).cause()->is<PeerKeyChangedError>()) << describeOutcome(third);

    // The real phone back on the service: accepted again.
    resolver->answerWith("127.0.0.1", real->endpoint().port);
    auto fourth = send();
    EXPECT_TRUE(fourth.isSuccess()) << describeOutcome(fourth);
    EXPECT_EQ(device->rememberedPeerKey(), real->keyPair().publicKey);

    // Another device object of the same service (the service listed again) keeps the pin.
    resolver->answerWith("127.0.0.1", lookalike->endpoint().port);
    auto other = WiFiDevice::make(serviceResult("Kitchen"), TestSupport::newKeyPair(), resolver);
    EXPECT_EQ(other->rememberedPeerKey(), real->keyPair().publicKey);
    auto fifth = TestSupport::sendAndWait(other->client(), ClientRequest::info());
    EXPECT_TRUE(failure(fifth).cause() && failure(fifth).cause()->is<PeerKeyChangedError>()) << describeOutcome(fifth);
    // A device of a service of another name pins its own phone's key.
    auto pantry = WiFiDevice::make(serviceResult("Pantry"), TestSupport::newKeyPair(), resolver);
    auto sixth = TestSupport::sendAndWait(pantry->client(), ClientRequest::info());
    EXPECT_TRUE(sixth.isSuccess()) << describeOutcome(sixth);
    EXPECT_EQ(pantry->rememberedPeerKey(), lookalike->keyPair().publicKey);
    // Devices end on the main queue once their last request (their own polling too) has ended.
    std::vector<std::weak_ptr<WiFiDevice>> made{device, other, pantry};
    pantry.reset();
    device.reset();
    other.reset();
    EXPECT_TRUE(main->runUntil([&] { return std::ranges::all_of(made, [](const auto& w) { return w.expired(); }); }));
}

namespace {

// A listener on [::1]:port whose accept queue is full: a connection attempt to it hangs, as one
// to an address the phone does not answer on does.
class UnansweredIPv6Port {
public:
    explicit UnansweredIPv6Port(std::uint16_t port) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 0) != 0) return;
        // The queue takes one connection; it is never accepted, and later attempts get no answer.
        for (int i = 0; i < 2; ++i) {
            const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(client);
        }
        ready_ = true;
    }
    ~UnansweredIPv6Port() { close(); }
    void close() {
        for (const int fd : fillers_) ::close(fd);
        fillers_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ready() const { return ready_; }

private:
    int fd_ = -1;
    std::vector<int> fillers_;
    bool ready_ = false;
};

std::unique_ptr<FakePhone::Phone> startPhoneAt(const std::string& host, std::uint16_t port, const std::string& name,
                                               const std::filesystem::path& keyFile) {
    FakePhone::Options options;
    options.host = host;
    options.port = port;
    options.deviceName = name;
    options.keyFile = keyFile;
    auto phone = FakePhone::Phone::start(options);
    if (!phone) ADD_FAILURE() << phone.error();
    return phone ? std::move(*phone) : nullptr;
}

// The phone's name in an info answer, or what went wrong.
std::string answeredBy(const RequestOutcome& outcome) {
    if (!outcome.isSuccess()) return describeOutcome(outcome);
    const auto& body = outcome.response()->body;
    const std::string text = body ? body->toString() : "";
    for (const char* name : {"Phone A", "Phone B"}) {
        if (text.find(name) != std::string::npos) return name;
    }
    return "an answer without a known name: " + text;
}

} // namespace

TEST(WiFiDeviceClient, EveryAddressOfAServiceIsTriedAndTheOneThatAnsweredGoesFirst) {
    TestSupport::TempDir dir;
    const auto keyFile = dir.path() / "phone.key";
    // Phone A listens on IPv4 only; the service also resolves to an IPv6 address that answers
    // nothing (as a link-local address the phone does not listen on).
    auto phoneA = startPhoneAt("127.0.0.1", 0, "Phone A", keyFile);
    ASSERT_TRUE(phoneA);
    const auto port = phoneA->endpoint().port;
    auto unanswered = std::make_unique<UnansweredIPv6Port>(port);
    if (!unanswered->ready()) GTEST_SKIP() << "no IPv6 loopback here";

    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answer(ResolvedService{"phone.local", {"::1", "127.0.0.1"}, port, {}});
    auto client = std::make_shared<WiFiDeviceClient>(kitchen, TestSupport::newKeyPair(), resolver);
    const auto send = [&] { return TestSupport::sendAndWait(client, ClientRequest::info()); };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answeredBy(send()), "Phone A") << "the IPv4 address is tried while the IPv6 one hangs";
    }

    // Phone B, with the same key, now answers on the IPv6 address. IPv6 goes first by default,
    // but the address that answered last time is tried first: phone A keeps answering.
    unanswered.reset();
    auto phoneB = startPhoneAt("::1", port, "Phone B", keyFile);
    ASSERT_TRUE(phoneB);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answeredBy(send()), "Phone A");
    }

    // Phone A goes: its refusal moves the attempt on to the IPv6 address at once, which is then
    // the one remembered.
    phoneA.reset();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answeredBy(send()), "Phone B");
    }
}

TEST(WiFiDeviceClient, AServiceOfBothFamiliesIsReachedOnEitherFamilyAlone) {
    struct Case {
        const char* listenOn;
        std::vector<std::string> addresses;
    };
    const std::vector<Case> cases{
        {"127.0.0.1", {"::1", "127.0.0.1"}},
        {"127.0.0.1", {"127.0.0.1", "::1"}},
        {"::1", {"::1", "127.0.0.1"}},
        {"::1", {"127.0.0.1", "::1"}},
    };
    TestSupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listenOn) + " of " + c.addresses[0] + ", " + c.addresses[1]);
        auto phone = startPhoneAt(c.listenOn, 0, "Phone A", dir.path() / "phone.key");
        ASSERT_TRUE(phone);
        auto resolver = std::make_shared<ScriptedResolver>();
        resolver->answer(ResolvedService{"phone.local", c.addresses, phone->endpoint().port, {}});
        auto client = std::make_shared<WiFiDeviceClient>(kitchen, TestSupport::newKeyPair(), resolver);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(answeredBy(TestSupport::sendAndWait(client, ClientRequest::info())), "Phone A");
    }
}

TEST(WiFiDeviceClient, APhoneThatLeavesAndComesBackWithAnotherKeyIsRefused) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    auto keyA = startPhone();
    auto keyB = startPhone();
    ASSERT_TRUE(keyA && keyB);
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answerWith("127.0.0.1", keyA->endpoint().port);
    const auto computerKey = TestSupport::newKeyPair();
    const auto keys = [&]() -> std::expected<Noise::KeyPair, Foundation::Error> { return computerKey.clone(); };
    const auto cupboard = serviceResult("Cupboard");
    std::vector<std::weak_ptr<WiFiDevice>> made;
    const auto listedDevice = [&](const std::shared_ptr<Sonavel_Transfer::WiFiDeviceDiscovery>& discovery) {
        EXPECT_EQ(discovery->foundDevices().size(), 1u);
        auto device = discovery->foundDevices().empty() ? nullptr : discovery->foundDevices()[0];
        made.push_back(device);
        return device;
    };

    auto discovery = Sonavel_Transfer::WiFiDeviceDiscovery::make(
        keys, Sonavel_Transfer::WiFiDeviceDiscovery::Options{.resolver = resolver});
    discovery->applyBrowseChanges({BrowseChange::added(cupboard)});
    auto first = listedDevice(discovery);
    ASSERT_TRUE(first);
    auto outcome = TestSupport::sendAndWait(first->client(), ClientRequest::info());
    ASSERT_TRUE(outcome.isSuccess()) << describeOutcome(outcome);

    // Any host can send the goodbye that removes the service, and announce it again, served by
    // another key: the new device of the same name refuses it.
    discovery->applyBrowseChanges({BrowseChange::removed(cupboard)});
    EXPECT_TRUE(discovery->foundDevices().empty());
    first.reset();
    resolver->answerWith("127.0.0.1", keyB->endpoint().port);
    discovery->applyBrowseChanges({BrowseChange::added(cupboard)});
    auto again = listedDevice(discovery);
    ASSERT_TRUE(again);
    for (int i = 0; i < 2; ++i) {
        outcome = TestSupport::sendAndWait(again->client(), ClientRequest::info());
        ASSERT_TRUE(failure(outcome).cause()) << describeOutcome(outcome);
        EXPECT_TRUE(failure(outcome).cause()->is<PeerKeyChangedError>()) << describeOutcome(outcome);
    }
    again.reset();

    // A new picker (a new discovery) does not forget the pin either.
    discovery = Sonavel_Transfer::WiFiDeviceDiscovery::make(
        keys, Sonavel_Transfer::WiFiDeviceDiscovery::Options{.resolver = resolver});
    discovery->applyBrowseChanges({BrowseChange::added(cupboard)});
    auto later = listedDevice(discovery);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->rememberedPeerKey(), keyA->keyPair().publicKey);
    outcome = TestSupport::sendAndWait(later->client(), ClientRequest::info());
    EXPECT_TRUE(failure(outcome).cause() && failure(outcome).cause()->is<PeerKeyChangedError>())
        << describeOutcome(outcome);
    later.reset();
    discovery.reset();
    // Devices end on the main queue once their last request has ended.
    EXPECT_TRUE(main->runUntil([&] { return std::ranges::all_of(made, [](const auto& w) { return w.expired(); }); }));
}
