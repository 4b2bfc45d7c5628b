// BrowseMerger: Avahi's per-interface, per-protocol sightings become one result per service.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sonavel_Transfer/wifi/BrowseMerger.hpp"
#include "WiFiFixtures.hpp"

using namespace Sonavel_Transfer::CoreFixtures;
using Kind = BrowseChange::Kind;

namespace {

// Avahi's protocol numbers, as the merger receives them in a sighting, which is an interface index
// plus a protocol.
constexpr int inet = 0;  // AVAHI_PROTO_INET
constexpr int inet6 = 1; // AVAHI_PROTO_INET6

// One event fed to the merger.
struct Event {
    // The four kinds of event the merger takes; only `resolved` carries `found`.
    enum class What { appeared, resolved, unresolved, disappeared } what;
    std::string name;
    int interfaceIndex;
    int protocol;
    // Dereferenced by `feed` for `resolved` events alone, so it may stay empty for every other
    // kind.
    std::optional<ResolvedService> found = std::nullopt;
};

// One change as the test expects it: kind, service name, the new result's port and addresses
// (port 0 and no addresses for an unresolved result), and for a change the old port.
struct Expected {
    // For an unresolved result, `port` and `addresses` keep their defaults of 0 and empty,
    // matching how the test reads a result without a resolution.
    Kind kind;
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::string> addresses = {};
    std::optional<std::uint16_t> oldPort = std::nullopt;
};

// Builds the service from the name with the Connect type and domain, and the sighting from the
// interface and protocol. It then calls the merger method for the event's kind and returns
// whatever changes that call reports.
BrowseChanges feed(BrowseMerger& merger, const Event& e) {
    const ServiceEndpoint service(e.name, connectServiceType, connectServiceDomain);
    const BrowseMerger::Sighting where{e.interfaceIndex, e.protocol};
    switch (e.what) {
    case Event::What::appeared: return merger.appeared(service, where);
    case Event::What::resolved: return merger.resolved(service, where, *e.found);
    case Event::What::unresolved: return merger.unresolved(service, where);
    case Event::What::disappeared: return merger.disappeared(service, where);
    }
    // Reached by none of the four kinds; it only gives the function a return on every path.
    return {};
}

// Builders that let each case read as a list of events; only `resolved` passes a found address.
Event appeared(std::string name, int interfaceIndex, int protocol) {
    return {Event::What::appeared, std::move(name), interfaceIndex, protocol};
}
Event resolved(std::string name, int interfaceIndex, int protocol, ResolvedService found) {
    return {Event::What::resolved, std::move(name), interfaceIndex, protocol, std::move(found)};
}
Event unresolved(std::string name, int interfaceIndex, int protocol) {
    return {Event::What::unresolved, std::move(name), interfaceIndex, protocol};
}
Event disappeared(std::string name, int interfaceIndex, int protocol) {
    return {Event::What::disappeared, std::move(name), interfaceIndex, protocol};
}

} // namespace

