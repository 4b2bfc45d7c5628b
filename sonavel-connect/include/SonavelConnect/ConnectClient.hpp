#pragma once
// The owner of every connection to one peer: a phone over Wi-Fi or USB, or the desktop
// player's connect server. Each request runs on a new connection (transport, all-idle guard,
// preparation step, Noise initiator with the computer's key pair, HTTP/1.1) and ends with
// exactly one outcome. At most eight requests of one client hold a connection at once; the
// others wait their turn in order.
//
// Clients are made with std::make_shared (tasks keep their client alive until their
// connection has closed). The network layers live in ConnectTransport.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/UUID.hpp"
#include "Noise/KeyPair.hpp"
#include "SonavelConnect/ClientRequest.hpp"
#include "SonavelConnect/RequestOutcome.hpp"
#include "SonavelConnect/ResponseDecodingError.hpp"
#include "SonavelConnect/TransferError.hpp"

namespace Foundation {
class EventLoopGroup;
class ThreadPool;
} // namespace Foundation

namespace SonavelConnect {

using EventLoopGroup = Foundation::EventLoopGroup;

class ConnectTransport;
class ClientTask;
class ClientTaskPublisher;
class RequestLimiter;

class ConnectClient : public std::enable_shared_from_this<ConnectClient> {
public:
    using Completion = std::function<void(RequestOutcome)>;
    static constexpr std::size_t maxConcurrentRequests = 8;

    // `group` null: the process-wide event-loop group. `decodingPool` null: the process-wide
    // worker pool; a pool given here must outlive the client and its pending decoding.
    // The key pair is held once and shared by every connection (and by clients given the same
    // shared pair), never copied per connection. A pair passed as an lvalue is cloned once, here.
    ConnectClient(std::shared_ptr<ConnectTransport> transport, Noise::KeyPair&& keyPair,
                  std::shared_ptr<EventLoopGroup> group = nullptr, Foundation::ThreadPool* decodingPool = nullptr);
    ConnectClient(std::shared_ptr<ConnectTransport> transport, const Noise::KeyPair& keyPair,
                  std::shared_ptr<EventLoopGroup> group = nullptr, Foundation::ThreadPool* decodingPool = nullptr);
    ConnectClient(std::shared_ptr<ConnectTransport> transport, Noise::SharedKeyPair keyPair,
                  std::shared_ptr<EventLoopGroup> group = nullptr, Foundation::ThreadPool* decodingPool = nullptr);
    virtual ~ConnectClient();
    ConnectClient(const ConnectClient&) = delete;
    ConnectClient& operator=(const ConnectClient&) = delete;

    const std::shared_ptr<EventLoopGroup>& eventLoopGroup() const { return eventLoopGroup_; }
    const Noise::KeyPair& keyPair() const { return *keyPair_; }
    const Noise::SharedKeyPair& sharedKeyPair() const { return keyPair_; }
    const std::shared_ptr<ConnectTransport>& transport() const { return transport_; }
    const Foundation::UUID& id() const { return id_; }

    // A task for the request; nothing runs until its run() is called.
    virtual std::shared_ptr<ClientTask> makeTask(const ClientRequest& request);
    // Runs the request on a new connection. The completion is called exactly once, on a
    // network thread. The returned task cancels the request: before it has started it ends
    // with RequestError.cancelled without connecting; later its connection is closed.
    virtual std::shared_ptr<ClientTask> send(const ClientRequest& request, Completion completion);
    // A cold publisher: one connection for each subscriber.
    virtual ClientTaskPublisher publisher(const ClientRequest& request);

    // Asked with the peer's static key once the Noise handshake completes: an error refuses
    // the peer and fails the request with connectionError(that error). Accepts every key
    // unless a subclass or setPeerKeyPolicy says otherwise.
    virtual std::expected<void, Foundation::Error> verifyPeerKey(const Foundation::Data& peerStaticKey) const;
    using PeerKeyPolicy = std::function<std::expected<void, Foundation::Error>(const Foundation::Data&)>;
    // Set before the first request.
    void setPeerKeyPolicy(PeerKeyPolicy policy) { peerKeyPolicy_ = std::move(policy); }

