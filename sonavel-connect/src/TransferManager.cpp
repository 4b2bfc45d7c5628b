#include "SonavelConnect/TransferManager.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <utility>

#include "Foundation/MainQueue.hpp"
#include "Foundation/Text.hpp"
#include "SonavelConnect/AuthenticationManager.hpp"
#include "SonavelConnect/ClientTask.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferTaskGroup.hpp"
#include "SonavelConnectLog.hpp"

namespace SonavelConnect {

Foundation::NSError transferStoppedError() {
    return Foundation::NSError("SonavelConnect.TransferStopped", 0,
                               "This transfer was stopped before it finished. Retry it to send it.");
}

std::shared_ptr<TransferManager> TransferManager::make(std::shared_ptr<TransferDevice> device) {
    std::shared_ptr<TransferManager> manager(new TransferManager(std::move(device)));
    // A device a stopped manager had (chosen again in a new window) follows its phone again.
    manager->device_->resumePolling(manager.get());
    // The current status arrives during subscription; each value is acted on a turn later.
    std::weak_ptr<TransferManager> weak = manager;
    manager->deviceStatusObservation_ =
        manager->device_->statusPublisher().subscribe([weak](const ConnectionStatus& s) {
            auto strong = weak.lock();
            if (!strong) return;
            Foundation::MainQueue::current()->post([strong, s] { strong->updateStatus(s); });
        });
    return manager;
}

TransferManager::TransferManager(std::shared_ptr<TransferDevice> device)
    : device_(std::move(device)),
      authManager_(AuthenticationManager::make(device_, {SonavelConnectModels::TokenScope::transfer})),
      processTaskQueue_(std::make_shared<Foundation::OperationQueue>(processTaskQueueWidth)),
      scheduleTransferQueue_(std::make_shared<Foundation::OperationQueue>(scheduleTransferQueueWidth)),
      transferOperationQueue_(std::make_shared<Foundation::OperationQueue>(transferOperationQueueWidth)) {}

TransferManager::~TransferManager() {
    if (device_->status() != ConnectionStatus::disconnected) device_->setStatus(ConnectionStatus::disconnected);
    // Cancels the uploads of its own tasks (TransferTask::abandon()), and only those: a task
    // another manager took over runs an upload of that manager's.
    stop();
    deviceStatusObservation_.cancel();
}

void TransferManager::stop() {
    stopped_ = true;
    waitingForRoom_.clear();
    inFlight_.clear();
    // A copy: a follower may add tasks, which fail at once (addTasks).
    const auto tasks = tasks_;
    for (const auto& task : tasks) {
        if (isOwnTask(*task) && !TransferTask::isFinished(task->status())) stopTask(task);
    }
    // What its queues hold belongs to runs that have just ended (a task another manager took
    // over runs on that manager's queues): none of it starts, so no provider reads a file and no
    // phone is asked for a row that has failed. What is running ends by itself.
    processTaskQueue_->cancelAllOperations();
    scheduleTransferQueue_->cancelAllOperations();
    transferOperationQueue_->cancelAllOperations();
    // Nothing follows the phone for this manager any more (a newer manager's poll goes on).
    device_->stopPolling(this);
}

void TransferManager::stopTask(const std::shared_ptr<TransferTask>& task) {
    // A task reports its finish to a live delegate only; the followers of this manager hear of it
    // all the same.
    const bool reports = drives(*task) && !weak_from_this().expired();
    task->abandon(Foundation::Error(transferStoppedError()));
    if (!reports) {
        taskStatusDidChangeSubject_.send();
        taskDidChangeSubject_.send(task);
    }
}

void TransferManager::updateStatus(ConnectionStatus s) {
    Log::transferManager.info([&] { return "updated connection status: " + toString(s); });
    status_ = s;
    if (stopped_) return;
    if (s == ConnectionStatus::connected) {
        authManager_->fetchAuthToken([](AuthenticationManager::TokenResult) {});
        processTasks();
    } else if (s == ConnectionStatus::disconnected) {
        authManager_->refreshToken();
    }
}

bool TransferManager::hasUnfinishedTasks() const {
    return std::any_of(tasks_.begin(), tasks_.end(),
                       [](const auto& t) { return !TransferTask::isFinished(t->status()); });
}

std::vector<std::shared_ptr<TransferTaskGroup>> TransferManager::taskGroups() const {
    std::vector<std::shared_ptr<TransferTaskGroup>> groups;
    for (const auto& [id, group] : taskGroups_) groups.push_back(group);
    return groups;
}

bool TransferManager::isSupportedFile(const Foundation::URL& url) const {
    const auto ext = Foundation::asciiLowercased(url.pathExtension());
    return device_->supportedFileExtensions().contains(ext);
}

URLRequest TransferManager::baseRequest() { return URLRequest(*Foundation::URL::fromString("/v0/transfer"), 60); }

void TransferManager::setTasks(std::vector<std::shared_ptr<TransferTask>> tasks) {
    tasks_ = std::move(tasks);
    nextInList_ = 0;
}

void TransferManager::addTasks(const std::vector<std::shared_ptr<TransferTask>>& tasks) {
    std::weak_ptr<TransferTaskDelegate> self = std::static_pointer_cast<TransferTaskDelegate>(shared_from_this());
    for (const auto& task : tasks) {
        Log::transferManager.info([&] { return "adding task: " + task->description(); });
        if (auto group = task->taskGroup()) taskGroups_.emplace(group->uuid(), group);
        task->setDelegate(self);
    }
    tasks_.insert(tasks_.end(), tasks.begin(), tasks.end());
    if (stopped_) {
        // Too late for this manager (a drop made before the phone was chosen again): each fails,
        // so that a retry on the window's next manager takes it.
        for (const auto& task : tasks) {
            if (task && !TransferTask::isFinished(task->status())) stopTask(task);
        }
        return;
    }
    processTasks();
}

bool TransferManager::drives(const TransferTask& task) const {
    // Compared by owner, so that it holds also while this manager is being destroyed.
    const auto delegate = task.delegate();
    const std::weak_ptr<const TransferManager> self = weak_from_this();
    return !delegate.owner_before(self) && !self.owner_before(delegate);
}

bool TransferManager::isOwnTask(const TransferTask& task) const {
    const auto delegate = task.delegate().lock();
    return !delegate || delegate.get() == static_cast<const TransferTaskDelegate*>(this);
}

void TransferManager::adopt(const std::vector<std::shared_ptr<TransferTask>>& tasks) {
    // Gathered by the manager that had them: each takes its share off its books in one pass.
    std::vector<std::pair<std::shared_ptr<TransferManager>, std::vector<std::shared_ptr<TransferTask>>>> previous;
    const auto self = std::static_pointer_cast<TransferTaskDelegate>(shared_from_this());
    for (const auto& task : tasks) {
        if (drives(*task)) continue;
        if (auto had = std::dynamic_pointer_cast<TransferManager>(task->delegate().lock())) {
            auto theirs = std::ranges::find(previous, had, [](const auto& entry) { return entry.first; });
            if (theirs == previous.end())
                theirs = previous.emplace(previous.end(), std::move(had), std::vector<std::shared_ptr<TransferTask>>{});
            theirs->second.push_back(task);
        }
        if (auto group = task->taskGroup()) taskGroups_.emplace(group->uuid(), group);
        task->setDelegate(self);
        tasks_.push_back(task);
    }
    for (const auto& [manager, theirs] : previous) manager->disown(theirs);
}

void TransferManager::disown(const std::vector<std::shared_ptr<TransferTask>>& tasks) {
    std::unordered_set<const TransferTask*> gone;
    for (const auto& task : tasks) gone.insert(task.get());
    const auto looked = nextInList_;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        if (gone.contains(tasks_[i].get())) {
            if (i < looked) --nextInList_;
            continue;
        }
        if (kept != i) tasks_[kept] = std::move(tasks_[i]);
        ++kept;
    }
    tasks_.resize(kept);
    for (const auto* task : gone) inFlight_.erase(task);
    // Their entries waiting for room are passed over (nextToLookAt()); its count is smaller.
    taskStatusDidChangeSubject_.send();
}