TEST(BrowseMerger, SightingsOfOneServiceMergeIntoOneResult) {
    // In each case the events are fed in order to a fresh merger, every reported change is
    // compared in turn, and then the names the merger still lists are checked.
    struct Case {
        const char* what;
        std::vector<Event> events;
        std::vector<Expected> changes;
        // This is the state after the last event; for example, after "two phones stay apart" only
        // Kitchen is left, on interface 3.
        std::vector<std::string> listed; // names listed at the end
    };
    const std::vector<Case> cases{
        {"one phone on two interfaces and both protocols is added once",
         {appeared("Kitchen", 2, inet), appeared("Kitchen", 2, inet6), appeared("Kitchen", 3, inet),
          appeared("Kitchen", 3, inet6)},
         {{Kind::added, "Kitchen"}},
         {"Kitchen"}},
        {"the same sighting reported twice changes nothing",
         {appeared("Kitchen", 2, inet), appeared("Kitchen", 2, inet)},
         {{Kind::added, "Kitchen"}},
         {"Kitchen"}},
        {"removed only when the last sighting goes",
         {appeared("Kitchen", 2, inet), appeared("Kitchen", 3, inet), disappeared("Kitchen", 2, inet),
          disappeared("Kitchen", 3, inet)},
         {{Kind::added, "Kitchen"}, {Kind::removed, "Kitchen"}},
         {}},
        {"resolving gives a change to the found address and port",
         {appeared("Kitchen", 2, inet), resolved("Kitchen", 2, inet, at("10.0.0.7", 4000))},
         {{Kind::added, "Kitchen"}, {Kind::changed, "Kitchen", 4000, {"10.0.0.7"}, 0}},
         {"Kitchen"}},
        {"the same answer on another interface changes nothing",
         {appeared("Kitchen", 2, inet), appeared("Kitchen", 3, inet),
          resolved("Kitchen", 2, inet, at("10.0.0.7", 4000)), resolved("Kitchen", 3, inet, at("10.0.0.7", 4000))},
         {{Kind::added, "Kitchen"}, {Kind::changed, "Kitchen", 4000, {"10.0.0.7"}, 0}},
         {"Kitchen"}},
        {"a second address joins the result",
         {appeared("Kitchen", 2, inet), appeared("Kitchen", 2, inet6),
          resolved("Kitchen", 2, inet, at("10.0.0.7", 4000)), resolved("Kitchen", 2, inet6, at("fd00::7", 4000))},
         {{Kind::added, "Kitchen"},
          {Kind::changed, "Kitchen", 4000, {"10.0.0.7"}, 0},
          {Kind::changed, "Kitchen", 4000, {"10.0.0.7", "fd00::7"}, 4000}},
         {"Kitchen"}},
        {"a new port of a known service is a change",
         {appeared("Kitchen", 2, inet), resolved("Kitchen", 2, inet, at("10.0.0.7", 4000)),
          resolved("Kitchen", 2, inet, at("10.0.0.7", 4001))},
         {{Kind::added, "Kitchen"},
          {Kind::changed, "Kitchen", 4000, {"10.0.0.7"}, 0},
          {Kind::changed, "Kitchen", 4001, {"10.0.0.7"}, 4000}},
         {"Kitchen"}},
        {"a sighting that goes takes its address with it",
         {appeared("Kitchen", 2, inet), appeared("Kitchen", 3, inet),
          resolved("Kitchen", 2, inet, at("10.0.0.7", 4000)), resolved("Kitchen", 3, inet, at("192.168.1.7", 4000)),
          disappeared("Kitchen", 2, inet)},
         {{Kind::added, "Kitchen"},
          {Kind::changed, "Kitchen", 4000, {"10.0.0.7"}, 0},
          {Kind::changed, "Kitchen", 4000, {"10.0.0.7", "192.168.1.7"}, 4000},
          {Kind::changed, "Kitchen", 4000, {"192.168.1.7"}, 4000}},
         {"Kitchen"}},
        {"a failed resolve forgets what that sighting gave",
         {appeared("Kitchen", 2, inet), resolved("Kitchen", 2, inet, at("10.0.0.7", 4000)),
          unresolved("Kitchen", 2, inet), unresolved("Kitchen", 2, inet)},
         {{Kind::added, "Kitchen"},
          {Kind::changed, "Kitchen", 4000, {"10.0.0.7"}, 0},
          {Kind::changed, "Kitchen", 0, {}, 4000}},
         {"Kitchen"}},
        {"late answers for unknown sightings are dropped",
         {resolved("Ghost", 2, inet, at("10.0.0.9", 1)), disappeared("Ghost", 2, inet), appeared("Kitchen", 2, inet),
          resolved("Kitchen", 3, inet, at("10.0.0.9", 1)), disappeared("Kitchen", 3, inet)},
         {{Kind::added, "Kitchen"}},
         {"Kitchen"}},
        {"two phones stay apart",
         {appeared("Kitchen", 2, inet), appeared("Office", 2, inet), appeared("Kitchen", 3, inet),
          disappeared("Kitchen", 2, inet), disappeared("Office", 2, inet)},
         {{Kind::added, "Kitchen"}, {Kind::added, "Office"}, {Kind::removed, "Office"}},
         {"Kitchen"}},
        {"a phone that comes back is added again",
         {appeared("Kitchen", 2, inet), disappeared("Kitchen", 2, inet), appeared("Kitchen", 3, inet6)},
         {{Kind::added, "Kitchen"}, {Kind::removed, "Kitchen"}, {Kind::added, "Kitchen"}},
         {"Kitchen"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BrowseMerger merger;
        BrowseChanges changes;
        for (const auto& e : c.events) {
            auto more = feed(merger, e);
            changes.insert(changes.end(), more.begin(), more.end());
        }
        // Asserted first, so indexing `c.changes[i]` stays in range.
        ASSERT_EQ(changes.size(), c.changes.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& got = changes[i];
            const auto& want = c.changes[i];
            EXPECT_EQ(got.kind, want.kind);
            // `std::get` would throw for any other endpoint kind; `feed` only ever builds a
            // `ServiceEndpoint`.
            const auto& service = std::get<ServiceEndpoint>(got.result.endpoint);
            EXPECT_EQ(service.name(), want.name);
            EXPECT_EQ(service.type(), "_snvl-connect._tcp");
            EXPECT_EQ(service.domain(), "local");
            // A result without a resolution reads as port 0 and no addresses, matching the
            // defaults in `Expected`.
            EXPECT_EQ(got.result.resolved ? got.result.resolved->port : 0, want.port);
            EXPECT_EQ(got.result.resolved ? got.result.resolved->addresses : std::vector<std::string>{},
                      want.addresses);
            // Only a change carries the earlier result; added and removed changes must have none.
            if (want.kind == Kind::changed) {
                ASSERT_TRUE(got.oldResult);
                // Old and new compare equal even when port and addresses differ, since equality
                // looks at the service alone, as the BrowseResult test checks.
                EXPECT_EQ(*got.oldResult, got.result); // the same service, by its equality
                // A case that gives no old port expects 0, which is also how an old result without
                // a resolution reads.
                EXPECT_EQ(got.oldResult->resolved ? got.oldResult->resolved->port : 0, want.oldPort.value_or(0));
            } else {
                EXPECT_FALSE(got.oldResult);
            }
        }
        std::vector<std::string> listed;
        // Collects the names of the services the merger still lists, in the order `results()`
        // gives them.
        for (const auto& r : merger.results()) listed.push_back(std::get<ServiceEndpoint>(r.endpoint).name());
        EXPECT_EQ(listed, c.listed);
    }
}

// Ends each known service with one removed change holding its last result: Kitchen without a
// resolution, Office with port 4100. The merger is then empty, a second call gives nothing, and a
// later sighting counts as a new service.
TEST(BrowseMerger, RemoveAllEndsEveryServiceWithWhatItKnew) {
    BrowseMerger merger;
    const ServiceEndpoint kitchen("Kitchen", connectServiceType, connectServiceDomain);
    const ServiceEndpoint office("Office", connectServiceType, connectServiceDomain);
    merger.appeared(kitchen, {2, inet});
    merger.appeared(kitchen, {3, inet});
    merger.appeared(office, {2, inet});
    merger.resolved(office, {2, inet}, at("10.0.0.8", 4100));
    const auto changes = merger.removeAll();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].kind, Kind::removed);
    // Equality ignores the resolution, so Office's port is checked separately below.
    EXPECT_EQ(changes[0].result, serviceResult("Kitchen"));
    EXPECT_EQ(changes[1].kind, Kind::removed);
    EXPECT_EQ(changes[1].result, serviceResult("Office"));
    ASSERT_TRUE(changes[1].result.resolved);
    EXPECT_EQ(changes[1].result.resolved->port, 4100);
    EXPECT_TRUE(merger.results().empty());
    EXPECT_TRUE(merger.removeAll().empty());
    // Known again from scratch afterwards.
    EXPECT_EQ(merger.appeared(kitchen, {2, inet}).size(), 1u);
}

