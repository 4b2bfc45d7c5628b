/*
 * Finds the sync sessions the desktop player has waiting and takes each one through begin, the
 * choice of a consumer, the adding of its items, and completion. checkPendingSessions connects
 * through connectToBridge, first getting a key pair from keySource_ when one is set. It skips
 * sessions already handled and queues one async operation per new session on syncRequestQueue_.
 * Each operation hops onto the main queue and calls beginSyncSession, whose answer leads to
 * askForConsumer, then the delegate's choice, then the consumer's addSyncItems, and finally
 * complete. Every callback finds the manager through the weak self_ and ends by calling done,
 * which finishes the queued operation.
 */
#include "Sonavel_Transfer/bridge/TransferSyncManager.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include "Foundation/MainQueue.hpp"
#include "Foundation/OperationQueue.hpp"
#include "SonavelConnect/ClientRequest.hpp"
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"
#include "SystemLog/SystemLog.hpp"

namespace Sonavel_Transfer {

using SonavelConnect::SyncItemType;

namespace {

// Names for log lines only. A value outside the three cases falls back to "song".
std::string_view caseName(SyncItemType type) {
    switch (type) {
    case SyncItemType::song: return "song";
    case SyncItemType::playlist: return "playlist";
    case SyncItemType::albumCollection: return "albumCollection";
    }
    return "song";
}

std::string sessionLine(const Foundation::UUID& id, std::string_view what) {
    return "sync session " + id.uuidString() + ": " + std::string(what);
}

} // namespace

// For example, a song "a" and a playlist "b" give "{song=a},{playlist=b}". An empty list gives an
// empty string.
std::string syncItemListText(const std::vector<SonavelConnect::SyncItem>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += ",";
        text += "{" + std::string(caseName(item.type)) + "=" + item.identifier + "}";
    }
    return text;
}

// Work handed to other threads holds the main queue (it must post back); work posted onto the
// main queue never does (a queue holding work that holds the queue would never be freed), and
// finds it through the manager, which it checks is still there.
using Self = std::weak_ptr<TransferSyncManager*>;

// self_ points at this and dies with the manager. Callbacks hold it weakly, so a late callback's
// lock fails instead of reaching a destroyed manager.
TransferSyncManager::TransferSyncManager(TransferSyncManagerDelegate& delegate,
                                         std::shared_ptr<Foundation::MainQueue> mainQueue, Noise::KeyPair keyPair)
    : syncRequestQueue_(std::make_unique<Foundation::OperationQueue>(1)), delegate_(delegate),
      mainQueue_(std::move(mainQueue)), keyPair_(std::move(keyPair)),
      self_(std::make_shared<TransferSyncManager*>(this)) {}

// The key pair stays empty here. Because keySource_ is set, checkPendingSessions asks the source
// for a key pair each time.
TransferSyncManager::TransferSyncManager(TransferSyncManagerDelegate& delegate,
                                         std::shared_ptr<Foundation::MainQueue> mainQueue, KeySource keySource)
    : TransferSyncManager(delegate, std::move(mainQueue), Noise::KeyPair{}) {
    keySource_ = std::move(keySource);
}

TransferSyncManager::~TransferSyncManager() {
    // Sessions not yet begun never start; one under way is ended here, since the answers it
    // waits for find the manager gone and would end it only if they ever came.
    syncRequestQueue_->cancelAllOperations();
    // Only weak references are kept. An expired one, or an operation not yet started, is skipped.
    for (const auto& weak : operations_) {
        if (auto operation = weak.lock(); operation && operation->isExecuting()) operation->finish();
    }
}

// Without a key source, the stored key pair is cloned for each check. With one, the key pair
// arrives later, so the manager is looked up again through the weak pointer before it is used.
void TransferSyncManager::checkPendingSessions(const std::string& socketPath, std::function<void(bool)> completion) {
    if (!keySource_) return checkPendingSessions(socketPath, keyPair_.clone(), std::move(completion));
    Self weak = self_;
    keySource_([weak, socketPath,
                completion = std::move(completion)](std::expected<Noise::KeyPair, std::string> keyPair) mutable {
        auto self = weak.lock();
        if (!self) return completion(false);
        if (!keyPair) {
            AppLog::transferSyncManager.error("the desktop player is not asked for sync sessions: no key pair (" +
                                              keyPair.error() + ")");
            return completion(false);
        }
        (*self)->checkPendingSessions(socketPath, std::move(*keyPair), std::move(completion));
    });
}