std::pair<std::shared_ptr<TransferTask>, bool> TransferManager::nextToLookAt() {
    while (!waitingForRoom_.empty()) {
        auto next = std::move(waitingForRoom_.front());
        waitingForRoom_.pop_front();
        auto task = next.task.lock();
        if (task && drives(*task)) return {std::move(task), next.retried};
    }
    if (nextInList_ < tasks_.size()) return {tasks_[nextInList_++], false};
    return {nullptr, false};
}

void TransferManager::prepareWhileThereIsRoom() {
    if (preparing_ || stopped_) return;
    preparing_ = true;
    while (inFlight_.size() < tasksInFlightLimit) {
        const auto [task, retried] = nextToLookAt();
        if (!task) break;
        if (inFlight_.contains(task.get())) continue;
        const auto s = task->status();
        if (s == TransferTask::Status::pending) {
            prepareTask(task, !retried);
        } else if (s == TransferTask::Status::awaitingSchedule) {
            // Prepared before it was added, or retried with its request: it waits for the phone
            // with the others, unless it was retried, which asks the phone at once.
            inFlight_.emplace(task.get(), InFlight{nextOrder_++, task});
            if (retried || status() == ConnectionStatus::connected) scheduleTask(task, !retried);
        }
    }
    preparing_ = false;
}

void TransferManager::prepareTask(const std::shared_ptr<TransferTask>& task, bool log) {
    if (log) Log::transferManager.info([&] { return "preparing request: " + task->description(); });
    task->prepare(baseRequest(), processTaskQueue_);
    if (task->status() == TransferTask::Status::preparing) inFlight_.emplace(task.get(), InFlight{nextOrder_++, task});
}

