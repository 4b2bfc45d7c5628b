#pragma once
// A target phone: owns its client and asks it for access tokens. The transfer engine grows
// this class (status, name, disk space, polling); the token request is what the token
// manager relies on.

#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "Foundation/NSError.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/TransferError.hpp"
#include "SonavelConnectModels/TokenScope.hpp"

namespace SonavelConnect {

// A token from the peer that may not go into a header (characters outside the token alphabet).
struct InvalidTokenError {};
Foundation::NSError toNSError(const InvalidTokenError& error);

class TransferDevice : public std::enable_shared_from_this<TransferDevice> {
public:
    using TokenResult = std::expected<std::string, TransferError>;
    using TokenCompletion = std::function<void(TokenResult)>;

    explicit TransferDevice(std::shared_ptr<ConnectClient> client) : client_(std::move(client)) {}
    virtual ~TransferDevice() = default;
    TransferDevice(const TransferDevice&) = delete;
    TransferDevice& operator=(const TransferDevice&) = delete;

    const std::shared_ptr<ConnectClient>& client() const { return client_; }

    // POST "/v0/token" through the client; returns at once. The completion is called once,
    // on a decoding thread (never the main thread): with the token, or with sessionUnavailable
    // for a 503 answer, or internal wrapping any other failure (an ill-formed token included).
    // The device stays alive until the request has ended.
    virtual void requestToken(const std::string& deviceName, const std::set<SonavelConnectModels::TokenScope>& scopes,
                              TokenCompletion completion);

private:
    std::shared_ptr<ConnectClient> client_;
};

} // namespace SonavelConnect
