/*
 * Keeps, for each announced service endpoint, every sighting of it and what each sighting resolved
 * to, and turns browse events into lists of changes. appeared registers a sighting and reports a
 * new endpoint as added, with no resolution yet. resolved, unresolved and disappeared update one
 * sighting and then call remerge, which recomputes the merged resolution and reports a change only
 * when it differs. When the last sighting of a service disappears, the service is dropped and
 * reported as removed with its last merged value. Events for unknown endpoints or sightings yield
 * no changes.
 */
#include "Sonavel_Transfer/wifi/BrowseMerger.hpp"

#include <algorithm>

namespace Sonavel_Transfer {

// The sightings are walked in the container's iteration order. Example: A resolves to host h1,
// port 80, addresses x,y and B to h2, port 81, addresses y,z; the merge is h1, 80, addresses
// x,y,z. If no sighting is resolved, the result is nullopt.
std::optional<ResolvedService> BrowseMerger::merge(const Service& service) {
    std::optional<ResolvedService> merged;
    for (const auto& [sighting, found] : service.sightings) {
        if (!found) continue;
        if (!merged) {
            // Host, port and TXT come from the first resolved sighting; the addresses of all.
            merged = ResolvedService{found->hostName, {}, found->port, found->txt};
        }
        for (const auto& address : found->addresses) {
            // The linear search keeps out duplicates while preserving first-seen order.
            if (std::find(merged->addresses.begin(), merged->addresses.end(), address) == merged->addresses.end())
                merged->addresses.push_back(address);
        }
    }
    return merged;
}

BrowseChanges BrowseMerger::remerge(const ServiceEndpoint& endpoint, Service& service) {
    auto merged = merge(service);
    // Comparing against the stored merge keeps a repeated identical resolution silent.
    if (merged == service.merged) return {};
    // The old value is captured before it is overwritten, so the change carries both the old and
    // the new result.
    BrowseResult before{endpoint, service.merged};
    service.merged = std::move(merged);
    return {BrowseChange::changed(std::move(before), BrowseResult{endpoint, service.merged})};
}

BrowseChanges BrowseMerger::appeared(const ServiceEndpoint& service, Sighting sighting) {
    auto [it, isNew] = services_.try_emplace(service);
    // If the sighting already exists, try_emplace keeps its current resolution.
    it->second.sightings.try_emplace(sighting);
    // Only an endpoint's first sighting is reported. Later sightings change nothing until they
    // resolve.
    if (isNew) return {BrowseChange::added(BrowseResult{service, std::nullopt})};
    return {};
}

BrowseChanges BrowseMerger::resolved(const ServiceEndpoint& service, Sighting sighting, ResolvedService found) {
    auto it = services_.find(service);
    if (it == services_.end()) return {};
    auto known = it->second.sightings.find(sighting);
    if (known == it->second.sightings.end()) return {};
    // This overwrites any earlier resolution the sighting held.
    known->second = std::move(found);
    return remerge(service, it->second);
}

BrowseChanges BrowseMerger::unresolved(const ServiceEndpoint& service, Sighting sighting) {
    auto it = services_.find(service);
    if (it == services_.end()) return {};
    auto known = it->second.sightings.find(sighting);
    // A sighting that holds no resolution has nothing to undo, so no remerge is needed.
    if (known == it->second.sightings.end() || !known->second) return {};
    known->second.reset();
    return remerge(service, it->second);
}

BrowseChanges BrowseMerger::disappeared(const ServiceEndpoint& service, Sighting sighting) {
    auto it = services_.find(service);
    // erase returns 0 for an unknown sighting, and that yields no change.
    if (it == services_.end() || it->second.sightings.erase(sighting) == 0) return {};
    if (it->second.sightings.empty()) {
        // The last merged value is copied before erase destroys the service.
        BrowseResult last{service, it->second.merged};
        services_.erase(it);
        return {BrowseChange::removed(std::move(last))};
    }
    return remerge(service, it->second);
}

BrowseChanges BrowseMerger::removeAll() {
    BrowseChanges changes;
    for (auto& [endpoint, service] : services_)
        changes.push_back(BrowseChange::removed(BrowseResult{endpoint, std::move(service.merged)}));
    services_.clear();
    return changes;
}

std::vector<BrowseResult> BrowseMerger::results() const {
    std::vector<BrowseResult> out;
    // This is a snapshot of every known endpoint with its current merged resolution. Endpoints not
    // yet resolved are included with nullopt.
    for (const auto& [endpoint, service] : services_) out.push_back(BrowseResult{endpoint, service.merged});
    return out;
}

} // namespace Sonavel_Transfer