void TransferManager::scheduleTask(const std::shared_ptr<TransferTask>& task, bool log) {
    if (log) Log::transferManager.info([&] { return "scheduling transfer: " + task->description(); });
    task->schedule(device_, authManager_, scheduleTransferQueue_, transferOperationQueue_);
    // A task that cannot be scheduled (it has no request) holds no room.
    if (task->status() == TransferTask::Status::awaitingSchedule) inFlight_.erase(task.get());
}

void TransferManager::processTasks() {
    if (stopped_) return;
    prepareWhileThereIsRoom();
    if (status() != ConnectionStatus::connected) return;
    // Those prepared while the phone was away, in the order they were set going.
    std::vector<const InFlight*> waiting;
    for (const auto& [key, entry] : inFlight_) {
        if (entry.task->status() == TransferTask::Status::awaitingSchedule) waiting.push_back(&entry);
    }
    std::ranges::sort(waiting, {}, &InFlight::order);
    std::vector<std::shared_ptr<TransferTask>> tasks;
    tasks.reserve(waiting.size());
    for (const auto* entry : waiting) tasks.push_back(entry->task);
    for (const auto& task : tasks) scheduleTask(task);
}

void TransferManager::retryTasks(const std::vector<std::shared_ptr<TransferTask>>& tasks) {
    if (stopped_) return;
    retrying_ = true;
    std::vector<std::shared_ptr<TransferTask>> failed;
    for (const auto& task : tasks) {
        if (task && task->status() == TransferTask::Status::failure) failed.push_back(task);
    }
    // A task's steps report to its delegate: only as this manager's own task does it hand its
    // room back when it ends (a row kept from a replaced manager would hold it for good).
    adopt(failed);
    for (const auto& task : failed) {
        if (!task->resetForRetry()) continue;
        waitingForRoom_.push_back({task, true});
    }
    retrying_ = false;
    // As many as there is room for start now; the others as room frees.
    prepareWhileThereIsRoom();
}

void TransferManager::postPreparations() {
    if (std::exchange(preparationsPosted_, true)) return;
    std::weak_ptr<TransferManager> weak = shared_from_this();
    Foundation::MainQueue::current()->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->preparationsPosted_ = false;
        self->prepareWhileThereIsRoom();
    });
}

void TransferManager::disconnect() {
    if (device_->status() != ConnectionStatus::disconnected) device_->setStatus(ConnectionStatus::disconnected);
}

void TransferManager::reconnect() {
    if (stopped_) return;
    if (status() == ConnectionStatus::disconnected && device_->status() == ConnectionStatus::disconnected)
        device_->connect();
}

void TransferManager::transferTaskDidChangeStatus(const std::shared_ptr<TransferTask>& task) {
    const auto s = task->status();
    if (TransferTask::isFinished(s) || s == TransferTask::Status::pending) inFlight_.erase(task.get());
    const bool waitsAgain = s == TransferTask::Status::pending ||
                            (s == TransferTask::Status::awaitingSchedule && !inFlight_.contains(task.get()));
    if (waitsAgain && !retrying_ && !stopped_) {
        // Reset from outside: set going again once there is room, on a later turn (not inside
        // the reset).
        waitingForRoom_.push_back({task, false});
        postPreparations();
    }
    taskStatusDidChangeSubject_.send();
    taskDidChangeSubject_.send(task);
}

void TransferManager::transferTaskDidChangeTexts(const std::shared_ptr<TransferTask>& task) {
    taskDidChangeSubject_.send(task);
}

void TransferManager::transferTaskDidFinish(const std::shared_ptr<TransferTask>& task,
                                            const std::optional<Foundation::Error>& error) {
    Log::transferManager.info(
        [&] { return "finished transfer: " + task->description() + ", error: " + Log::errorText(error); });
    // Stopped: its tasks end without asking anything more of the phone.
    if (stopped_) return;
    if (error) {
        if (const auto* transferError = error->as<TransferError>();
            transferError && transferError->kind() == TransferError::Kind::sessionUnavailable) {
            authManager_->refreshToken();
        }
        device_->connect();
    }
    // The room it held goes to the next task.
    prepareWhileThereIsRoom();
    auto group = task->taskGroup();
    if (!group) return;
    const auto members = group->liveMembers();
    const bool waiting = std::any_of(members.begin(), members.end(),
                                     [](const auto& m) { return !TransferTask::isComplete(m->status()); });
    Log::transferManager.info([&] {
        return "transfer task " + task->persistentId() + ": task group " + group->persistentId() +
               ": waiting: " + (waiting ? "true" : "false");
    });
    if (!waiting) beginGroup(group);
}

void TransferManager::beginGroup(const std::shared_ptr<TransferTaskGroup>& group) {
    auto self = shared_from_this();
    authManager_->fetchAuthToken([self, group](AuthenticationManager::TokenResult token) {
        if (token) {
            group->beginTransfer(self->device_, *token);
            return;
        }
        Log::transferManager.info([&] {
            return "task group " + group->persistentId() +
                   ": begin transfer error: " + Log::errorText(Foundation::Error(token.error()));
        });
    });
}

} // namespace SonavelConnect
