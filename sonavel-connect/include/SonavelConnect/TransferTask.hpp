#pragma once
// One song or file to send to one phone, driven by its TransferManager step by step:
// prepare (the data provider, then the streamed multipart request), schedule (ask the phone
// through "/v0/exists" whether it has the song), transfer (upload "/v0/transfer") and finish.
// Each step runs as one AsyncOperation on a queue the manager passes in.
//
// All state lives on the main queue: steps are called there and their continuations come back
// there. The data provider runs off the main queue, inside the preparation's operation.
//
// A large drop makes thousands of tasks that wait in the list long before they run, so a task
// that nobody follows costs little more than its texts: the subscribers of its title, subtitle
// and status are kept only once someone subscribes, and what a run builds (the request) only
// once it runs.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/OperationQueue.hpp"
#include "Foundation/Publisher.hpp"
#include "Foundation/URL.hpp"
#include "Foundation/UUID.hpp"
#include "SonavelConnect/ConnectionStatus.hpp"
#include "SonavelConnect/TaskRequest.hpp"
#include "SonavelConnect/TransferError.hpp"
#include "SonavelConnect/URLRequest.hpp"
#include "SonavelConnectModels/Song_V0.hpp"

namespace SonavelConnect {

class AuthenticationManager;
class ClientTask;
class TransferDevice;
class TransferTask;
class TransferTaskGroup;

// What a song's data provider hands back: the file to upload and the record to send with it.
template <class T>
struct DataProvider {
    Foundation::URL assetURL;
    std::string containerType; // the multipart name of the record's JSON part
    T container;
    std::optional<std::string> title;    // replaces the task's title when present
    std::optional<std::string> subtitle; // replaces the subtitle, only together with a title
};

struct ResolvedIds {
    std::optional<std::string> songId; // the phone's identifier of a song it already holds
};

// The manager that drives a task; the task holds it weakly.
class TransferTaskDelegate {
public:
    virtual ~TransferTaskDelegate() = default;
    virtual void transferTaskDidChangeStatus(const std::shared_ptr<TransferTask>& task) = 0;
    virtual void transferTaskDidFinish(const std::shared_ptr<TransferTask>& task,
                                       const std::optional<Foundation::Error>& error) = 0;

    // After the task's title or subtitle changed (a data provider's texts replace the first ones).
    virtual void transferTaskDidChangeTexts(const std::shared_ptr<TransferTask>&) {}

    // Read by a task after a successful preparation, to schedule itself while connected.
    virtual ConnectionStatus connectionStatus() const = 0;
    virtual std::shared_ptr<TransferDevice> transferDevice() const = 0;
    virtual std::shared_ptr<AuthenticationManager> authenticationManager() const = 0;
    virtual std::shared_ptr<Foundation::OperationQueue> scheduleQueue() const = 0;
    virtual std::shared_ptr<Foundation::OperationQueue> transferQueue() const = 0;
};

// The error of a step asked of a task in the wrong state: "co.quillstream.sonavel-connect", -8844.
Foundation::NSError wrongStateError();

namespace detail {

// The subscribers of one published value of a task, made on its first subscriber. Main queue
// only, like the value itself: the task sends to them before it stores a new value (as a
// published property does) and hands a new subscriber the value it holds.
template <class T>
class TaskSubscribers {
public:
    using ValueHandler = typename Foundation::AnyPublisher<T, Foundation::Never>::ValueHandler;

    void send(const T& value) const {
        if (list_) list_->sendValue(value);
    }
    // Const: subscribing changes nothing a task shows.
    Foundation::Cancellable add(ValueHandler onValue, const T& current) const {
        if (!list_) list_ = std::make_shared<Foundation::detail::SubscriberList<T, Foundation::Never>>();
        return list_->add(std::move(onValue), {}, [&current](const ValueHandler& handler) {
            if (!handler) return;
            const T copy = current; // the handler may assign again
            handler(copy);
        });
    }
    std::size_t count() const { return list_ ? list_->count() : 0; }

private:
    mutable std::shared_ptr<Foundation::detail::SubscriberList<T, Foundation::Never>> list_;
};

} // namespace detail

class TransferTask : public std::enable_shared_from_this<TransferTask> {
public:
    enum class Status {
        pending,
        preparing,
        awaitingSchedule,
        scheduling,
        awaitingTransfer,
        transferring,
        success,
        failure,
        skipped
    };
    static std::string statusName(Status status);
    static bool isFinished(Status s) { return s == Status::success || s == Status::failure || s == Status::skipped; }
    static bool isComplete(Status s) { return s == Status::success || s == Status::skipped; }

