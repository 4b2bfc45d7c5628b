#pragma once
// The per-device coordinator of the transfer side: mirrors the device's connection status,
// owns the three bounded queues (5 preparations, 3 existence checks, 3 uploads) and the
// token for the scope "transfer", moves each task from step to step, and begins a task
// group once all its live members are complete. Main queue only.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/OperationQueue.hpp"
#include "Foundation/PassthroughSubject.hpp"
#include "Foundation/Published.hpp"
#include "Foundation/URL.hpp"
#include "SonavelConnect/ConnectionStatus.hpp"
#include "SonavelConnect/TransferTask.hpp"

namespace SonavelConnect {

class AuthenticationManager;
class TransferDevice;
class TransferTaskGroup;

class TransferManager final : public TransferTaskDelegate, public std::enable_shared_from_this<TransferManager> {
public:
    static constexpr std::size_t processTaskQueueWidth = 5;
    static constexpr std::size_t scheduleTransferQueueWidth = 3;
    static constexpr std::size_t transferOperationQueueWidth = 3;

    // Follows the device's status from the next main-queue turn on. Sends nothing itself.
    static std::shared_ptr<TransferManager> make(std::shared_ptr<TransferDevice> device);
    ~TransferManager() override;
    TransferManager(const TransferManager&) = delete;
    TransferManager& operator=(const TransferManager&) = delete;

    const std::shared_ptr<TransferDevice>& device() const { return device_; }
    ConnectionStatus status() const { return status_.value(); }
    Foundation::AnyPublisher<ConnectionStatus, Foundation::Never> statusPublisher() const {
        return status_.publisher();
    }
    const std::vector<std::shared_ptr<TransferTask>>& tasks() const { return tasks_; }
    void setTasks(std::vector<std::shared_ptr<TransferTask>> tasks) { tasks_ = std::move(tasks); }
    // One signal per status change of any task.
    Foundation::AnyPublisher<Foundation::Void, Foundation::Never> taskStatusDidChange() const {
        return taskStatusDidChangeSubject_.publisher();
    }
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
    void retryTasks(const std::vector<std::shared_ptr<TransferTask>>& tasks);
    void reconnect();
    void disconnect();
    void processTasks();

    // TransferTaskDelegate
    void transferTaskDidChangeStatus(const std::shared_ptr<TransferTask>& task) override;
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
};

} // namespace SonavelConnect