    // Requests holding a connection place, and requests waiting for one (diagnostics, tests).
    std::size_t requestsInFlight() const;
    std::size_t requestsWaiting() const;
    // Requests started and not yet through their completion, whatever their stage. A program
    // that ends waits for this to reach zero (after cancelAll()), so that no request still
    // runs while it tears down.
    std::size_t requestsPending() const;
    // Cancels every pending request: waiting ones end with cancelled without connecting,
    // connects are abandoned at once, open connections are closed.
    void cancelAll();

    // ---- Decoding answers: on the worker pool, never on a network thread ----

    // Decodes bytes as T; the completion runs once on a worker thread.
    template <class T>
    void decodeJSON(Foundation::JSONDecoder decoder, Foundation::Data bytes,
                    std::function<void(std::expected<T, Foundation::DecodingError>)> completion) const {
        postDecode([decoder, bytes = std::move(bytes), completion = std::move(completion)] {
            completion(decoder.template decode<T>(bytes));
        });
    }

    // The record of a 200 answer, or the outcome's RequestError unchanged, or a
    // ResponseDecodingError (incomplete, missing body, other status, undecodable).
    template <class T>
    void decodeResponse(const RequestOutcome& outcome,
                        std::function<void(std::expected<T, Foundation::Error>)> completion) const {
        auto checked = checkResponse(outcome);
        if (!checked) {
            postDecode([e = std::move(checked.error()), completion = std::move(completion)] {
                completion(std::unexpected(e));
            });
            return;
        }
        decodeJSON<T>(
            Foundation::JSONDecoder(), std::move(*checked),
            [completion = std::move(completion)](std::expected<T, Foundation::DecodingError> r) {
                if (r)
                    completion(std::move(*r));
                else
                    completion(std::unexpected(Foundation::Error(ResponseDecodingError::decodingFailure(r.error()))));
            });
    }

    // decodeResponse with every failure folded into a TransferError: sessionUnavailable for a
    // 503 with a body, internal carrying the error otherwise.
    template <class T>
    void decodeResult(const RequestOutcome& outcome,
                      std::function<void(std::expected<T, TransferError>)> completion) const {
        decodeResponse<T>(outcome, [completion = std::move(completion)](std::expected<T, Foundation::Error> r) {
            if (r)
                completion(std::move(*r));
            else
                completion(std::unexpected(transferError(r.error())));
        });
    }

    // The body of a 200 answer, or the error decodeResponse gives before decoding.
    static std::expected<Foundation::Data, Foundation::Error> checkResponse(const RequestOutcome& outcome);
    static TransferError transferError(const Foundation::Error& error);
    // Queues decoding work on the client's concurrent decoding queue
    // ("co.quillstream.sonavel-connect.JsonDecoding"), which is its worker pool.
    static constexpr const char* decodeQueueLabel = "co.quillstream.sonavel-connect.JsonDecoding";
    void postDecode(std::function<void()> work) const;
    Foundation::ThreadPool& decodingPool() const { return *decodingPool_; }

private:
    friend class ClientTask;
    // Pending tasks by number; the completion wrapper of each run removes its entry.
    std::uint64_t addPending(const std::shared_ptr<ClientTask>& task);
    void removePending(std::uint64_t number);
    mutable std::mutex pendingMutex_;
    std::uint64_t nextPending_ = 0;
    std::map<std::uint64_t, std::weak_ptr<ClientTask>> pending_;

    std::shared_ptr<EventLoopGroup> eventLoopGroup_;
    Foundation::ThreadPool* decodingPool_;
    Noise::SharedKeyPair keyPair_;
    std::shared_ptr<ConnectTransport> transport_;
    Foundation::UUID id_;
    std::shared_ptr<RequestLimiter> limiter_;
    PeerKeyPolicy peerKeyPolicy_;
};

} // namespace SonavelConnect
