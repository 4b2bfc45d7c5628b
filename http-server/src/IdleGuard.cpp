#include "IdleGuard.hpp"

#include <algorithm>

namespace HTTPServer {

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

IdleGuard::IdleGuard(const boost::asio::any_io_executor& strand, std::shared_ptr<Traffic> traffic, Limits limits)
    : timer_(strand), traffic_(std::move(traffic)), limits_(limits) {
    if (limits_.requestHeadTimeout.count() > 0) headDeadline_ = steadyNow() + limits_.requestHeadTimeout.count();
}

void IdleGuard::start(std::shared_ptr<void> owner, std::function<void()> expired) {
    expired_ = std::move(expired);
    watch(std::move(owner));
}

void IdleGuard::beginBodyWait() {
    bodyWaitStarted_ = steadyNow();
    bodyBytesAtStart_ = traffic_->bytesRead.load();
    timer_.cancel(); // the watchdog takes the rate into account from now
}

void IdleGuard::endBodyWait() {
    if (bodyWaitStarted_ == 0) return;
    bodyWaited_ += steadyNow() - bodyWaitStarted_;
    bodyBytes_ += traffic_->bytesRead.load() - bodyBytesAtStart_;
    bodyWaitStarted_ = 0;
}

void IdleGuard::release() {
    released_ = true;
    timer_.cancel();
}

// Cancelling the timer makes it look again (the body rate counts from then on); once released,
// it lets go of its owner.
void IdleGuard::watch(std::shared_ptr<void> owner) {
    const auto now = steadyNow();
    std::int64_t due = traffic_->lastActivity.load() + limits_.idleTimeout.count();
    if (headDeadline_ != 0) due = std::min(due, headDeadline_);
    if (bodyWaitStarted_ != 0 && limits_.minBodyBytesPerSecond > 0) {
        const auto waited = bodyWaited_ + (now - bodyWaitStarted_);
        const auto bytes = bodyBytes_ + (traffic_->bytesRead.load() - bodyBytesAtStart_);
        // The waiting time these bytes pay for at the minimum rate, the grace at least.
        const double paid =
            std::min(1e17, static_cast<double>(bytes) * 1e9 / static_cast<double>(limits_.minBodyBytesPerSecond));
        const auto allowed =
            std::max<std::int64_t>(limits_.bodyRateGracePeriod.count(), static_cast<std::int64_t>(paid));
        due = std::min(due, now + (allowed - waited));
    }
    if (now >= due) {
        released_ = true;
        expired_();
        return;
    }
    timer_.expires_after(std::chrono::nanoseconds(due - now));
    timer_.async_wait([this, owner = std::move(owner)](boost::system::error_code) mutable {
        if (!released_) watch(std::move(owner));
    });
}

} // namespace HTTPServer
