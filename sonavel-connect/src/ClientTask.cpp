#include "SonavelConnect/ClientTask.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "HTTPClientHandler.hpp"
#include "NoiseChannel/NoiseStream.hpp"
#include "RequestLimiter.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"

namespace SonavelConnect {

// The task's handle on its live connection: closing it from any thread goes through the
// connection's strand.
struct ConnectionControl : std::enable_shared_from_this<ConnectionControl> {
    explicit ConnectionControl(asio::any_io_executor ex) : strand(std::move(ex)) {}
    asio::any_io_executor strand;
    IdleGuardedStream* stream = nullptr; // touched on the strand only
    bool closeRequested = false;         // likewise

    void close() {
        asio::post(strand, [self = shared_from_this()] {
            self->closeRequested = true;
            if (self->stream) self->stream->close();
        });
    }
};

void recordConnection(ClientTask& task, const std::shared_ptr<ConnectionControl>& control) {
    std::lock_guard lock(task.mutex_);
    task.connection_ = control;
}

namespace {

asio::awaitable<RequestOutcome> runConnection(std::shared_ptr<ClientTask> task, ClientRequest request,
                                              std::shared_ptr<ConnectClient> client, asio::any_io_executor strand) {
    auto socket = co_await client->transport()->connect(strand);
    if (!socket) co_return RequestError::connectionError(socket.error());

    auto control = std::make_shared<ConnectionControl>(strand);
    IdleGuardedStream guarded(std::move(*socket), std::chrono::seconds(request.idleTimeoutSeconds()));
    control->stream = &guarded;
    struct Unrecord {
        ConnectionControl& c;
        ~Unrecord() { c.stream = nullptr; }
    } unrecord{*control};
    recordConnection(*task, control);

    // Before the HTTP exchange every failure is a connection error with its cause; a time-out
    // reads as the HTTP layer reports one.
    auto failed = [&](Foundation::Error cause) -> RequestOutcome {
        guarded.close();
        if (guarded.timedOut()) return RequestError::connectionError(RequestError::timeout());
        if (control->closeRequested) return RequestError::connectionError(RequestError::cancelled());
        return RequestError::connectionError(std::move(cause));
    };

    // A cancel that came while connecting ends the request now, before any byte is sent.
    if (task->isCancelled()) {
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

void ClientTask::run(Completion completion) {
    if (isCancelled()) {
        asio::post(client_->eventLoopGroup()->executor(),
                   [completion = std::move(completion)] { completion(RequestError::cancelled()); });
        return;
    }
    run(request_, std::move(completion));
}

void ClientTask::run(ClientRequest request, Completion completion) {
    auto self = shared_from_this();
    auto client = client_;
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
