#pragma once
// The access token of one device: obtained through the device when needed, shared by every
// caller waiting for it, reused until two minutes before it expires. Kept in memory only.
//
// State, the waiting callers and every completion live on the main queue; each operation hops
// there asynchronously, even when called on it.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Date.hpp"
#include "Foundation/MainQueue.hpp"
#include "Foundation/NSError.hpp"
#include "Foundation/Published.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferError.hpp"
#include "SonavelConnectModels/TokenScope.hpp"

namespace SonavelConnect {

struct AuthenticationState {
    enum class Kind { complete, none, requesting, failed };
    Kind kind = Kind::none;
    std::string token; // for complete

    static AuthenticationState complete(std::string t) { return {Kind::complete, std::move(t)}; }
    static AuthenticationState none() { return {Kind::none, {}}; }
    static AuthenticationState requesting() { return {Kind::requesting, {}}; }
    static AuthenticationState failed() { return {Kind::failed, {}}; }
    bool operator==(const AuthenticationState&) const = default;
};

// Waiting callers are failed with TransferError.internal(this) when there is no device to ask.
struct AuthenticationManagerError {
    enum class Kind { deviceUnavailable };
    Kind kind = Kind::deviceUnavailable;
};
Foundation::NSError toNSError(const AuthenticationManagerError& error);

class AuthenticationManager : public std::enable_shared_from_this<AuthenticationManager> {
public:
    using TokenResult = TransferDevice::TokenResult;
    using Completion = std::function<void(TokenResult)>;
    using Clock = std::function<Foundation::Date()>;

    // Keeps the device weakly. `clock` gives the current time for the expiry check; `mainQueue`
    // null means Foundation::MainQueue::current().
    static std::shared_ptr<AuthenticationManager> make(const std::shared_ptr<TransferDevice>& device,
                                                       std::set<SonavelConnectModels::TokenScope> scopes,
                                                       Clock clock = &Foundation::Date::now,
                                                       std::shared_ptr<Foundation::MainQueue> mainQueue = nullptr);
    virtual ~AuthenticationManager() = default;

    const std::string& deviceName() const { return deviceName_; }
    const std::set<SonavelConnectModels::TokenScope>& scopes() const { return scopes_; }
    std::weak_ptr<TransferDevice> device() const { return device_; }
    void setDevice(const std::shared_ptr<TransferDevice>& device) { device_ = device; }

    // Observable; main queue only.
    Foundation::Published<AuthenticationState> state{AuthenticationState::none()};

    // The held token while it has more than 120 seconds left; main queue only.
    virtual std::optional<std::string> validToken() const;
    // On the main queue, later: every waiting completion with the result, in order.
    virtual void notifyCallbacks(TokenResult result);
    // On the main queue, later: drops the token and starts a new request (device present).
    virtual void refreshToken();
    // On the main queue, later: the valid token, or the result of the next token request.
    // Without a device to ask, every waiting caller fails at once.
    virtual void fetchAuthToken(Completion completion);

    std::size_t waitingCallbackCount() const { return callbacks_.size(); }

    // The computer's name as token requests carry it: the friendly name (PRETTY_HOSTNAME of
    // the machine-info file) when one is set, else the host name.
    static constexpr const char* machineInfoPath = "/etc/machine-info";
    static std::string hostDeviceName(const std::string& machineInfo = machineInfoPath);

protected:
    AuthenticationManager(const std::shared_ptr<TransferDevice>& device,
                          std::set<SonavelConnectModels::TokenScope> scopes, Clock clock,
                          std::shared_ptr<Foundation::MainQueue> mainQueue);

private:
    void startRequest(const std::shared_ptr<TransferDevice>& device);

    std::string deviceName_;
    std::set<SonavelConnectModels::TokenScope> scopes_;
    std::vector<Completion> callbacks_;
    std::weak_ptr<TransferDevice> device_;
    Clock clock_;
    std::shared_ptr<Foundation::MainQueue> mainQueue_;
};

} // namespace SonavelConnect
