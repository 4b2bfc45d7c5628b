#pragma once
// The client of a phone found on the local network. Every request opens its own TCP connection:
// a Bonjour service endpoint is first resolved through the Avahi daemon to its addresses and
// port (a host-and-port endpoint is looked up by name), then each address is tried in turn;
// the resolving and the connecting together must finish within five seconds, or the request
// fails with a time-out as its connection error. No step runs before the Noise handshake.
//
// Made with std::make_shared. The client runs its connections on a one-thread event-loop group
// of its own, which it keeps for its whole life.

#include <chrono>
#include <memory>

#include "Noise/KeyPair.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "Sonavel_Transfer/wifi/BrowseResult.hpp"
#include "Sonavel_Transfer/wifi/ServiceResolver.hpp"

namespace Sonavel_Transfer {

class WiFiDeviceClient : public SonavelConnect::ConnectClient {
public:
    static constexpr std::chrono::seconds connectTimeout{5};

    // `resolver` null: the shared resolver over the system's Avahi daemon.
    WiFiDeviceClient(NetworkEndpoint endpoint, Noise::KeyPair keyPair,
                     std::shared_ptr<ServiceResolver> resolver = nullptr);

    const NetworkEndpoint& endpoint() const { return endpoint_; }

private:
    NetworkEndpoint endpoint_;
};

} // namespace Sonavel_Transfer
