#pragma once
// What the library items need of the desktop player's connect server: GET "/v0/library" for
// sets of identifiers. The bridge client implements it; ConnectLibraryLookup does it over any
// connect client.

#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "SonavelConnect/TransferError.hpp"
#include "SonavelConnectModels/LibraryLookupResponse.hpp"

namespace SonavelConnect {
class ConnectClient;
} // namespace SonavelConnect

namespace Sonavel_Transfer {

class LibraryLookupClient {
public:
    using LookupResult = std::expected<SonavelConnectModels::LibraryLookupResponse, SonavelConnect::TransferError>;
    using LookupCompletion = std::function<void(LookupResult)>;

    virtual ~LibraryLookupClient() = default;
    // One request; the completion runs once, off the main queue. A 503 answer fails with
    // sessionUnavailable, every other failure with internal carrying the cause.
    virtual void libraryLookup(const std::set<std::string>& songs, const std::set<std::string>& albums,
                               const std::set<std::string>& playlists, const std::set<std::string>& collections,
                               const std::string& authToken, LookupCompletion completion) = 0;
};

// The lookup sent through a connect client on the player's socket.
class ConnectLibraryLookup final : public LibraryLookupClient {
public:
    explicit ConnectLibraryLookup(std::shared_ptr<SonavelConnect::ConnectClient> client) : client_(std::move(client)) {}
    void libraryLookup(const std::set<std::string>& songs, const std::set<std::string>& albums,
                       const std::set<std::string>& playlists, const std::set<std::string>& collections,
                       const std::string& authToken, LookupCompletion completion) override;
    const std::shared_ptr<SonavelConnect::ConnectClient>& client() const { return client_; }

private:
    std::shared_ptr<SonavelConnect::ConnectClient> client_;
};

} // namespace Sonavel_Transfer
