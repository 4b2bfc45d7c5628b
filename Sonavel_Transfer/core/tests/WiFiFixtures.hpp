/*
 * Provides a ServiceResolver whose answer the test sets, plus builders for browse results and
 * resolved addresses. A test sets the answer with answer, answerWith or fail, or clears it with
 * silence. Each resolve call first records the endpoint, then either completes at once with a copy
 * of the set answer, or parks the completion and returns a Cancellable that only counts cancels.
 * One mutex guards the answer, the record and the parked completions.
 */
#pragma once
// Shared pieces of the Wi-Fi tests: resolvers whose answers the test decides, and results.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Sonavel_Transfer/wifi/BrowseResult.hpp"
#include "Sonavel_Transfer/wifi/ServiceResolver.hpp"

namespace Sonavel_Transfer::CoreFixtures {

using namespace Sonavel_Transfer;

// Answers every request at once with the answer set last; with none set, never answers (it
// keeps the completion until the request is cancelled).
class ScriptedResolver : public ServiceResolver, public std::enable_shared_from_this<ScriptedResolver> {
public:
    void answer(Result result) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(result);
    }
    void answerWith(const std::string& address, std::uint16_t port) {
        answer(ResolvedService{"phone.local", {address}, port, {}});
    }
    void fail(ServiceDiscoveryError::Kind kind = ServiceDiscoveryError::Kind::daemonUnavailable) {
        answer(std::unexpected(Foundation::Error(ServiceDiscoveryError{kind, "scripted"})));
    }
    void silence() {
        std::lock_guard lock(mutex_);
        answer_.reset();
    }

    // The completion runs after the lock is released, so a completion that sets an answer or
    // resolves again does not deadlock on the non-recursive mutex.
    Foundation::Cancellable resolve(const ServiceEndpoint& service, Completion completion) override {
        std::optional<Result> answer;
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(service);
            // The answer is copied, not moved out, so the same answer serves every later request
            // until it is changed or silenced.
            answer = answer_;
            if (!answer) waiting_.push_back(completion);
        }
        if (answer) {
            completion(std::move(*answer));
            return {};
        }
        // shared_from_this needs the resolver to be held by a shared_ptr, as make_shared does; the
        // captured pointer keeps it alive as long as the Cancellable.
        return Foundation::Cancellable([self = shared_from_this()] { ++self->cancels; });
    }

    std::vector<ServiceEndpoint> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::atomic<int> cancels{0};

private:
    mutable std::mutex mutex_;
    std::optional<Result> answer_;
    std::vector<ServiceEndpoint> asked_;
    std::vector<Completion> waiting_;
};

inline BrowseResult serviceResult(const std::string& name, std::optional<ResolvedService> resolved = std::nullopt) {
    return BrowseResult{ServiceEndpoint(name, connectServiceType, connectServiceDomain), std::move(resolved)};
}

inline ResolvedService at(const std::string& address, std::uint16_t port) {
    return ResolvedService{"phone.local", {address}, port, {}};
}

} // namespace Sonavel_Transfer::CoreFixtures
