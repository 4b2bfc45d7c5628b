// WiFiDeviceClient against in-process fake phones on loopback: the service is resolved before
// every connection, resolving and connecting share one five-second deadline, and a device
// refuses a phone whose key differs from the one it met first.

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "FakePhone.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "SonavelConnect/ClientRequest.hpp"
#include "SonavelConnect/RequestError.hpp"
#include "Sonavel_Transfer/wifi/WiFiDevice.hpp"
#include "Sonavel_Transfer/wifi/WiFiDeviceClient.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/SendAndWait.hpp"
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

TEST(WiFiDeviceClient, TwoClientsOfOneEndpointOwnSeparateOneLoopGroups) {
    auto resolver = std::make_shared<ScriptedResolver>();
    auto a = std::make_shared<WiFiDeviceClient>(kitchen, TestSupport::newKeyPair(), resolver);
    auto b = std::make_shared<WiFiDeviceClient>(kitchen, TestSupport::newKeyPair(), resolver);
    EXPECT_NE(a->eventLoopGroup(), b->eventLoopGroup());
    EXPECT_EQ(a->eventLoopGroup()->threadCount(), 1u);
    EXPECT_EQ(b->eventLoopGroup()->threadCount(), 1u);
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

    // A changed result gives a new client, which answers to the same remembered key.
    device->setBrowserResult(serviceResult("Kitchen", at("127.0.0.1", lookalike->endpoint().port)));
    auto third = send();
    EXPECT_TRUE(failure(third).cause() && failure(third).cause()->is<PeerKeyChangedError>()) << describeOutcome(third);

    // The real phone back on the service: accepted again.
    resolver->answerWith("127.0.0.1", real->endpoint().port);
    auto fourth = send();
    EXPECT_TRUE(fourth.isSuccess()) << describeOutcome(fourth);
    EXPECT_EQ(device->rememberedPeerKey(), real->keyPair().publicKey);

    // Another device object of the same service trusts the first key it meets.
    resolver->answerWith("127.0.0.1", lookalike->endpoint().port);
    auto other = WiFiDevice::make(serviceResult("Kitchen"), TestSupport::newKeyPair(), resolver);
    auto fifth = TestSupport::sendAndWait(other->client(), ClientRequest::info());
    EXPECT_TRUE(fifth.isSuccess()) << describeOutcome(fifth);
    device.reset();
    other.reset();
    main->runUntilIdle();
}
