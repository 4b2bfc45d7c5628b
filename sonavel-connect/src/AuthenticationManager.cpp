/*
 * Gets and caches an access token from a TransferDevice on behalf of this host. fetchAuthToken
 * answers at once when the stored token is still valid. Otherwise it queues the completion and
 * starts one device request, unless a request is already running. The reply sets the state to
 * complete or failed and runs every queued completion. The device name comes from PRETTY_HOSTNAME
 * in a machine-info file, falling back to the system host name and then "localhost". The state and
 * callbacks_ are touched only inside work posted to mainQueue_.
 */
#include "SonavelConnect/AuthenticationManager.hpp"

#include <fstream>
#include <limits.h>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "Foundation/Text.hpp"
#include "SonavelConnectModels/JWT.hpp"

namespace SonavelConnect {

// Every AuthenticationManagerError maps to this same domain, code 0 and message.
Foundation::NSError toNSError(const AuthenticationManagerError&) {
    return Foundation::NSError("SonavelConnect.AuthenticationManagerError", 0,
                               "The device is no longer available to issue an access token.");
}

namespace {

// The value of one KEY=VALUE line of an environment-style file: unquoted, or in double quotes
// with backslash escapes, or in single quotes taken as they stand.
std::optional<std::string> shellValue(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    // Trailing blanks and carriage returns are dropped first. For example, "My \"Box\"" gives My
    // "Box", and 'a\b' gives a\b, because a backslash is literal inside single quotes.
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out += c;
        } else if (c == '\\') {
            // A backslash at the very end has nothing to escape, so the value is rejected.
            if (++i >= text.size()) return std::nullopt;
            out += text[i];
        } else if (c == '"') {
            // Double quotes toggle and may sit inside a word, so a"b"c gives abc. A single quote
            // inside double quotes falls through and is copied as is.
            quote = quote == '"' ? 0 : '"';
        } else if (c == '\'' && quote == 0) {
            quote = '\'';
        } else {
            out += c;
        }
    }
    // An unclosed quote rejects the whole value.
    if (quote != 0) return std::nullopt;
    return out;
}

// PRETTY_HOSTNAME from the machine-info file, when set to a usable text.
std::optional<std::string> prettyHostName(const std::string& path) {
    static constexpr std::size_t maxFileSize = 64 * 1024;
    static constexpr std::size_t maxNameSize = 255;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // Asking for one byte more than the limit shows whether the file is larger. A file over 64 KiB
    // is rejected, not parsed truncated.
    std::string content(maxFileSize + 1, '\0');
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(file.gcount()));
    if (content.size() > maxFileSize) return std::nullopt;
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string_view line(content.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        static constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        // A later line replaces an earlier one, and a later unparsable value discards an earlier
        // good one.
        found = shellValue(line.substr(key.size())); // the last assignment counts
    }
    // An empty value, one over 255 bytes or one with invalid UTF-8 falls back to the host name.
    if (!found || found->empty() || found->size() > maxNameSize || !Foundation::isValidUTF8(*found))
        return std::nullopt;
    // Control characters, including DEL, also reject the name.
    for (const unsigned char c : *found) {
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    }
    return found;
}

} // namespace

std::string AuthenticationManager::hostDeviceName(const std::string& machineInfo) {
    if (auto pretty = prettyHostName(machineInfo)) return *pretty;
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer is zero-filled and one byte is kept back, so a truncated name stays terminated.
    // An empty name falls back to "localhost".
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "localhost";
}

std::shared_ptr<AuthenticationManager> AuthenticationManager::make(const std::shared_ptr<TransferDevice>& device,
                                                                   std::set<SonavelConnectModels::TokenScope> scopes,
                                                                   Clock clock,
                                                                   std::shared_ptr<Foundation::MainQueue> mainQueue) {
    // Shared ownership is required because the methods post work holding shared_from_this() or
    // weak_from_this().
    return std::shared_ptr<AuthenticationManager>(
        new AuthenticationManager(device, std::move(scopes), std::move(clock), std::move(mainQueue)));
}

// A null clock defaults to Date::now, and a null queue to MainQueue::current(). The device name is
// read once, here.
AuthenticationManager::AuthenticationManager(const std::shared_ptr<TransferDevice>& device,
                                             std::set<SonavelConnectModels::TokenScope> scopes, Clock clock,
                                             std::shared_ptr<Foundation::MainQueue> mainQueue)
    : deviceName_(hostDeviceName()), scopes_(std::move(scopes)), device_(device),
      clock_(clock ? std::move(clock) : Clock(&Foundation::Date::now)),
      mainQueue_(mainQueue ? std::move(mainQueue) : Foundation::MainQueue::current()) {}

// The token is parsed without verifying its signature, only to read its expiry. With the clock at
// 1000, an expiry of 1120 fails (1120 > 1120 is false) and 1121 passes. An unparsable token counts
// as invalid.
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

// Delivery is always posted, so callbacks run later even when this is called on the main queue.
void AuthenticationManager::notifyCallbacks(TokenResult result) {
    mainQueue_->post([self = shared_from_this(), result = std::move(result)] {
        // The list is moved out and cleared before any callback runs, so each queued callback runs
        // exactly once per batch.
        auto callbacks = std::move(self->callbacks_);
        self->callbacks_.clear();
        for (auto& callback : callbacks) {
            if (callback) callback(result);
        }
    });
}

void AuthenticationManager::startRequest(const std::shared_ptr<TransferDevice>& device) {
    // Marking the state as requesting before asking the device makes concurrent fetchAuthToken
    // calls wait for this reply instead of starting another request.
    state = AuthenticationState::requesting();
    std::weak_ptr<AuthenticationManager> weak = weak_from_this();
    auto mainQueue = mainQueue_;
    // The device may reply on any thread, so the result hops to the main queue. The weak capture
    // lets the manager die meanwhile, in which case the result is dropped.
    device->requestToken(deviceName_, scopes_, [weak, mainQueue](TokenResult result) {
        mainQueue->post([weak, result = std::move(result)] {
            auto self = weak.lock();
            if (!self) return;
            if (result)
                self->state = AuthenticationState::complete(*result);
            else
                self->state = AuthenticationState::failed();
            // Success and failure alike release every waiting completion.
            self->notifyCallbacks(result);
        });
    });
}

// Forgets the current state and starts a new request regardless of any request still running.
void AuthenticationManager::refreshToken() {
    mainQueue_->post([self = shared_from_this()] {
        self->state = AuthenticationState::none();
        auto device = self->device_.lock();
        if (!device) {
            // With no waiters there is no one to tell, so the state just stays none.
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
        // Fast path: a token that is still valid is returned without queueing.
        if (auto token = self->validToken()) {
            if (completion) completion(std::move(*token));
            return;
        }
        self->callbacks_.push_back(std::move(completion));
        // A request already under way will answer this completion too.
        if (self->state.value().kind == AuthenticationState::Kind::requesting) return;
        auto device = self->device_.lock();
        // If the device is gone, no reply could ever come, so every waiter fails now.
        if (!device) {
            // Nobody is left to ask: waiting would never end.
            self->notifyCallbacks(std::unexpected(TransferError::internal(AuthenticationManagerError{})));
            return;
        }
        self->startRequest(device);
    });
}

} // namespace SonavelConnect
