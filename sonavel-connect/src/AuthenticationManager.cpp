#include "SonavelConnect/AuthenticationManager.hpp"

#include <limits.h>
#include <unistd.h>

#include "SonavelConnectModels/JWT.hpp"

namespace SonavelConnect {

Foundation::NSError toNSError(const AuthenticationManagerError&) {
    return Foundation::NSError("SonavelConnect.AuthenticationManagerError", 0,
                               "The device is no longer available to issue an access token.");
}

std::string AuthenticationManager::hostDeviceName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "localhost";
}

std::shared_ptr<AuthenticationManager> AuthenticationManager::make(const std::shared_ptr<TransferDevice>& device,
                                                                   std::set<SonavelConnectModels::TokenScope> scopes,
                                                                   Clock clock,
                                                                   std::shared_ptr<Foundation::MainQueue> mainQueue) {
    return std::shared_ptr<AuthenticationManager>(
        new AuthenticationManager(device, std::move(scopes), std::move(clock), std::move(mainQueue)));
}

AuthenticationManager::AuthenticationManager(const std::shared_ptr<TransferDevice>& device,
                                             std::set<SonavelConnectModels::TokenScope> scopes, Clock clock,
                                             std::shared_ptr<Foundation::MainQueue> mainQueue)
    : deviceName_(hostDeviceName()), scopes_(std::move(scopes)), device_(device),
      clock_(clock ? std::move(clock) : Clock(&Foundation::Date::now)),
      mainQueue_(mainQueue ? std::move(mainQueue) : Foundation::MainQueue::current()) {}

std::optional<std::string> AuthenticationManager::validToken() const {
    const auto current = state.value();
    if (current.kind != AuthenticationState::Kind::complete) return std::nullopt;
    auto claims = SonavelConnectModels::parseJWT<SonavelConnectModels::JWTClaims>(
        current.token, SonavelConnectModels::JWTParseOptions::noVerify());
    if (!claims) return std::nullopt;
    const auto expiry = Foundation::Date::fromTimeIntervalSince1970(static_cast<double>(claims->expiry));
    // Two minutes or less left counts as expired.
    if (!(expiry > clock_().addingTimeInterval(120))) return std::nullopt;
    return current.token;
}

void AuthenticationManager::notifyCallbacks(TokenResult result) {
    mainQueue_->post([self = shared_from_this(), result = std::move(result)] {
        auto callbacks = std::move(self->callbacks_);
        self->callbacks_.clear();
        for (auto& callback : callbacks) {
            if (callback) callback(result);
        }
    });
}

void AuthenticationManager::startRequest(const std::shared_ptr<TransferDevice>& device) {
    state = AuthenticationState::requesting();
    std::weak_ptr<AuthenticationManager> weak = weak_from_this();
    auto mainQueue = mainQueue_;
    device->requestToken(deviceName_, scopes_, [weak, mainQueue](TokenResult result) {
        mainQueue->post([weak, result = std::move(result)] {
            auto self = weak.lock();
            if (!self) return;
            if (result)
                self->state = AuthenticationState::complete(*result);
            else
                self->state = AuthenticationState::failed();
            self->notifyCallbacks(result);
        });
    });
}

void AuthenticationManager::refreshToken() {
    mainQueue_->post([self = shared_from_this()] {
        self->state = AuthenticationState::none();
        auto device = self->device_.lock();
        if (!device) {
            if (!self->callbacks_.empty()) {
                self->notifyCallbacks(std::unexpected(TransferError::internal(AuthenticationManagerError{})));
            }
            return;
        }
        self->startRequest(device);
    });
}

void AuthenticationManager::fetchAuthToken(Completion completion) {
    mainQueue_->post([self = shared_from_this(), completion = std::move(completion)]() mutable {
        if (auto token = self->validToken()) {
            if (completion) completion(std::move(*token));
            return;
        }
        self->callbacks_.push_back(std::move(completion));
        if (self->state.value().kind == AuthenticationState::Kind::requesting) return;
        auto device = self->device_.lock();
        if (!device) {
            // Nobody is left to ask: waiting would never end.
            self->notifyCallbacks(std::unexpected(TransferError::internal(AuthenticationManagerError{})));
            return;
        }
        self->startRequest(device);
    });
}

} // namespace SonavelConnect
