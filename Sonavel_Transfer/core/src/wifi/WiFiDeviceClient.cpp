/*
 * Opens the TCP connection to a phone for a ConnectClient. WiFiTransport::connect first arms a
 * deadline. It then turns the endpoint into TCP targets: a service endpoint goes through the
 * service resolver, and a host-and-port endpoint goes through a DNS lookup. Next it races
 * connections over the targets in attemptOrder order, starting each new attempt after a stagger
 * delay, or at once when an attempt fails. The first socket to connect wins and the others are
 * closed; the winner's address is remembered as preferred for the next connect. The deadline
 * handler stops whichever stage is running, and each stage checks expired after it wakes.
 */
#include "Sonavel_Transfer/wifi/WiFiDeviceClient.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "SonavelConnect/RequestError.hpp"
#include "wifi/WiFiTransport.hpp"

namespace Sonavel_Transfer {

namespace asio = SonavelConnect::asio;
using asio::ip::tcp;
using SonavelConnect::RequestError;
using SonavelConnect::SystemError;
using SonavelConnect::TransportSocket;

WiFiDeviceClient::WiFiDeviceClient(NetworkEndpoint endpoint, Noise::KeyPair keyPair,
                                   std::shared_ptr<ServiceResolver> resolver)
    : ConnectClient(std::make_shared<detail::WiFiTransport>(
                        endpoint, resolver ? std::move(resolver) : ServiceResolver::avahi(), connectTimeout),
                    std::move(keyPair),
                    // The process's shared loops: a phone on the network costs no thread.
                    nullptr),
      endpoint_(std::move(endpoint)) {}

namespace detail {

namespace {

// The race of one connection over the addresses found (see WiFiTransport.hpp). Touched on the
// connection's strand only.
struct Race : std::enable_shared_from_this<Race> {
    Race(const asio::any_io_executor& executor, std::vector<tcp::endpoint> targets)
        : executor(executor), targets(std::move(targets)), stagger(executor),
          finished(executor, asio::steady_timer::time_point::max()) {}

    asio::any_io_executor executor;
    std::vector<tcp::endpoint> targets;
    // The socket index equals the target index, because launch takes targets in order and adds one
    // socket for each.
    std::vector<std::unique_ptr<tcp::socket>> sockets; // one per attempt started, in target order
    asio::steady_timer stagger;
    asio::steady_timer finished; // its wait ends when the race does
    // next is the index of the next target to start. running counts attempts whose connect handler
    // has not yet run.
    std::size_t next = 0;
    std::size_t running = 0;
    // A stagger wait that completed after it was cancelled must not start an attempt.
    std::uint64_t staggerGeneration = 0;
    bool over = false;
    std::optional<std::size_t> winner;
    // This is the most recent connect failure. It is reported when no attempt wins.
    boost::system::error_code lastError;

    // Starts the next target and, while targets remain, schedules another launch after the stagger
    // delay. Example: with three silent targets, target 0 starts at once, target 1 after one delay
    // and target 2 after two.
    void launch() {
        if (over || next >= targets.size()) return;
        const auto index = next++;
        auto& socket = sockets.emplace_back(std::make_unique<tcp::socket>(executor));
        ++running;
        // The handler keeps the race alive until the connect completes, including attempts that
        // end closes, since those still complete.
        socket->async_connect(targets[index], [self = shared_from_this(), index](boost::system::error_code ec) {
            self->connected(index, ec);
        });
        if (next < targets.size()) {
            // Each schedule gets a new generation. A wait that was superseded or cancelled but
            // still completed without error therefore does nothing.
            const auto generation = ++staggerGeneration;
            stagger.expires_after(WiFiTransport::connectionAttemptDelay);
            stagger.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
                if (!ec && generation == self->staggerGeneration) self->launch();
            });
        }
    }

    void connected(std::size_t index, boost::system::error_code ec) {
        // running is decremented before the over check, so attempts that complete after the race
        // ended still leave the count correct.
        --running;
        if (over) return;
        if (!ec) {
            winner = index;
            end();
            return;
        }
        lastError = ec;
        // Example: two targets, both refused. The first failure launches target 1. The second sees
        // next == 2 and running == 0, so the race ends with no winner.
        if (next < targets.size()) {
            // A refusal need not wait for the delay: the next address goes now.
            ++staggerGeneration;
            stagger.cancel();
            launch();
        } else if (running == 0) {
            end();
        }
    }

