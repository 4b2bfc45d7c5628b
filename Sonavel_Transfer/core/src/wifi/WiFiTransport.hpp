#pragma once
// The transport of a Wi-Fi client: resolve (for a Bonjour service), then TCP, under one
// deadline. The preparation step is the default one, which does nothing.
//
// A service may resolve to several addresses (IPv6 and IPv4, often a link-local IPv6 one the
// phone does not listen on). They are raced: attempts start in turn, each one a short delay
// after the one before or at once when the one before fails, the first connection up wins and
// the others are closed. The address that answered is tried first on the next connection.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "SonavelConnect/ConnectTransport.hpp"
#include "Sonavel_Transfer/wifi/BrowseResult.hpp"
#include "Sonavel_Transfer/wifi/ServiceResolver.hpp"

namespace Sonavel_Transfer::detail {

class WiFiTransport : public SonavelConnect::ConnectTransport {
public:
    // How long an attempt has before the next address is tried as well.
    static constexpr std::chrono::milliseconds connectionAttemptDelay{250};

    WiFiTransport(NetworkEndpoint endpoint, std::shared_ptr<ServiceResolver> resolver, std::chrono::nanoseconds timeout)
        : endpoint_(std::move(endpoint)), resolver_(std::move(resolver)), timeout_(timeout) {}

    SonavelConnect::asio::awaitable<std::expected<SonavelConnect::TransportSocket, Foundation::Error>>
    connect(SonavelConnect::asio::any_io_executor executor) override;

    // The address of the last connection made, if any.
    std::optional<boost::asio::ip::address> preferredAddress() const;

    // The order in which `targets` are tried: the families alternate, IPv6 first, each in its
    // given order; `preferred`, when among them, goes first.
    static std::vector<boost::asio::ip::tcp::endpoint>
    attemptOrder(std::vector<boost::asio::ip::tcp::endpoint> targets,
                 const std::optional<boost::asio::ip::address>& preferred);

private:
    NetworkEndpoint endpoint_;
    std::shared_ptr<ServiceResolver> resolver_;
    std::chrono::nanoseconds timeout_;
    mutable std::mutex preferredMutex_;
    std::optional<boost::asio::ip::address> preferred_;
};

} // namespace Sonavel_Transfer::detail
