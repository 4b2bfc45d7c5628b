#pragma once
// The transport of a Wi-Fi client: resolve (for a Bonjour service), then TCP, under one
// deadline. The preparation step is the default one, which does nothing.

#include <chrono>
#include <memory>

#include "SonavelConnect/ConnectTransport.hpp"
#include "Sonavel_Transfer/wifi/BrowseResult.hpp"
#include "Sonavel_Transfer/wifi/ServiceResolver.hpp"

namespace Sonavel_Transfer::detail {

class WiFiTransport : public SonavelConnect::ConnectTransport {
public:
    WiFiTransport(NetworkEndpoint endpoint, std::shared_ptr<ServiceResolver> resolver, std::chrono::nanoseconds timeout)
        : endpoint_(std::move(endpoint)), resolver_(std::move(resolver)), timeout_(timeout) {}

    SonavelConnect::asio::awaitable<std::expected<SonavelConnect::TransportSocket, Foundation::Error>>
    connect(SonavelConnect::asio::any_io_executor executor) override;

private:
    NetworkEndpoint endpoint_;
    std::shared_ptr<ServiceResolver> resolver_;
    std::chrono::nanoseconds timeout_;
};

} // namespace Sonavel_Transfer::detail