    // Ends the race: every attempt but the winner's is closed. Also the deadline's way out.
    void end() {
        // end is called by connected, by the deadline and by connect after its wait, so repeated
        // calls must do nothing.
        if (over) return;
        over = true;
        ++staggerGeneration;
        stagger.cancel();
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            // The winner's socket stays open for the caller.
            if (winner && *winner == i) continue;
            boost::system::error_code ignored;
            sockets[i]->close(ignored);
        }
        // In the past, so that a wait that has not begun yet ends at once too.
        finished.expires_at(asio::steady_timer::time_point::min());
    }
};

// What the deadline may have to stop: a name lookup, the connection race, or the wait for the
// resolver's answer. Touched on the connection's strand only.
struct Attempt {
    explicit Attempt(const asio::any_io_executor& executor) : deadline(executor), lookup(executor) {}
    asio::steady_timer deadline;
    tcp::resolver lookup;
    std::shared_ptr<Race> race;
    // expired is set only by the deadline handler. After a wait wakes, this flag is what tells a
    // timeout apart from other wake-ups.
    bool expired = false;
    // The resolver's answer, and the timer that wakes the coroutine when it comes.
    std::optional<ServiceResolver::Result> resolved;
    std::optional<asio::steady_timer> answerSignal;
};

Foundation::Error timedOut() { return Foundation::Error(RequestError::timeout()); }

asio::awaitable<std::expected<ResolvedService, Foundation::Error>> resolveService(std::shared_ptr<Attempt> attempt,
                                                                                  ServiceResolver& resolver,
                                                                                  const ServiceEndpoint& service,
                                                                                  asio::any_io_executor executor) {
    // The timer expires at max, so only cancel wakes the wait: either the answer or the deadline.
    attempt->answerSignal.emplace(executor, asio::steady_timer::time_point::max());
    // The answer may come after this attempt (even its event loop) is gone: the resolver's
    // handle reaches the loop only through this box, which is emptied before the attempt ends.
    struct Mailbox {
        std::mutex mutex;
        std::optional<asio::any_io_executor> executor;
        std::weak_ptr<Attempt> attempt;
    };
    auto box = std::make_shared<Mailbox>();
    box->executor = executor;
    box->attempt = attempt;
    // The callback touches the box only under its mutex and hands the result over to the attempt's
    // executor by posting.
    Foundation::Cancellable request = resolver.resolve(service, [box](ServiceResolver::Result result) {
        std::lock_guard lock(box->mutex);
        if (!box->executor) return;
        asio::post(*box->executor, [weak = box->attempt, result = std::move(result)]() mutable {
            auto a = weak.lock();
            // An answer arriving after the deadline, a second answer, or an answer for an attempt
            // already freed is dropped.
            if (!a || a->resolved || a->expired) return;
            a->resolved = std::move(result);
            a->answerSignal->cancel();
        });
    });
    boost::system::error_code ec;
    // Woken by the answer, or by the deadline (which cancels this wait too).
    co_await attempt->answerSignal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
        std::lock_guard lock(box->mutex);
        box->executor.reset();
    }
    // Waking without an answer means the deadline cancelled the wait. The request is cancelled so
    // the resolver can stop.
    if (!attempt->resolved) {
        request.cancel();
        co_return std::unexpected(timedOut());
    }
    auto result = std::move(*attempt->resolved);
    // A resolver failure is passed on unchanged.
    if (!result) co_return std::unexpected(result.error());
    co_return std::move(*result);
}

} // namespace

