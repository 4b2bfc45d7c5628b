#pragma once
// One request on one new connection, from connecting to the outcome.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "SonavelConnect/ClientRequest.hpp"
#include "SonavelConnect/RequestOutcome.hpp"

namespace SonavelConnect {

class ConnectClient;
struct ConnectionControl;

class ClientTask : public std::enable_shared_from_this<ClientTask> {
public:
    using Completion = std::function<void(RequestOutcome)>;

    ClientTask(std::shared_ptr<ConnectClient> client, ClientRequest request);
    virtual ~ClientTask();
    ClientTask(const ClientTask&) = delete;
    ClientTask& operator=(const ClientTask&) = delete;

    const std::shared_ptr<ConnectClient>& client() const { return client_; }
    const ClientRequest& request() const { return request_; }
    bool isCancelled() const { return cancelled_.load(); }

    // Sets the cancelled flag and closes the connection if there is one. Any thread, any
    // number of times. A request whose connection opens after the flag was set is closed
    // as soon as it is recorded.
    virtual void cancel();
    // Runs the task's request; cancelled beforehand: RequestError.cancelled, nothing connected.
    // The completion runs exactly once, on a network thread.
    virtual void run(Completion completion);
    // Queues the connection work for `request` without looking at the cancelled flag.
    virtual void run(ClientRequest request, Completion completion);

private:
    static Completion trackedCompletion(const std::shared_ptr<ClientTask>& task, Completion completion);
    std::shared_ptr<ConnectClient> client_;
    ClientRequest request_;
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::weak_ptr<ConnectionControl> connection_;
    friend struct ConnectionControl;
    friend void recordConnection(ClientTask& task, const std::shared_ptr<ConnectionControl>& control);
};

} // namespace SonavelConnect