    // A data provider's answer with its record already type-erased.
    struct ProvidedItem {
        Foundation::URL assetURL;
        std::string containerType;
        std::function<std::expected<Foundation::Data, Foundation::Error>()> encodeContainer;
        std::optional<SonavelConnectModels::Song_V0> song; // when the record is a song
        std::optional<std::string> title;
        std::optional<std::string> subtitle;
    };
    using ProviderReply = std::function<void(std::expected<ProvidedItem, Foundation::Error>)>;
    // Called off the main queue; calls its reply once, from any thread.
    using ErasedDataProvider = std::function<void(ProviderReply)>;

    using RequestResult = std::expected<TaskRequest, Foundation::Error>;
    using RequestReply = std::function<void(RequestResult)>;
    using StepCompletion = std::function<void(std::expected<void, Foundation::Error>)>;
    using CheckResult = std::expected<std::pair<bool, std::optional<std::string>>, TransferError>;

    // An asynchronous data provider: given a reply, it calls it once with the item.
    template <class T>
    using AsyncDataProvider =
        std::function<void(std::function<void(std::expected<DataProvider<T>, Foundation::Error>)>)>;

    template <class T>
    static std::shared_ptr<TransferTask> make(std::string identifier, std::string title, std::string subtitle,
                                              AsyncDataProvider<T> dataProvider) {
        return std::make_shared<TransferTask>(std::move(identifier), std::move(title), std::move(subtitle),
                                              eraseProvider<T>(std::move(dataProvider)));
    }
    // The same with a provider that answers at once (it still runs off the main queue).
    template <class T>
    static std::shared_ptr<TransferTask>
    makeWithSyncProvider(std::string identifier, std::string title, std::string subtitle,
                         std::function<std::expected<DataProvider<T>, Foundation::Error>()> dataProvider) {
        AsyncDataProvider<T> async;
        if (dataProvider) async = [dataProvider = std::move(dataProvider)](auto reply) { reply(dataProvider()); };
        return make<T>(std::move(identifier), std::move(title), std::move(subtitle), std::move(async));
    }

    TransferTask(std::string identifier, std::string title, std::string subtitle, ErasedDataProvider dataProvider);
    virtual ~TransferTask();
    TransferTask(const TransferTask&) = delete;
    TransferTask& operator=(const TransferTask&) = delete;

    const Foundation::UUID& uuid() const { return uuid_; }
    const std::string& persistentId() const { return persistentId_; }
    virtual ResolvedIds resolvedIds() const { return resolvedIds_; }

    // The published title, subtitle and status: each publisher hands a subscriber the current
    // value at once, then every assignment (before it is stored). Subscribe on the main queue.
    virtual std::string title() const { return title_; }
    Foundation::AnyPublisher<std::string, Foundation::Never> titlePublisher() const;
    virtual std::string subtitle() const { return subtitle_; }
    Foundation::AnyPublisher<std::string, Foundation::Never> subtitlePublisher() const;
    // Any thread.
    virtual Status status() const { return status_.load(std::memory_order_acquire); }
    // Stores the status (the publisher emits first), then tells the delegate.
    virtual void setStatus(Status status);
    Foundation::AnyPublisher<Status, Foundation::Never> statusPublisher() const;
    // Subscriptions alive to the title, subtitle and status together.
    std::size_t subscriberCount() const;
    virtual std::optional<Foundation::Error> error() const { return error_; }
    // The prepared upload, once a preparation has built one (kept for retries).
    const TaskRequest* request() const { return request_.get(); }
    const std::shared_ptr<ClientTask>& uploadTask() const { return uploadTask_; }

    // Any thread.
    std::shared_ptr<TransferTaskGroup> taskGroup() const { return taskGroup_.load(std::memory_order_acquire); }
    // Joins the group (appends a weak entry to its members; nothing is removed from a previous one).
    virtual void setTaskGroup(std::shared_ptr<TransferTaskGroup> group);

    std::weak_ptr<TransferTaskDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<TransferTaskDelegate> delegate) { delegate_ = std::move(delegate); }

    // ---- Steps (main queue) ----
    virtual void cancel();
    virtual bool resetForRetry();
    // Ends the task's run now, as a failure with `error`, when it has not finished: its upload is
    // cancelled, and what of the run is still under way (a preparation, a check, an upload) is
    // dropped when it ends, so that the task stays failed until a retry starts a new run. The
    // delegate hears of the finish as of any other.
    void abandon(Foundation::Error error);
    virtual void prepare(URLRequest baseRequest, std::shared_ptr<Foundation::OperationQueue> queue,
                         StepCompletion completion = {});
    virtual void schedule(std::shared_ptr<TransferDevice> device, std::shared_ptr<AuthenticationManager> authManager,
                          std::shared_ptr<Foundation::OperationQueue> scheduleQueue,
                          std::shared_ptr<Foundation::OperationQueue> transferQueue, StepCompletion completion = {},
                          std::function<void()> transferCompletion = {});
    // Whether the phone holds the song, and its identifier there; the reply comes on the main queue.
    virtual void checkExisting(std::shared_ptr<TransferDevice> device,
                               std::shared_ptr<AuthenticationManager> authManager,
                               std::function<void(CheckResult)> reply);
    // Uploads; the outcome is recorded by finish(); `done` runs after it, on the main queue.
    virtual void transfer(std::shared_ptr<TransferDevice> device, TaskRequest request,
                          std::shared_ptr<AuthenticationManager> authManager, std::function<void()> done);
    virtual void finish(Status status, std::optional<Foundation::Error> error);