void TransferSyncManager::checkPendingSessions(const std::string& socketPath, Noise::KeyPair keyPair,
                                               std::function<void(bool)> completion) {
    Self weak = self_;
    connectToBridge(
        socketPath, std::move(keyPair), mainQueue_,
        [weak, completion = std::move(completion)](std::expected<BridgeConnection, Foundation::Error> result) {
            auto self = weak.lock();
            // A failed handshake or an empty list says nothing: no line, no alert.
            if (!self || !result || result->sessions.empty()) {
                completion(false);
                return;
            }
            auto& manager = **self;
            AppLog::transferSyncManager.info("found " + std::to_string(result->sessions.size()) +
                                             " pending sync session(s)");
            for (const auto& session : result->sessions) {
                // A session already handled in this process is not queued a second time, even when
                // a later check lists it again.
                if (!manager.markHandled(session.identifier)) continue;
                // Operations that have finished are pruned here so the list does not grow with
                // every check.
                std::erase_if(manager.operations_, [](const auto& op) { return op.expired(); });
                manager.operations_.push_back(manager.syncRequestQueue_->addAsyncOperation(
                    // The operation is held by its completion, which waits on the main queue:
                    // holding the queue from here would make a ring that is never freed.
                    [weak, session, client = result->client, token = result->authToken,
                     weakQueue = std::weak_ptr<Foundation::MainQueue>(manager.mainQueue_)](
                        Foundation::AsyncOperation::Completion finished) {
                        // With the main queue gone, the operation finishes at once, so
                        // syncRequestQueue_ is not left waiting on it.
                        auto queue = weakQueue.lock();
                        if (!queue) return finished();
                        queue->post([weak, session, client, token, finished] {
                            auto alive = weak.lock();
                            if (!alive) return finished();
                            (*alive)->beginSyncSession(session, client, token, finished);
                        });
                    }));
            }
            // true whenever the list was not empty, even if every session in it had been handled
            // before.
            completion(true);
        });
}

// handledSessions_ answers lookups and handledOrder_ keeps insertion order. Beyond
// handledSessionLimit the oldest ids are forgotten and could be queued again. For example, with a
// limit of 2, marking A, B and C drops A.
bool TransferSyncManager::markHandled(const Foundation::UUID& session) {
    if (!handledSessions_.insert(session).second) return false;
    handledOrder_.push_back(session);
    while (handledOrder_.size() > handledSessionLimit) {
        handledSessions_.erase(handledOrder_.front());
        handledOrder_.pop_front();
    }
    return true;
}

// The answer is posted to the main queue before the manager is touched. done travels with the
// session through every later step.
void TransferSyncManager::beginSyncSession(const SonavelConnect::SyncSession& session,
                                           std::shared_ptr<BridgeClient> client, const std::string& authToken,
                                           std::function<void()> done) {
    AppLog::transferSyncManager.info(sessionLine(session.identifier, "begin"));
    Self weak = self_;
    client->beginSyncSession(
        session.identifier, authToken,
        [weak, session, client, authToken, done, queue = mainQueue_](
            std::expected<SonavelConnect::BeginSyncResponse, SonavelConnect::TransferError> begun) mutable {
            queue->post([weak, session, client, authToken, done, begun = std::move(begun)]() mutable {
                auto self = weak.lock();
                if (!self) return done();
                if (!begun) {
                    // Not completed and not tried again in this process.
                    AppLog::transferSyncManager.info(sessionLine(session.identifier, "error"));
                    return done();
                }
                (*self)->askForConsumer(session, std::move(begun->session), client, authToken, done);
            });
        });
}

// The items are copied because details goes to the delegate, while the callback must own what it
// later hands to the consumer.
void TransferSyncManager::askForConsumer(const SonavelConnect::SyncSession& session,
                                         SonavelConnect::SyncSessionDetails details,
                                         std::shared_ptr<BridgeClient> client, const std::string& authToken,
                                         std::function<void()> done) {
    Self weak = self_;
    auto items = details.items;
    delegate_.transferSyncManager(
        *this, details,
        [weak, session, client, authToken, done, items = std::move(items),
         queue = mainQueue_](std::shared_ptr<TransferItemConsumer> consumer) mutable {
            queue->post([weak, session, client, authToken, done, items = std::move(items),
                         consumer = std::move(consumer)]() mutable {
                auto self = weak.lock();
                if (!self) return done();
                auto& manager = **self;
                // A null consumer means the user cancelled. The session is still completed, with
                // isUserCancelled set.
                if (!consumer) {
                    AppLog::transferSyncManager.info(sessionLine(session.identifier, "user cancelled"));
                    return manager.complete(session, client, authToken, true, done);
                }
                AppLog::transferSyncManager.info(sessionLine(session.identifier, "device selected"));
                AppLog::transferSyncManager.info(sessionLine(session.identifier, "adding items to transfer queue: [" +
                                                                                     syncItemListText(items) + "]"));
                // A failed add (added false) is completed with isUserCancelled set, just like a
                // cancellation.
                consumer->addSyncItems(
                    items, client, authToken,
                    [weak, session, client, authToken, done, queue = manager.mainQueue_](bool added) mutable {
                        queue->post([weak, session, client, authToken, done, added] {
                            auto self = weak.lock();
                            if (!self) return done();
                            (*self)->complete(session, client, authToken, !added, done);
                        });
                    });
            });
        });
}

// done is posted to the main queue once any answer comes back, so the operation always finishes.
void TransferSyncManager::complete(const SonavelConnect::SyncSession& session,
                                   const std::shared_ptr<BridgeClient>& client, const std::string& authToken,
                                   bool isUserCancelled, std::function<void()> done) {
    // The answer is not looked at: a failed completion is neither logged nor retried.
    client->send(SonavelConnect::ClientRequest::completeSyncSession(session.identifier, isUserCancelled, authToken),
                 [done, queue = mainQueue_](SonavelConnect::RequestOutcome) { queue->post(done); });
}

} // namespace Sonavel_Transfer
