#pragma once
// What a Bonjour browse hands over: the endpoint of one found service and, beside it, what
// resolving the service last gave (host, addresses, port, TXT).
//
// Two results are equal when their endpoints are: a phone whose address or port changes is
// still the same phone, and the discovery finds the devices of a removed or changed service by
// that equality. Service types and domains are kept in Avahi's spelling, without a trailing
// dot ("_snvl-connect._tcp", "local"); a trailing dot given here is dropped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Sonavel_Transfer {

// The phones' connect service, and where it is browsed.
inline constexpr const char* connectServiceType = "_snvl-connect._tcp";
inline constexpr const char* connectServiceDomain = "local";

// A Bonjour service instance: name, type and domain. The interface it was seen on is not part
// of it: one phone seen on two interfaces is one service.
class ServiceEndpoint {
public:
    ServiceEndpoint(std::string name, std::string type, std::string domain);

    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    const std::string& domain() const { return domain_; }
    // name + "." + type + "." + domain, the name as the service gave it: what identifies the
    // service. Text for people and logs comes from describe().
    std::string fullName() const;

    bool operator==(const ServiceEndpoint&) const = default;
    auto operator<=>(const ServiceEndpoint&) const = default;

private:
    std::string name_;
    std::string type_;
    std::string domain_;
};

// A host (name or address literal) and a TCP port: an endpoint that is not a Bonjour service.
struct HostPortEndpoint {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPortEndpoint&) const = default;
};

using NetworkEndpoint = std::variant<ServiceEndpoint, HostPortEndpoint>;

// "Kitchen._snvl-connect._tcp.local", or "host:port" ("[::1]:port" for IPv6 literals): the
// endpoint for a log line or an error message. A service's name, which anyone on the network
// chooses, is passed through Foundation::sanitizedName() first, so it stays one line.
std::string describe(const NetworkEndpoint& endpoint);

// What resolving a service gave: its host's name, the addresses found for it (text form, in
// the order of their interfaces and protocols, without repeats), its port and its TXT entries.
struct ResolvedService {
    std::string hostName;
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
    bool operator==(const ResolvedService&) const = default;
};

// One browse result.
struct BrowseResult {
    NetworkEndpoint endpoint;
    std::optional<ResolvedService> resolved; // not part of equality

    bool operator==(const BrowseResult& other) const { return endpoint == other.endpoint; }
};

// One change of a browse update.
struct BrowseChange {
    enum class Kind {
        added,     // `result` appeared
        removed,   // `result` went away
        changed,   // `oldResult` became `result` (a new address, port or TXT)
        identical, // nothing that matters changed; the discovery ignores it
    };
    Kind kind = Kind::added;
    BrowseResult result;
    std::optional<BrowseResult> oldResult; // for `changed`

    static BrowseChange added(BrowseResult r) { return {Kind::added, std::move(r), std::nullopt}; }
    static BrowseChange removed(BrowseResult r) { return {Kind::removed, std::move(r), std::nullopt}; }
    static BrowseChange changed(BrowseResult oldResult, BrowseResult newResult) {
        return {Kind::changed, std::move(newResult), std::move(oldResult)};
    }
    static BrowseChange identical(BrowseResult r) { return {Kind::identical, std::move(r), std::nullopt}; }
};

using BrowseChanges = std::vector<BrowseChange>;

} // namespace Sonavel_Transfer
