#pragma once
// The per-device coordinator of the transfer side: mirrors the device's connection status,
// owns the three bounded queues (5 preparations, 3 existence checks, 3 uploads) and the
// token for the scope "transfer", moves each task from step to step, and begins a task
// group once all its live members are complete. Main queue only.
//
// Its work follows the tasks whose state changed, never the whole list: a few thousand waiting
// tasks cost nothing at each step. Tasks are prepared lazily, in the order they were added: at
// most tasksInFlightLimit tasks are between the start of their preparation and their end at any
// moment (a failed or finished task makes room for the next), so the prepared requests waiting
// for the phone stay few however many tasks wait. Retried tasks take the same road: they wait
// for room ahead of the list, and a retried task becomes this manager's own (its delegate, in
// tasks()), since it reports its steps to the manager that set it going and to no other; the
// manager that had it takes it off its books, so that nothing it does later (its release above
// all) reaches the task's new run.
//
// A manager that a window lets go of (the phone chosen again, the window closed) is stopped:
// every task it has not finished ends as failed with transferStoppedError(), the running ones
// with their uploads cancelled and the waiting ones without having started, so that a retry, on
// the window's next manager, takes each of them. What it has finished stays as it is (a task
// sent is never sent again by a retry).

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/OperationQueue.hpp"
#include "Foundation/PassthroughSubject.hpp"
#include "Foundation/Published.hpp"
#include "Foundation/URL.hpp"
#include "SonavelConnect/ConnectionStatus.hpp"
#include "SonavelConnect/TransferTask.hpp"

namespace SonavelConnect {

// The error of a task that a stopped manager had not finished: "SonavelConnect.TransferStopped", 0.
Foundation::NSError transferStoppedError();

class AuthenticationManager;
class TransferDevice;
class TransferTaskGroup;

class TransferManager final : public TransferTaskDelegate, public std::enable_shared_from_this<TransferManager> {
public:
    static constexpr std::size_t processTaskQueueWidth = 5;
    static constexpr std::size_t scheduleTransferQueueWidth = 3;
    static constexpr std::size_t transferOperationQueueWidth = 3;
    // Tasks under way at once (preparing, prepared and waiting for the phone, checked, being
    // sent): enough to keep every queue busy, few enough that prepared requests do not pile up.
    static constexpr std::size_t tasksInFlightLimit =
        4 * (processTaskQueueWidth + scheduleTransferQueueWidth + transferOperationQueueWidth);

    // Follows the device's status from the next main-queue turn on. Sends nothing itself; a
    // device whose polling a stopped manager ended polls again (TransferDevice::resumePolling()).
    static std::shared_ptr<TransferManager> make(std::shared_ptr<TransferDevice> device);
    // Sets the device disconnected, then stops (stop()) with the uploads of its own tasks
    // cancelled; tasks another manager has taken over are not touched.
    ~TransferManager() override;
    TransferManager(const TransferManager&) = delete;
    TransferManager& operator=(const TransferManager&) = delete;

    const std::shared_ptr<TransferDevice>& device() const { return device_; }
    ConnectionStatus status() const { return status_.value(); }
    Foundation::AnyPublisher<ConnectionStatus, Foundation::Never> statusPublisher() const {
        return status_.publisher();
    }
    const std::vector<std::shared_ptr<TransferTask>>& tasks() const { return tasks_; }
    // Replaces the list; its pending tasks are prepared from the next processTasks() on.
    void setTasks(std::vector<std::shared_ptr<TransferTask>> tasks);
    // One signal per status change of any task.
    Foundation::AnyPublisher<Foundation::Void, Foundation::Never> taskStatusDidChange() const {
        return taskStatusDidChangeSubject_.publisher();
    }
    // The task, once per change of its status, title or subtitle: what a list of the tasks
    // follows instead of subscribing to each.
    Foundation::AnyPublisher<std::shared_ptr<TransferTask>, Foundation::Never> taskDidChange() const {
        return taskDidChangeSubject_.publisher();
    }
    // Tasks the manager has set going that have not finished: at most tasksInFlightLimit.
    std::size_t tasksInFlight() const { return inFlight_.size(); }
    bool hasUnfinishedTasks() const;
    std::vector<std::shared_ptr<TransferTaskGroup>> taskGroups() const;
    const std::shared_ptr<AuthenticationManager>& authManager() const { return authManager_; }
    const std::shared_ptr<Foundation::OperationQueue>& processTaskQueue() const { return processTaskQueue_; }
    const std::shared_ptr<Foundation::OperationQueue>& scheduleTransferQueue() const { return scheduleTransferQueue_; }
    const std::shared_ptr<Foundation::OperationQueue>& transferOperationQueue() const {
        return transferOperationQueue_;
    }