// Results are equal when their services are. Trailing dots on type and domain are ignored, the
// name is case-sensitive, and a host-port endpoint matches on host and port whatever it resolved
// to. Each pair is compared both ways.
TEST(BrowseResult, EqualityIsTheServiceAlone) {
    struct Case {
        BrowseResult a, b;
        bool equal;
    };
    const std::vector<Case> cases{
        {serviceResult("Kitchen"), serviceResult("Kitchen", at("10.0.0.7", 4000)), true},
        {serviceResult("Kitchen", at("10.0.0.7", 4000)), serviceResult("Kitchen", at("10.0.0.8", 4001)), true},
        {BrowseResult{ServiceEndpoint("Kitchen", "_snvl-connect._tcp.", "local."), std::nullopt},
         serviceResult("Kitchen"), true},
        {serviceResult("Kitchen"), serviceResult("kitchen"), false},
        {serviceResult("Kitchen"), BrowseResult{ServiceEndpoint("Kitchen", "_other._tcp", "local"), std::nullopt},
         false},
        {serviceResult("Kitchen"),
         BrowseResult{ServiceEndpoint("Kitchen", "_snvl-connect._tcp", "example.org"), std::nullopt}, false},
        {BrowseResult{HostPortEndpoint{"10.0.0.7", 4000}, std::nullopt},
         BrowseResult{HostPortEndpoint{"10.0.0.7", 4000}, at("10.0.0.7", 4000)}, true},
        {BrowseResult{HostPortEndpoint{"10.0.0.7", 4000}, std::nullopt},
         BrowseResult{HostPortEndpoint{"10.0.0.7", 4001}, std::nullopt}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal);
        EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal);
    }
    // `describe` drops the trailing dots and joins name, type and domain; an IPv6 host is put in
    // brackets before the port.
    EXPECT_EQ(describe(ServiceEndpoint("Kitchen", "_snvl-connect._tcp.", "local.")),
              "Kitchen._snvl-connect._tcp.local");
    EXPECT_EQ(describe(HostPortEndpoint{"::1", 80}), "[::1]:80");
    EXPECT_EQ(describe(HostPortEndpoint{"10.0.0.7", 4000}), "10.0.0.7:4000");
}
