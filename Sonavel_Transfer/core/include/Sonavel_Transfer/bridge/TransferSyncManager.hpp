#pragma once
// Takes the desktop player's pending sync sessions: fetches them over the bridge, and handles
// each new one once per process, strictly one at a time: begin it on the player, let the user
// choose a phone (the delegate), hand the items to that transfer (the consumer), and complete
// it on the player. Everything here runs on the main queue; the bridge requests run off it.
//
// A session is completed as not cancelled only when its items really went into a transfer:
// a consumer that added nothing (no device, no transfer view, nothing resolved) and a user who
// chose no phone both complete it as cancelled, so the player is never told songs are on their
// way when nothing was queued.

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Foundation/UUID.hpp"
#include "Noise/KeyPair.hpp"
#include "SonavelConnect/SyncSession.hpp"

namespace Foundation {
class AsyncOperation;
class MainQueue;
class OperationQueue;
} // namespace Foundation

namespace Sonavel_Transfer {

class BridgeClient;
class TransferSyncManager;

// What receives a session's items: the transfer window in which the user chose the phone.
class TransferItemConsumer {
public:
    virtual ~TransferItemConsumer() = default;
    // Adds the items to the consumer's transfer and calls `added` once, on the main queue:
    // true when they were queued, false when nothing was.
    virtual void addSyncItems(const std::vector<SonavelConnect::SyncItem>& items, std::shared_ptr<BridgeClient> client,
                              const std::string& authToken, std::function<void(bool added)> added) = 0;
};

class TransferSyncManagerDelegate {
public:
    virtual ~TransferSyncManagerDelegate() = default;
    // Lets the user choose the phone for a begun session. `completion` is called exactly once,
    // on the main queue, perhaps much later: with the consumer, or with null for "not now".
    virtual void transferSyncManager(TransferSyncManager& manager, const SonavelConnect::SyncSessionDetails& session,
                                     std::function<void(std::shared_ptr<TransferItemConsumer>)> completion) = 0;
};

// "{song=s1},{playlist=p1},{albumCollection=c1}": the case names, not the wire values.
std::string syncItemListText(const std::vector<SonavelConnect::SyncItem>& items);

class TransferSyncManager {
public:
    // The delegate owns the manager and outlives it. `keyPair` is the computer's key pair.
    TransferSyncManager(TransferSyncManagerDelegate& delegate, std::shared_ptr<Foundation::MainQueue> mainQueue,
                        Noise::KeyPair keyPair);
    // Hands the computer's key pair, or why there is none, to its argument on the main queue.
    using KeySource = std::function<void(std::function<void(std::expected<Noise::KeyPair, std::string> keyPair)> done)>;
    // The key pair is asked of `keySource` for each check; without one the player is not asked
    // (no other key is ever shown to it).
    TransferSyncManager(TransferSyncManagerDelegate& delegate, std::shared_ptr<Foundation::MainQueue> mainQueue,
                        KeySource keySource);
    ~TransferSyncManager();
    TransferSyncManager(const TransferSyncManager&) = delete;
    TransferSyncManager& operator=(const TransferSyncManager&) = delete;

    // On the main queue. Answers (on the main queue) true when the bridge listed at least one
    // session, new or not; false when the handshake failed or the list was empty. Answers as
    // soon as the new sessions are queued.
    void checkPendingSessions(const std::string& socketPath, std::function<void(bool)> completion);

    // One session, from begin to completion; `done` is called once on the main queue at its end.
    void beginSyncSession(const SonavelConnect::SyncSession& session, std::shared_ptr<BridgeClient> client,
                          const std::string& authToken, std::function<void()> done);

    // How many handled sessions are remembered: a player (or anything posing as one) that lists
    // endless new identifiers cannot make the set grow without end.
    static constexpr std::size_t handledSessionLimit = 1000;

    // The last sessions queued in this process, at most handledSessionLimit of them; the oldest
    // is forgotten first. Never stored.
    const std::set<Foundation::UUID>& handledSessions() const { return handledSessions_; }

private:
    void checkPendingSessions(const std::string& socketPath, Noise::KeyPair keyPair,
                              std::function<void(bool)> completion);
    void askForConsumer(const SonavelConnect::SyncSession& session, SonavelConnect::SyncSessionDetails details,
                        std::shared_ptr<BridgeClient> client, const std::string& authToken, std::function<void()> done);
    void complete(const SonavelConnect::SyncSession& session, const std::shared_ptr<BridgeClient>& client,
                  const std::string& authToken, bool isUserCancelled, std::function<void()> done);

    std::unique_ptr<Foundation::OperationQueue> syncRequestQueue_;
    // Records a session as handled; false when it already was.
    bool markHandled(const Foundation::UUID& session);

    std::set<Foundation::UUID> handledSessions_;
    std::deque<Foundation::UUID> handledOrder_; // oldest first
    std::vector<std::weak_ptr<Foundation::AsyncOperation>> operations_;
    TransferSyncManagerDelegate& delegate_;
    std::shared_ptr<Foundation::MainQueue> mainQueue_;
    Noise::KeyPair keyPair_;
    KeySource keySource_;
    // Lets late completions know the manager has gone.
    std::shared_ptr<TransferSyncManager*> self_;
};

} // namespace Sonavel_Transfer