    // Whether the device takes files with this extension (lowercased, looked up as listed).
    bool isSupportedFile(const Foundation::URL& url) const;
    void addTasks(const std::vector<std::shared_ptr<TransferTask>>& tasks);
    // Puts the failed ones among `tasks` back on their road, ahead of the tasks not yet started,
    // as room frees. A task another manager (or none) drove becomes this manager's own, as if
    // added, so that its steps come back here; it is sent to this manager's device.
    void retryTasks(const std::vector<std::shared_ptr<TransferTask>>& tasks);
    void reconnect();
    void disconnect();
    void processTasks();
    // Ends every task of its own that has not finished as failed (transferStoppedError()), its
    // upload cancelled; tasks added later fail at once, and nothing is set going, retried or
    // reconnected any more. The operations waiting in its queues are cancelled (a preparation not
    // yet started never calls its provider), and its device stops polling the phone. Its
    // device's status and its own are left as they are.
    void stop();
    bool isStopped() const { return stopped_; }

    // TransferTaskDelegate
    void transferTaskDidChangeStatus(const std::shared_ptr<TransferTask>& task) override;
    void transferTaskDidChangeTexts(const std::shared_ptr<TransferTask>& task) override;
    void transferTaskDidFinish(const std::shared_ptr<TransferTask>& task,
                               const std::optional<Foundation::Error>& error) override;
    ConnectionStatus connectionStatus() const override { return status(); }
    std::shared_ptr<TransferDevice> transferDevice() const override { return device_; }
    std::shared_ptr<AuthenticationManager> authenticationManager() const override { return authManager_; }
    std::shared_ptr<Foundation::OperationQueue> scheduleQueue() const override { return scheduleTransferQueue_; }
    std::shared_ptr<Foundation::OperationQueue> transferQueue() const override { return transferOperationQueue_; }

private:
    explicit TransferManager(std::shared_ptr<TransferDevice> device);
    void updateStatus(ConnectionStatus status);
    void beginGroup(const std::shared_ptr<TransferTaskGroup>& group);
    static URLRequest baseRequest();
    // A task waiting for room ahead of the list. A retried one is scheduled whatever the
    // connection, and its steps are not logged (a retry writes no log line).
    struct WaitingForRoom {
        std::weak_ptr<TransferTask> task;
        bool retried = false;
    };
    // Starts tasks while there is room, taking those waiting ahead of the list first (retried,
    // or reset from outside), then the list from where it was left.
    void prepareWhileThereIsRoom();
    // The next task to look at, and whether it was retried; none when nothing is left.
    std::pair<std::shared_ptr<TransferTask>, bool> nextToLookAt();
    void prepareTask(const std::shared_ptr<TransferTask>& task, bool log = true);
    void scheduleTask(const std::shared_ptr<TransferTask>& task, bool log = true);
    void postPreparations();
    // Whether the task reports its steps to this manager.
    bool drives(const TransferTask& task) const;
    // Whether no other live manager drives the task (its delegate is this manager, gone, or none):
    // what a stop may end and whose upload it may cancel.
    bool isOwnTask(const TransferTask& task) const;
    // Makes the tasks its own; the managers that had them take them off their books.
    void adopt(const std::vector<std::shared_ptr<TransferTask>>& tasks);
    // Takes tasks that another manager adopted off the books, in one pass over them.
    void disown(const std::vector<std::shared_ptr<TransferTask>>& tasks);
    // Fails the task with transferStoppedError() and lets the followers of its changes know, also
    // when the task does not report to this manager (any more).
    void stopTask(const std::shared_ptr<TransferTask>& task);

    std::shared_ptr<TransferDevice> device_;
    Foundation::Published<ConnectionStatus> status_{ConnectionStatus::disconnected};
    std::vector<std::shared_ptr<TransferTask>> tasks_;
    Foundation::PassthroughSubject<Foundation::Void> taskStatusDidChangeSubject_;
    std::map<Foundation::UUID, std::shared_ptr<TransferTaskGroup>> taskGroups_;
    std::shared_ptr<AuthenticationManager> authManager_;
    Foundation::Cancellable deviceStatusObservation_;
    std::shared_ptr<Foundation::OperationQueue> processTaskQueue_;
    std::shared_ptr<Foundation::OperationQueue> scheduleTransferQueue_;
    std::shared_ptr<Foundation::OperationQueue> transferOperationQueue_;
    Foundation::PassthroughSubject<std::shared_ptr<TransferTask>> taskDidChangeSubject_;

    // tasks_[0, nextInList_) have been looked at for preparation.
    std::size_t nextInList_ = 0;
    // Tasks back on their road after the list had passed them: retried, or reset from outside.
    std::deque<WaitingForRoom> waitingForRoom_;
    bool preparationsPosted_ = false;
    // Tasks set going and not finished, with the order they were set going in: the order in
    // which those waiting for the phone are scheduled once it is connected.
    struct InFlight {
        std::uint64_t order = 0;
        std::shared_ptr<TransferTask> task;
    };
    std::unordered_map<const TransferTask*, InFlight> inFlight_;
    std::uint64_t nextOrder_ = 0;
    bool preparing_ = false;
    bool retrying_ = false;
    bool stopped_ = false;
};

} // namespace SonavelConnect