    // "(<persistentId> status=<status> container=<group id or (null)>)". Any thread: the status
    // and the group are read as they are stored, so no caller ever waits for the main queue.
    std::string description() const;

    // Builds the upload of `provider` (off the main queue); the reply comes from a worker thread.
    static void encodeRequest(URLRequest baseRequest, ProvidedItem provider, std::string title, std::string subtitle,
                              RequestReply reply);

    friend bool operator==(const TransferTask& a, const TransferTask& b) { return a.uuid_ == b.uuid_; }

    // A provider's answer with its record type-erased.
    template <class T>
    static std::expected<ProvidedItem, Foundation::Error>
    provided(std::expected<DataProvider<T>, Foundation::Error> r) {
        if (!r) return std::unexpected(std::move(r.error()));
        ProvidedItem item;
        item.assetURL = std::move(r->assetURL);
        item.containerType = std::move(r->containerType);
        item.title = std::move(r->title);
        item.subtitle = std::move(r->subtitle);
        if constexpr (std::is_same_v<T, SonavelConnectModels::Song_V0>) item.song = r->container;
        item.encodeContainer = [container =
                                    std::move(r->container)]() -> std::expected<Foundation::Data, Foundation::Error> {
            auto json = Foundation::JSONEncoder().encode(container);
            if (!json) return std::unexpected(Foundation::Error(json.error()));
            return std::move(*json);
        };
        return item;
    }

    template <class T>
    static ErasedDataProvider eraseProvider(AsyncDataProvider<T> provider) {
        if (!provider) return {};
        return [provider = std::move(provider)](ProviderReply reply) {
            provider([reply = std::move(reply)](std::expected<DataProvider<T>, Foundation::Error> r) {
                reply(provided<T>(std::move(r)));
            });
        };
    }

private:
    std::string describe(Status status, const std::shared_ptr<TransferTaskGroup>& group) const;
    // The preparation's work, off the main queue: the provider, then the request's encoding.
    static void buildRequest(const ErasedDataProvider& provider, std::weak_ptr<TransferTask> task,
                             URLRequest baseRequest, RequestReply reply);
    void setTitle(std::string title);
    void setSubtitle(std::string subtitle);
    template <class T>
    Foundation::AnyPublisher<T, Foundation::Never> publisherOf(detail::TaskSubscribers<T> TransferTask::*subscribers,
                                                               T (TransferTask::*current)() const) const;
    void prepared(std::uint64_t run, RequestResult result, StepCompletion completion);
    void scheduled(std::uint64_t run, CheckResult result, std::shared_ptr<TransferDevice> device,
                   std::shared_ptr<AuthenticationManager> authManager,
                   std::shared_ptr<Foundation::OperationQueue> transferQueue, StepCompletion completion,
                   std::function<void()> transferCompletion);

    const Foundation::UUID uuid_;
    const std::string persistentId_;
    ResolvedIds resolvedIds_;
    std::string title_;
    std::string subtitle_;
    std::atomic<Status> status_{Status::pending};
    detail::TaskSubscribers<std::string> titleSubscribers_;
    detail::TaskSubscribers<std::string> subtitleSubscribers_;
    detail::TaskSubscribers<Status> statusSubscribers_;
    std::optional<Foundation::Error> error_;
    // The preparation's provider, kept until a request is built (a retry reuses the request).
    // Shared with the worker that runs it, which may still be inside it when its answer reaches
    // the main queue, or when the run it served has been abandoned and a new one prepares.
    std::shared_ptr<const ErasedDataProvider> dataProvider_;
    // Counts the runs: a step's continuation that finds another run than its own was abandoned
    // meanwhile and is dropped.
    std::uint64_t run_ = 0;
    std::unique_ptr<TaskRequest> request_;
    std::shared_ptr<ClientTask> uploadTask_;
    std::atomic<std::shared_ptr<TransferTaskGroup>> taskGroup_;
    std::weak_ptr<TransferTaskDelegate> delegate_;
};

} // namespace SonavelConnect

template <>
struct std::hash<SonavelConnect::TransferTask> {
    std::size_t operator()(const SonavelConnect::TransferTask& task) const noexcept {
        return std::hash<std::string>()(task.uuid().uuidString());
    }
};
