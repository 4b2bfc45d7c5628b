/*
 * Owns what every request of a client shares: the transport, the key pair, the event loops, a
 * decoding pool and a limiter that caps concurrent connections. send and publisher create
 * ClientTasks that run through the limiter. Each run enters pending_ through addPending and leaves
 * through removePending after its completion returns, and that record is what cancelAll and
 * requestsPending see. checkResponse and transferError turn an outcome into body data or a typed
 * error.
 */
#include "SonavelConnect/ConnectClient.hpp"

#include "Foundation/ThreadPool.hpp"
#include "RequestLimiter.hpp"
#include "SonavelConnect/ClientTask.hpp"
#include "SonavelConnect/ClientTaskPublisher.hpp"
#include "SonavelConnect/ConnectTransport.hpp"

namespace SonavelConnect {

// An owned key pair is moved into a shared const one; the const-reference form clones it instead,
// so the caller's pair is left as it was.
ConnectClient::ConnectClient(std::shared_ptr<ConnectTransport> transport, Noise::KeyPair&& keyPair,
                             std::shared_ptr<EventLoopGroup> group, Foundation::ThreadPool* decodingPool)
    : ConnectClient(std::move(transport), std::make_shared<const Noise::KeyPair>(std::move(keyPair)), std::move(group),
                    decodingPool) {}

ConnectClient::ConnectClient(std::shared_ptr<ConnectTransport> transport, const Noise::KeyPair& keyPair,
                             std::shared_ptr<EventLoopGroup> group, Foundation::ThreadPool* decodingPool)
    : ConnectClient(std::move(transport), std::make_shared<const Noise::KeyPair>(keyPair.clone()), std::move(group),
                    decodingPool) {}

// A null group or null pool falls back to the shared instance.
ConnectClient::ConnectClient(std::shared_ptr<ConnectTransport> transport, Noise::SharedKeyPair keyPair,
                             std::shared_ptr<EventLoopGroup> group, Foundation::ThreadPool* decodingPool)
    : eventLoopGroup_(group ? std::move(group) : EventLoopGroup::shared()),
      decodingPool_(decodingPool ? decodingPool : &Foundation::ThreadPool::shared()), keyPair_(std::move(keyPair)),
      transport_(std::move(transport)), limiter_(std::make_shared<RequestLimiter>(maxConcurrentRequests)) {}

ConnectClient::~ConnectClient() = default;

std::shared_ptr<ClientTask> ConnectClient::makeTask(const ClientRequest& request) {
    return std::make_shared<ClientTask>(shared_from_this(), request);
}

std::shared_ptr<ClientTask> ConnectClient::send(const ClientRequest& request, Completion completion) {
    // Not through the overridable makeTask: send always runs a plain task.
    auto task = std::make_shared<ClientTask>(shared_from_this(), request);
    task->run(std::move(completion));
    return task;
}

ClientTaskPublisher ConnectClient::publisher(const ClientRequest& request) {
    return ClientTaskPublisher(shared_from_this(), request);
}

std::expected<void, Foundation::Error> ConnectClient::verifyPeerKey(const Foundation::Data& peerStaticKey) const {
    // With no policy installed, every peer key is accepted.
    if (peerKeyPolicy_) return peerKeyPolicy_(peerStaticKey);
    return {};
}

std::size_t ConnectClient::requestsInFlight() const { return limiter_->inFlight(); }
std::size_t ConnectClient::requestsWaiting() const { return limiter_->waiting(); }

// Counts runs whose completion has not yet returned, including ones still waiting for the limiter.
std::size_t ConnectClient::requestsPending() const {
    std::lock_guard lock(pendingMutex_);
    return pending_.size();
}

// Live tasks are copied out under the lock and cancelled after it is released, so the mutex is not
// held while each cancel runs; tasks already destroyed are skipped.
void ConnectClient::cancelAll() {
    std::vector<std::shared_ptr<ClientTask>> tasks;
    {
        std::lock_guard lock(pendingMutex_);
        for (const auto& [number, weak] : pending_) {
            if (auto task = weak.lock()) tasks.push_back(std::move(task));
        }
    }
    for (const auto& task : tasks) task->cancel();
}

std::uint64_t ConnectClient::addPending(const std::shared_ptr<ClientTask>& task) {
    std::lock_guard lock(pendingMutex_);
    // Each run takes a new number, so the same task run twice has two entries, each removed by its
    // own completion.
    const auto number = nextPending_++;
    pending_.emplace(number, task);
    return number;
}

void ConnectClient::removePending(std::uint64_t number) {
    std::lock_guard lock(pendingMutex_);
    pending_.erase(number);
}

std::expected<Foundation::Data, Foundation::Error> ConnectClient::checkResponse(const RequestOutcome& outcome) {
    if (const auto* error = outcome.error()) return std::unexpected(Foundation::Error(*error));
    const auto* response = outcome.response();
    // The checks run in this order: error, head, body, status. So a 503 answer with no body fails
    // as missingData, not as status 503.
    if (!response->head) return std::unexpected(Foundation::Error(ResponseDecodingError::incompleteResponse()));
    if (!response->body) return std::unexpected(Foundation::Error(ResponseDecodingError::missingData()));
    if (response->head->status != 200) {
        return std::unexpected(Foundation::Error(ResponseDecodingError::unsupportedStatusCode(response->head->status)));
    }
    return *response->body;
}

TransferError ConnectClient::transferError(const Foundation::Error& error) {
    if (const auto* e = error.as<ResponseDecodingError>()) {
        // Only a 503 status maps to sessionUnavailable; every other error, including other status
        // codes, becomes internal.
        if (e->kind() == ResponseDecodingError::Kind::unsupportedStatusCode && e->statusCode() == 503) {
            return TransferError::sessionUnavailable();
        }
    }
    return TransferError::internal(error);
}

void ConnectClient::postDecode(std::function<void()> work) const {
    // Answers are never decoded on a network thread: the loops stay free for the connections.
    decodingPool_->post(std::move(work));
}

ClientTaskPublisher::ClientTaskPublisher(std::shared_ptr<ConnectClient> client, ClientRequest request)
    : deferredTask_(Publisher::deferredFuture(
          [client = std::move(client), request = std::move(request)](Publisher::Promise promise) {
              // A new task, and so a new connection, for every subscriber.
              auto task = client->makeTask(request);
              // run is given the request directly, so the up-front cancelled check in
              // run(Completion) is skipped; runConnection still checks isCancelled before
              // connecting.
              task->run(request, [promise = std::move(promise)](RequestOutcome outcome) {
                  if (const auto* error = outcome.error()) {
                      promise(std::unexpected(*error));
                      return;
                  }
                  const auto* response = outcome.response();
                  ClientTaskOutput output;
                  // Head and data are each copied only when present, so a subscriber can get an
                  // output that lacks either one.
                  if (response->head) output.head = *response->head;
                  if (response->body) output.data = *response->body;
                  promise(std::move(output));
              });
          })) {}

} // namespace SonavelConnect
