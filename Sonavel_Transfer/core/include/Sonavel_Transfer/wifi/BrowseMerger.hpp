#pragma once
// Turns Avahi's browse events into browse changes of one result per service.
//
// Avahi reports a service once for every interface and protocol it was seen on, and resolves
// each of those sightings on its own. Without merging, one phone would be listed two to four
// times. Here the first sighting of a (name, type, domain) is "added", the last one gone is
// "removed", and a sighting that brings a new host, address, port or TXT for a known service is
// "changed" (old result to new). Everything else changes nothing and yields no change.
//
// Not thread-safe: the browser calls it from its one Avahi thread.

#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "Sonavel_Transfer/wifi/BrowseResult.hpp"

namespace Sonavel_Transfer {

class BrowseMerger {
public:
    // One sighting: Avahi's interface index and protocol (AVAHI_PROTO_INET, _INET6).
    struct Sighting {
        int interfaceIndex = 0;
        int protocol = 0;
        auto operator<=>(const Sighting&) const = default;
    };

    BrowseChanges appeared(const ServiceEndpoint& service, Sighting sighting);
    // The sighting was resolved (again); ignored for a sighting not known (resolved after it went).
    BrowseChanges resolved(const ServiceEndpoint& service, Sighting sighting, ResolvedService found);
    // Resolving the sighting failed: what it gave before no longer counts.
    BrowseChanges unresolved(const ServiceEndpoint& service, Sighting sighting);
    BrowseChanges disappeared(const ServiceEndpoint& service, Sighting sighting);
    // Every known service removed (the daemon went away), in service order.
    BrowseChanges removeAll();

    // The current results, in service order.
    std::vector<BrowseResult> results() const;

private:
    struct Service {
        std::map<Sighting, std::optional<ResolvedService>> sightings;
        std::optional<ResolvedService> merged;
    };
    static std::optional<ResolvedService> merge(const Service& service);
    // The change a new merge of `service` makes, if any.
    static BrowseChanges remerge(const ServiceEndpoint& endpoint, Service& service);

    std::map<ServiceEndpoint, Service> services_;
};

} // namespace Sonavel_Transfer
