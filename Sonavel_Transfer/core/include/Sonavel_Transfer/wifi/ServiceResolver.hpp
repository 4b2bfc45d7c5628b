#pragma once
// Resolving a Bonjour service to its host, addresses and port, before a connection is made.

#include <expected>
#include <functional>
#include <memory>

#include "Foundation/Cancellable.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/NSError.hpp"
#include "Sonavel_Transfer/wifi/BrowseResult.hpp"

namespace Sonavel_Transfer {

// Why a service could not be resolved or browsed: the daemon is not there, it went away, it
// could not find the service, or it refused the request.
struct ServiceDiscoveryError {
    enum class Kind { daemonUnavailable, disconnected, notFound, failed };
    Kind kind = Kind::failed;
    std::string detail; // the daemon's own words, for the log and the error's description
};
Foundation::NSError toNSError(const ServiceDiscoveryError& error);

class ServiceResolver {
public:
    using Result = std::expected<ResolvedService, Foundation::Error>;
    using Completion = std::function<void(Result)>;

    virtual ~ServiceResolver() = default;

    // Starts resolving `service`; `completion` runs at most once, on a thread of the resolver.
    // Cancelling the returned handle stops the work: once cancel() has returned, the completion
    // has run or never will.
    [[nodiscard]] virtual Foundation::Cancellable resolve(const ServiceEndpoint& service, Completion completion) = 0;

    // The resolver over the system's Avahi daemon, shared by every client while any holds it.
    static std::shared_ptr<ServiceResolver> avahi();
};

} // namespace Sonavel_Transfer
