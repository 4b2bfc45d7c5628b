#pragma once
// A playlist or collection sent as one container after its member songs: one multipart POST
// "/v0/transfer" with the group's title, subtitle and the container's JSON, and no file. The
// outcome is only logged.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Foundation/Error.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/UUID.hpp"
#include "SonavelConnect/TaskRequest.hpp"

namespace SonavelConnect {

class ClientTask;
class TransferDevice;
class TransferTask;

template <class T>
struct GroupDataProvider {
    std::string containerType; // "playlist_container", "collection_container"
    T container;
};

// A box that holds one object weakly.
template <class T>
class WeakBox {
public:
    explicit WeakBox(std::weak_ptr<T> object) : object_(std::move(object)) {}
    std::shared_ptr<T> unwrapped() const { return object_.lock(); }

private:
    std::weak_ptr<T> object_;
};

class TransferTaskGroup : public std::enable_shared_from_this<TransferTaskGroup> {
public:
    using Members = std::vector<std::shared_ptr<TransferTask>>;
    struct ProvidedGroup {
        std::string containerType;
        std::function<std::expected<Foundation::Data, Foundation::Error>()> encodeContainer;
    };
    using ProviderReply = std::function<void(std::expected<ProvidedGroup, Foundation::Error>)>;
    // Called off the main queue with the live members, the device and the token; replies once.
    using ErasedDataProvider =
        std::function<void(Members, std::shared_ptr<TransferDevice>, std::string, ProviderReply)>;
    using RequestReply = std::function<void(std::expected<TaskRequest, Foundation::Error>)>;
    using RequestBlock = std::function<void(Members, std::shared_ptr<TransferDevice>, std::string, RequestReply)>;

    template <class T>
    using AsyncDataProvider =
        std::function<void(Members, std::shared_ptr<TransferDevice>, std::string,
                           std::function<void(std::expected<GroupDataProvider<T>, Foundation::Error>)>)>;

    template <class T>
    static std::shared_ptr<TransferTaskGroup> make(std::string identifier, std::string title, std::string subtitle,
                                                   AsyncDataProvider<T> provider) {
        ErasedDataProvider erased = [provider = std::move(provider)](Members members,
                                                                     std::shared_ptr<TransferDevice> device,
                                                                     std::string token, ProviderReply reply) {
            provider(std::move(members), std::move(device), std::move(token),
                     [reply = std::move(reply)](std::expected<GroupDataProvider<T>, Foundation::Error> r) {
                         if (!r) {
                             reply(std::unexpected(std::move(r.error())));
                             return;
                         }
                         ProvidedGroup g;
                         g.containerType = r->containerType;
                         g.encodeContainer =
                             [container =
                                  std::move(r->container)]() -> std::expected<Foundation::Data, Foundation::Error> {
                             auto json = Foundation::JSONEncoder().encode(container);
                             if (!json) return std::unexpected(Foundation::Error(json.error()));
                             return std::move(*json);
                         };
                         reply(std::move(g));
                     });
        };
        return std::make_shared<TransferTaskGroup>(std::move(identifier), std::move(title), std::move(subtitle),
                                                   std::move(erased));
    }

    TransferTaskGroup(std::string identifier, std::string title, std::string subtitle, ErasedDataProvider provider);
    virtual ~TransferTaskGroup();
    TransferTaskGroup(const TransferTaskGroup&) = delete;
    TransferTaskGroup& operator=(const TransferTaskGroup&) = delete;

    const Foundation::UUID& uuid() const { return uuid_; }
    const std::string& persistentId() const { return persistentId_; }

    // Members in the order they joined, held weakly (main queue).
    const std::vector<WeakBox<TransferTask>>& subTasks() const { return subTasks_; }
    void appendSubTask(std::weak_ptr<TransferTask> task) { subTasks_.emplace_back(std::move(task)); }
    // The members that still exist, in order.
    Members liveMembers() const;

    // Main queue: takes the members, then prepares and uploads on worker threads; returns at once.
    virtual void beginTransfer(std::shared_ptr<TransferDevice> device, std::string token);
    // Cancels the last upload started, if any.
    virtual void cancel();
    std::shared_ptr<ClientTask> uploadTask() const;

    friend bool operator==(const TransferTaskGroup& a, const TransferTaskGroup& b) { return a.uuid_ == b.uuid_; }

private:
    const Foundation::UUID uuid_;
    const std::string persistentId_;
    RequestBlock requestBlock_;
    mutable std::mutex uploadMutex_;
    std::shared_ptr<ClientTask> uploadTask_;
    std::vector<WeakBox<TransferTask>> subTasks_;
};

} // namespace SonavelConnect
