#include "SonavelConnect/ClientTask.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "HTTPClientHandler.hpp"
#include "NoiseChannel/NoiseStream.hpp"
#include "RequestLimiter.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"

namespace SonavelConnect {

// The task's handle on its connection: closing it from any thread goes through the
// connection's strand. It is recorded before connecting, so a cancel also reaches a connect
// that is still under way.
struct ConnectionControl : std::enable_shared_from_this<ConnectionControl> {
    explicit ConnectionControl(asio::any_io_executor ex) : strand(std::move(ex)) {}
    asio::any_io_executor strand;
    IdleGuardedStream* stream = nullptr;       // touched on the strand only
    asio::steady_timer* connectWait = nullptr; // likewise: wakes the wait for the transport
    bool closeRequested = false;               // likewise

    void close() {
        asio::post(strand, [self = shared_from_this()] {
            self->closeRequested = true;
            if (self->stream) self->stream->close();
            if (self->connectWait) self->connectWait->cancel();
        });
    }
};

void recordConnection(ClientTask& task, const std::shared_ptr<ConnectionControl>& control) {
    std::lock_guard lock(task.mutex_);
    task.connection_ = control;
}

namespace {

// One transport connect, run apart from the request so that the request can stop waiting for
// it: at its time-out, or at once when it is cancelled. The connect itself is then cancelled
// and whatever it still makes is dropped. Everything here runs on the connection's strand.
struct ConnectAttempt {
    explicit ConnectAttempt(const asio::any_io_executor& ex) : wake(ex) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    std::optional<std::expected<TransportSocket, Foundation::Error>> result;
    bool finished = false;
    bool deadlinePassed = false;
    asio::steady_timer wake;
    asio::cancellation_signal stop;
};

asio::awaitable<RequestOutcome> runConnection(std::shared_ptr<ClientTask> task, ClientRequest request,
                                              std::shared_ptr<ConnectClient> client, asio::any_io_executor strand) {
    auto control = std::make_shared<ConnectionControl>(strand);
    recordConnection(*task, control);
    // A cancel that came before connecting ends the request now, before any byte is sent.
    if (task->isCancelled()) co_return RequestError::connectionError(RequestError::cancelled());

    const auto timeout = std::chrono::seconds(request.idleTimeoutSeconds());
    auto attempt = std::make_shared<ConnectAttempt>(strand);
    asio::steady_timer deadline(strand);
    if (timeout.count() > 0) {
        deadline.expires_after(timeout);
        deadline.async_wait([attempt](boost::system::error_code ec) {
            if (ec) return;
            attempt->deadlinePassed = true;
            attempt->wake.cancel();
        });
    }
    asio::co_spawn(
        strand,
        [transport = client->transport(), attempt, strand]() -> asio::awaitable<void> {
            auto socket = co_await transport->connect(strand);
            attempt->result.emplace(std::move(socket));
        },
        asio::bind_cancellation_slot(attempt->stop.slot(), [attempt](std::exception_ptr failure) {
            if (failure && !attempt->result) {
                attempt->result.emplace(
                    std::unexpected(Foundation::Error(SystemError(std::make_error_code(std::errc::io_error)))));
            }
            attempt->finished = true;
            attempt->wake.cancel();
        }));
    control->connectWait = &attempt->wake;
    while (!attempt->finished && !attempt->deadlinePassed && !control->closeRequested) {
        boost::system::error_code ignored;
        co_await attempt->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    control->connectWait = nullptr;
    deadline.cancel();
    if (!attempt->finished) {
        attempt->stop.emit(asio::cancellation_type::terminal);
        if (control->closeRequested) co_return RequestError::connectionError(RequestError::cancelled());
        co_return RequestError::connectionError(RequestError::timeout());
    }
    auto socket = std::move(*attempt->result);
    attempt->result.reset();
    if (!socket) co_return RequestError::connectionError(socket.error());

    IdleGuardedStream guarded(std::move(*socket), timeout);
    control->stream = &guarded;
    struct Unrecord {
        ConnectionControl& c;
        ~Unrecord() { c.stream = nullptr; }
    } unrecord{*control};

    // Before the HTTP exchange every failure is a connection error with its cause; a time-out
    // reads as the HTTP layer reports one.
    auto failed = [&](Foundation::Error cause) -> RequestOutcome {
        guarded.close();
        if (guarded.timedOut()) return RequestError::connectionError(RequestError::timeout());
        if (control->closeRequested) return RequestError::connectionError(RequestError::cancelled());
        return RequestError::connectionError(std::move(cause));
    };

    // A cancel that came while connecting ends the request now, before any byte is sent.
    if (control->closeRequested || task->isCancelled()) {
        control->closeRequested = true;
        co_return failed(RequestError::cancelled());
    }

    auto leftover = co_await client->transport()->prepare(guarded);
    if (!leftover) co_return failed(leftover.error());
    if (control->closeRequested || guarded.timedOut())
        co_return failed(SystemError(boost::system::error_code(asio::error::operation_aborted)));

    NoiseChannel::NoiseStream<IdleGuardedStream&> noise(guarded, NoiseChannel::HandshakeRole::initiator,
                                                        client->sharedKeyPair());
    if (!leftover->empty()) noise.setInitialBytes(leftover->span());
    std::optional<Foundation::Error> refusal;
    noise.setPeerKeyPolicy([&](const Foundation::Data& key) {
        auto verdict = client->verifyPeerKey(key);
        if (!verdict) refusal = std::move(verdict.error());
        return verdict.has_value();
    });
    boost::system::error_code ec;
    co_await noise.async_handshake(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (refusal) co_return failed(*refusal);
        co_return failed(SystemError(ec));
    }
    if (control->closeRequested)
        co_return failed(SystemError(boost::system::error_code(asio::error::operation_aborted)));

    detail::ExchangeHooks hooks{[&guarded] { return guarded.timedOut(); }, [&guarded] { guarded.close(); }};
    auto outcome = co_await detail::exchange(noise, request, hooks);
    guarded.close();
    co_return outcome;
}

} // namespace

ClientTask::ClientTask(std::shared_ptr<ConnectClient> client, ClientRequest request)
    : client_(std::move(client)), request_(std::move(request)) {}

ClientTask::~ClientTask() = default;

void ClientTask::cancel() {
    cancelled_.store(true);
    std::shared_ptr<ConnectionControl> control;
    {
        std::lock_guard lock(mutex_);
        control = connection_.lock();
    }
    if (control) control->close();
}

// Counts the run as pending on its client until its completion has returned.
ClientTask::Completion ClientTask::trackedCompletion(const std::shared_ptr<ClientTask>& task, Completion completion) {
    auto client = task->client();
    const auto number = client->addPending(task);
    return [client = std::move(client), number, completion = std::move(completion)](RequestOutcome outcome) {
        completion(std::move(outcome));
        client->removePending(number);
    };
}

void ClientTask::run(Completion completion) {
    if (isCancelled()) {
        asio::post(client_->eventLoopGroup()->executor(),
                   [completion = trackedCompletion(shared_from_this(), std::move(completion))] {
                       completion(RequestError::cancelled());
                   });
        return;
    }
    run(request_, std::move(completion));
}

void ClientTask::run(ClientRequest request, Completion completion) {
    auto self = shared_from_this();
    auto client = client_;
    completion = trackedCompletion(self, std::move(completion));
    // A header that cannot be sent safely (a line break, a bearer token outside the token
    // alphabet) fails the request before anything is connected.
    if (auto valid = validateHeaders(request.request()); !valid) {
        asio::post(client->eventLoopGroup()->executor(), [completion = std::move(completion), e = valid.error()] {
            completion(RequestError::internalError(e));
        });
        return;
    }
    auto limiter = client->limiter_;
    limiter->acquire(
        [self, client, limiter, request = std::move(request), completion = std::move(completion)]() mutable {
            auto strand = client->eventLoopGroup()->makeStrand();
            asio::co_spawn(
                strand,
                [self, client, strand, limiter, request = std::move(request),
                 completion = std::move(completion)]() mutable -> asio::awaitable<void> {
                    std::optional<RequestOutcome> outcome;
                    try {
                        outcome = co_await runConnection(self, std::move(request), client, strand);
                    } catch (const boost::system::system_error& e) {
                        outcome = RequestOutcome(RequestError::connectionError(SystemError(e.code())));
                    } catch (const std::exception&) {
                        outcome = RequestOutcome(
                            RequestError::connectionError(SystemError(std::make_error_code(std::errc::io_error))));
                    }
                    // The connection is closed: its place goes to the next request, then the
                    // caller hears the outcome.
                    limiter->release();
                    completion(std::move(*outcome));
                },
                asio::detached);
        });
}

} // namespace SonavelConnect
