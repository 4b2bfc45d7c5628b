#pragma once
// The client of a phone found on the local network. Every request opens its own TCP connection:
// a Bonjour service endpoint is first resolved through the Avahi daemon to its addresses (both
// families) and port (a host-and-port endpoint is looked up by name), then the addresses are
// raced, each attempt starting 250 ms after the one before (at once when that one fails), the
// first to connect winning; the address that answered goes first next time. The resolving and
// the connecting together must finish within five seconds, or the request fails with a time-out
// as its connection error. No step runs before the Noise handshake.
//
// Made with std::make_shared. The client runs its connections on the process's shared
// event-loop group (Foundation::EventLoopGroup::shared()): however many phones a network
// announces, none costs a thread.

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