asio::awaitable<std::expected<TransportSocket, Foundation::Error>>
WiFiTransport::connect(asio::any_io_executor executor) {
    auto attempt = std::make_shared<Attempt>(executor);
    attempt->deadline.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout_));
    // The handler holds only a weak pointer, so it does not keep the attempt alive. A nonzero ec
    // means StopDeadline cancelled it.
    attempt->deadline.async_wait([weak = std::weak_ptr<Attempt>(attempt)](boost::system::error_code ec) {
        auto a = weak.lock();
        if (ec || !a) return;
        a->expired = true;
        a->lookup.cancel();
        if (a->race) a->race->end();
        if (a->answerSignal) a->answerSignal->cancel();
    });
    // StopDeadline cancels the deadline on every co_return path, so a finished connect is never
    // marked expired afterwards.
    struct StopDeadline {
        Attempt& a;
        ~StopDeadline() { a.deadline.cancel(); }
    } stop{*attempt};

    boost::system::error_code ec;
    std::vector<tcp::endpoint> targets;
    if (const auto* service = std::get_if<ServiceEndpoint>(&endpoint_)) {
        if (!resolver_) {
            co_return std::unexpected(
                Foundation::Error(ServiceDiscoveryError{ServiceDiscoveryError::Kind::failed, "no service resolver"}));
        }
        auto found = co_await resolveService(attempt, *resolver_, *service, executor);
        if (!found) co_return std::unexpected(found.error());
        for (const auto& text : found->addresses) {
            // Address texts that do not parse as IP addresses are skipped.
            auto address = asio::ip::make_address(text, ec);
            if (!ec) targets.emplace_back(address, found->port);
        }
        if (targets.empty()) {
            co_return std::unexpected(Foundation::Error(ServiceDiscoveryError{
                ServiceDiscoveryError::Kind::notFound, "no usable address for " + describe(*service)}));
        }
    } else {
        const auto& hostPort = std::get<HostPortEndpoint>(endpoint_);
        auto results = co_await attempt->lookup.async_resolve(hostPort.host, std::to_string(hostPort.port),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        // A lookup cut short by the deadline reports a timeout rather than the abort error.
        if (attempt->expired) co_return std::unexpected(timedOut());
        if (ec) co_return std::unexpected(Foundation::Error(SystemError(ec)));
        for (const auto& entry : results) targets.push_back(entry.endpoint());
    }
    // The deadline may have fired between the resolving stage and the race.
    if (attempt->expired) co_return std::unexpected(timedOut());

    attempt->race = std::make_shared<Race>(executor, attemptOrder(std::move(targets), preferredAddress()));
    attempt->race->launch();
    // This wait ends only once end() moves finished into the past. The resulting ec is not
    // inspected.
    co_await attempt->race->finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The race is moved out of the attempt, so a deadline firing from now on no longer reaches it.
    auto race = std::move(attempt->race);
    race->end();
    if (attempt->expired) co_return std::unexpected(timedOut());
    if (!race->winner) {
        // When no failure was recorded, host_unreachable is reported instead.
        co_return std::unexpected(
            Foundation::Error(SystemError(race->lastError ? race->lastError : asio::error::host_unreachable)));
    }
    auto& socket = *race->sockets[*race->winner];
    {
        std::lock_guard lock(preferredMutex_);
        // The winner's address goes first in the next connect's attempt order.
        preferred_ = race->targets[*race->winner].address();
    }
    // A failure to set no_delay is ignored, and the socket is still returned.
    socket.set_option(tcp::no_delay(true), ec);
    co_return TransportSocket(std::move(socket));
}

std::optional<asio::ip::address> WiFiTransport::preferredAddress() const {
    std::lock_guard lock(preferredMutex_);
    return preferred_;
}

// Interleaves IPv6 and IPv4 targets, starting with IPv6 and keeping order within each family, then
// moves the preferred address to the front. Example: [4a, 6a, 4b, 6b, 6c] becomes [6a, 4a, 6b, 4b,
// 6c]; with 4b preferred it becomes [4b, 6a, 4a, 6b, 6c].
std::vector<tcp::endpoint> WiFiTransport::attemptOrder(std::vector<tcp::endpoint> targets,
                                                       const std::optional<asio::ip::address>& preferred) {
    std::vector<tcp::endpoint> v6;
    std::vector<tcp::endpoint> v4;
    for (auto& target : targets) (target.address().is_v6() ? v6 : v4).push_back(std::move(target));
    std::vector<tcp::endpoint> ordered;
    ordered.reserve(v6.size() + v4.size());
    for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
        if (i < v6.size()) ordered.push_back(v6[i]);
        if (i < v4.size()) ordered.push_back(v4[i]);
    }
    if (preferred) {
        auto found = std::find_if(ordered.begin(), ordered.end(),
                                  [&](const tcp::endpoint& e) { return e.address() == *preferred; });
        // Only the first endpoint with that address is moved. If the preferred address is not
        // among the targets, the order is left as it is.
        if (found != ordered.end()) std::rotate(ordered.begin(), found, found + 1);
    }
    return ordered;
}

} // namespace detail

} // namespace Sonavel_Transfer
