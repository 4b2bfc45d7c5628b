#include "SonavelConnect/TransferTaskGroup.hpp"

#include "Foundation/MainQueue.hpp"
#include "Foundation/ThreadPool.hpp"
#include "SonavelConnect/ClientTask.hpp"
#include "SonavelConnect/Multipart.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "SonavelLogging/LogManager.hpp"
#include "SonavelConnectLog.hpp"

namespace SonavelConnect {

TransferTaskGroup::TransferTaskGroup(std::string identifier, std::string title, std::string subtitle,
                                     ErasedDataProvider provider)
    : persistentId_(std::move(identifier)) {
    requestBlock_ = [provider = std::move(provider), title = std::move(title),
                     subtitle = std::move(subtitle)](Members members, std::shared_ptr<TransferDevice> device,
                                                     std::string token, RequestReply reply) {
        provider(std::move(members), std::move(device), std::move(token),
                 [title, subtitle, reply = std::move(reply)](std::expected<ProvidedGroup, Foundation::Error> provided) {
                     if (!provided) {
                         reply(std::unexpected(std::move(provided.error())));
                         return;
                     }
                     auto json = provided->encodeContainer
                                     ? provided->encodeContainer()
                                     : std::expected<Foundation::Data, Foundation::Error>(Foundation::Data());
                     if (!json) {
                         reply(std::unexpected(std::move(json.error())));
                         return;
                     }
                     const std::string boundary = Foundation::UUID().uuidString();
                     URLRequest request(*Foundation::URL::fromString("/v0/transfer"), 60);
                     request.httpMethod = "POST";
                     request.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
                     auto stream =
                         multipartBodyStream(title, subtitle, std::nullopt, provided->containerType, *json, boundary);
                     if (!stream) {
                         reply(std::unexpected(std::move(stream.error())));
                         return;
                     }
                     PayloadSize size{static_cast<std::int64_t>(json->size()), 0};
                     reply(TaskRequest{std::move(request), std::move(*stream), size, std::nullopt});
                 });
    };
}

TransferTaskGroup::~TransferTaskGroup() = default;

TransferTaskGroup::Members TransferTaskGroup::liveMembers() const {
    Members members;
    for (const auto& box : subTasks_) {
        if (auto task = box.unwrapped()) members.push_back(std::move(task));
    }
    return members;
}

std::shared_ptr<ClientTask> TransferTaskGroup::uploadTask() const {
    std::lock_guard lock(uploadMutex_);
    return uploadTask_;
}

void TransferTaskGroup::cancel() {
    if (auto task = uploadTask()) task->cancel();
}

void TransferTaskGroup::beginTransfer(std::shared_ptr<TransferDevice> device, std::string token) {
    // The member list changes on the main queue: the preparation gets a snapshot taken here.
    auto members = liveMembers();
    auto self = shared_from_this();
    auto main = Foundation::MainQueue::current();
    Foundation::ThreadPool::shared().post(
        [self, main, members = std::move(members), device = std::move(device), token = std::move(token)]() mutable {
            const auto id = self->persistentId_;
            Log::transferTaskGroup.info([&] { return "task group " + id + ": begin transfer"; });
            self->requestBlock_(
                std::move(members), device, token,
                [self, main, device, token, id](std::expected<TaskRequest, Foundation::Error> request) {
                    if (!request) {
                        const auto error = request.error();
                        Log::transferTaskGroup.info(
                            [&] { return "task group " + id + ": prepare request error: " + Log::errorText(error); });
                        if (auto logger = SonavelLogging::LogManager::shared())
                            logger->log(error, {"transfer-taskgroup", "prepare"});
                        return;
                    }
                    auto upload = device->transfer(*request, token, [id](TransferDevice::TransferResult result) {
                        if (result) {
                            Log::transferTaskGroup.info([&] { return "task group " + id + ": completed transfer"; });
                            return;
                        }
                        const auto error = result.error();
                        Log::transferTaskGroup.info(
                            [&] { return "task group " + id + ": perform request error: " + Log::errorText(error); });
                        if (auto logger = SonavelLogging::LogManager::shared())
                            logger->log(error, {"transfer-taskgroup", "perform"});
                    });
                    main->post([self, upload = std::move(upload)] {
                        std::lock_guard lock(self->uploadMutex_);
                        self->uploadTask_ = upload;
                    });
                });
        });
}

} // namespace SonavelConnect
