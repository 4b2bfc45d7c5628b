// GCC 12 at -O3 reports moved-from std::expected payloads as maybe uninitialized (a false
// positive in its inlined shared_ptr and map copies).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "SonavelConnect/TransferTask.hpp"

#include <cassert>
#include <cstdlib>
#include <iostream>
#include <sys/stat.h>

#include "Foundation/MainQueue.hpp"
#include "Foundation/SerialQueue.hpp"
#include "SonavelConnect/AsyncOperation.hpp"
#include "SonavelConnect/AuthenticationManager.hpp"
#include "SonavelConnect/ClientTask.hpp"
#include "SonavelConnect/Multipart.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferRequests.hpp"
#include "SonavelConnect/TransferTaskGroup.hpp"

namespace SonavelConnect {

namespace M = SonavelConnectModels;

namespace {

// Record encoding is serialised process-wide on one queue.
Foundation::SerialQueue& jsonCodingQueue() {
    static auto* queue = new Foundation::SerialQueue("co.quillstream.sonavel-connect.json-coding");
    return *queue;
}

} // namespace

Foundation::NSError wrongStateError() { return Foundation::NSError("co.quillstream.sonavel-connect", -8844); }

std::string TransferTask::statusName(Status status) {
    switch (status) {
    case Status::pending: return "pending";
    case Status::preparing: return "preparing";
    case Status::awaitingSchedule: return "awaitingSchedule";
    case Status::scheduling: return "scheduling";
    case Status::awaitingTransfer: return "awaitingTransfer";
    case Status::transferring: return "transferring";
    case Status::success: return "success";
    case Status::failure: return "failure";
    case Status::skipped: return "skipped";
    }
    return "pending";
}

TransferTask::TransferTask(std::string identifier, std::string title, std::string subtitle,
                           ErasedDataProvider dataProvider)
    : persistentId_(std::move(identifier)), title_(std::move(title)), subtitle_(std::move(subtitle)),
      dataProvider_(dataProvider ? std::make_shared<const ErasedDataProvider>(std::move(dataProvider)) : nullptr) {}

void TransferTask::buildRequest(const ErasedDataProvider& provider, std::weak_ptr<TransferTask> weak,
                                URLRequest baseRequest, RequestReply reply) {
    // Runs inside an operation: the provider may be slow and must never hold up the main queue.
    assert(!Foundation::MainQueue::isOnMainThread());
    auto main = Foundation::MainQueue::current();
    provider([weak, main, baseRequest = std::move(baseRequest),
              reply = std::move(reply)](std::expected<ProvidedItem, Foundation::Error> provided) mutable {
        if (!provided) {
            reply(std::unexpected(std::move(provided.error())));
            return;
        }
        main->post([weak, baseRequest = std::move(baseRequest), reply = std::move(reply),
                    item = std::move(*provided)]() mutable {
            std::string title, subtitle;
            if (auto task = weak.lock()) {
                if (item.title) {
                    task->setTitle(*item.title);
                    if (item.subtitle) task->setSubtitle(*item.subtitle);
                }
                title = task->title();
                subtitle = task->subtitle();
            }
            encodeRequest(std::move(baseRequest), std::move(item), std::move(title), std::move(subtitle),
                          std::move(reply));
        });
    });
}

TransferTask::~TransferTask() = default;

void TransferTask::encodeRequest(URLRequest baseRequest, ProvidedItem provider, std::string title, std::string subtitle,
                                 RequestReply reply) {
    jsonCodingQueue().async([baseRequest = std::move(baseRequest), provider = std::move(provider),
                             title = std::move(title), subtitle = std::move(subtitle),
                             reply = std::move(reply)]() mutable {
        auto json = provider.encodeContainer ? provider.encodeContainer()
                                             : std::expected<Foundation::Data, Foundation::Error>(Foundation::Data());
        if (!json) {
            reply(std::unexpected(std::move(json.error())));
            return;
        }
        const std::string boundary = Foundation::UUID().uuidString();
        URLRequest request = std::move(baseRequest);
        request.httpMethod = "POST";
        request.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
        const std::string titleText = provider.title.value_or(title);
        const std::string subtitleText = provider.subtitle.value_or(subtitle);
        auto stream =
            multipartBodyStream(titleText, subtitleText, provider.assetURL, provider.containerType, *json, boundary);
        if (!stream) {
            reply(std::unexpected(std::move(stream.error())));
            return;
        }
        std::optional<M::SongContent> content;
        if (provider.song && provider.song->title) {
            const auto& s = *provider.song;
            content = M::SongContent{s.identifier, s.trackNumber, s.discNumber, s.albumArtist,
                                     s.albumTitle, s.artist,      *s.title};
        }
        PayloadSize size;
        size.container = static_cast<std::int64_t>(json->size());
        struct stat st {};
        size.data = ::stat(provider.assetURL.path().c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
        reply(TaskRequest{std::move(request), std::move(*stream), size, std::move(content)});
    });
}

template <class T>
Foundation::AnyPublisher<T, Foundation::Never>
TransferTask::publisherOf(detail::TaskSubscribers<T> TransferTask::*subscribers,
                          T (TransferTask::*current)() const) const {
    using Publisher = Foundation::AnyPublisher<T, Foundation::Never>;
    std::weak_ptr<const TransferTask> weak = weak_from_this();
    return Publisher(
        [weak, subscribers, current](typename Publisher::ValueHandler onValue, typename Publisher::CompletionHandler) {
            // Once the task is gone its values are gone too: nothing is published.
            auto task = weak.lock();
            if (!task) return Foundation::Cancellable{};
            return (task.get()->*subscribers).add(std::move(onValue), ((*task).*current)());
        });
}

Foundation::AnyPublisher<std::string, Foundation::Never> TransferTask::titlePublisher() const {
    return publisherOf<std::string>(&TransferTask::titleSubscribers_, &TransferTask::title);
}

Foundation::AnyPublisher<std::string, Foundation::Never> TransferTask::subtitlePublisher() const {
    return publisherOf<std::string>(&TransferTask::subtitleSubscribers_, &TransferTask::subtitle);
}

Foundation::AnyPublisher<TransferTask::Status, Foundation::Never> TransferTask::statusPublisher() const {
    return publisherOf<Status>(&TransferTask::statusSubscribers_, &TransferTask::status);
}

std::size_t TransferTask::subscriberCount() const {
    return titleSubscribers_.count() + subtitleSubscribers_.count() + statusSubscribers_.count();
}

void TransferTask::setTitle(std::string title) {
    titleSubscribers_.send(title);
    title_ = std::move(title);
    if (auto delegate = delegate_.lock()) delegate->transferTaskDidChangeTexts(shared_from_this());
}

void TransferTask::setSubtitle(std::string subtitle) {
    subtitleSubscribers_.send(subtitle);
    subtitle_ = std::move(subtitle);
    if (auto delegate = delegate_.lock()) delegate->transferTaskDidChangeTexts(shared_from_this());
}

void TransferTask::setStatus(Status status) {
    statusSubscribers_.send(status);
    status_.store(status, std::memory_order_release);
    if (auto delegate = delegate_.lock()) delegate->transferTaskDidChangeStatus(shared_from_this());
}

void TransferTask::setTaskGroup(std::shared_ptr<TransferTaskGroup> group) {
    taskGroup_.store(group, std::memory_order_release);
    if (group) group->appendSubTask(weak_from_this());
}

void TransferTask::cancel() {
    if (uploadTask_) uploadTask_->cancel();
}

bool TransferTask::resetForRetry() {
    if (!isFinished(status())) return false;
    ++run_;
    setStatus(request_ ? Status::awaitingSchedule : Status::pending);
    return true;
}

void TransferTask::abandon(Foundation::Error error) {
    if (isFinished(status())) return;
    ++run_;
    if (status() == Status::transferring) {
        if (uploadTask_) uploadTask_->cancel();
        // The cancelled upload may still be reading its body on the connection's thread: a
        // retry sends a body of its own, built from the same recipe (the same bytes).
        if (request_ && request_->stream)
            request_->stream = std::make_shared<BoundStream>(request_->stream->writeHandler);
    }
    finish(Status::failure, std::move(error));
}

void TransferTask::prepare(URLRequest baseRequest, std::shared_ptr<Foundation::OperationQueue> queue,
                           StepCompletion completion) {
    if (status() != Status::pending || !dataProvider_ || !queue) {
        if (completion) completion(std::unexpected(Foundation::Error(wrongStateError())));
        return;
    }
    setStatus(Status::preparing);
    auto shared = dataProvider_;
    auto self = shared_from_this();
    std::weak_ptr<TransferTask> weak = self;
    auto main = Foundation::MainQueue::current();
    const auto run = run_;
    // The operation and the continuation each keep the provider while they run.
    addTask<RequestResult>(
        *queue,
        [shared, weak, baseRequest = std::move(baseRequest)](std::function<void(RequestResult)> reply) {
            buildRequest(*shared, weak, baseRequest, std::move(reply));
        },
        [self, main, shared, run, completion = std::move(completion)](RequestResult result) mutable {
            main->post([self = std::move(self), shared = std::move(shared), run, completion = std::move(completion),
                        result = std::move(result)]() mutable {
                self->prepared(run, std::move(result), std::move(completion));
            });
        });
}

void TransferTask::prepared(std::uint64_t run, RequestResult result, StepCompletion completion) {
    if (run != run_) {
        // Abandoned while it was prepared: it stays failed, and a request built for it is dropped.
        if (completion) completion(std::unexpected(Foundation::Error(wrongStateError())));
        return;
    }
    if (!result) {
        const auto error = result.error();
        finish(Status::failure, error);
        if (completion) completion(std::unexpected(error));
        return;
    }
    request_ = std::make_unique<TaskRequest>(std::move(*result));
    dataProvider_.reset();
    setStatus(Status::awaitingSchedule);
    if (auto delegate = delegate_.lock(); delegate && delegate->connectionStatus() == ConnectionStatus::connected) {
        schedule(delegate->transferDevice(), delegate->authenticationManager(), delegate->scheduleQueue(),
                 delegate->transferQueue());
    }
    if (completion) completion({});
}

void TransferTask::schedule(std::shared_ptr<TransferDevice> device, std::shared_ptr<AuthenticationManager> authManager,
                            std::shared_ptr<Foundation::OperationQueue> scheduleQueue,
                            std::shared_ptr<Foundation::OperationQueue> transferQueue, StepCompletion completion,
                            std::function<void()> transferCompletion) {
    if (status() != Status::awaitingSchedule || !request_ || !device || !authManager || !scheduleQueue ||
        !transferQueue) {
        if (completion) completion(std::unexpected(Foundation::Error(wrongStateError())));
        return;
    }
    setStatus(Status::scheduling);
    auto self = shared_from_this();
    std::weak_ptr<TransferTask> weak = self;
    auto main = Foundation::MainQueue::current();
    const auto run = run_;
    addTask<CheckResult>(
        *scheduleQueue,
        [weak, main, run, device, authManager](std::function<void(CheckResult)> reply) {
            main->post([weak, run, device, authManager, reply = std::move(reply)] {
                auto task = weak.lock();
                // Gone, or abandoned while it waited for its turn: the phone is not asked.
                if (!task || task->run_ != run) {
                    reply(std::unexpected(TransferError::checkExistingNoResponse()));
                    return;
                }
                task->checkExisting(device, authManager, reply);
            });
        },
        [self, main, run, device, authManager, transferQueue, completion = std::move(completion),
         transferCompletion = std::move(transferCompletion)](CheckResult result) mutable {
            main->post([self = std::move(self), run, result = std::move(result), device, authManager, transferQueue,
                        completion = std::move(completion),
                        transferCompletion = std::move(transferCompletion)]() mutable {
                self->scheduled(run, std::move(result), device, authManager, transferQueue, std::move(completion),
                                std::move(transferCompletion));
            });
        });
}

void TransferTask::scheduled(std::uint64_t run, CheckResult result, std::shared_ptr<TransferDevice> device,
                             std::shared_ptr<AuthenticationManager> authManager,
                             std::shared_ptr<Foundation::OperationQueue> transferQueue, StepCompletion completion,
                             std::function<void()> transferCompletion) {
    if (run != run_) {
        if (completion) completion(std::unexpected(Foundation::Error(wrongStateError())));
        return;
    }
    if (!result) {
        Foundation::Error error(result.error());
        finish(Status::failure, error);
        if (completion) completion(std::unexpected(error));
        return;
    }
    if (result->first) {
        resolvedIds_.songId = result->second;
        finish(Status::skipped, std::nullopt);
        if (completion) completion({});
        return;
    }
    setStatus(Status::awaitingTransfer);
    if (completion) completion({});
    std::weak_ptr<TransferTask> weak = weak_from_this();
    auto main = Foundation::MainQueue::current();
    auto request = *request_;
    transferQueue->addOperation(std::make_shared<AsyncOperation>(
        [weak, main, run, device, authManager, request, transferCompletion](AsyncOperation::Completion complete) {
            main->post([weak, run, device, authManager, request, transferCompletion, complete] {
                auto task = weak.lock();
                if (!task || task->run_ != run) {
                    complete();
                    return;
                }
                task->transfer(device, request, authManager, [transferCompletion, complete] {
                    if (transferCompletion) transferCompletion();
                    complete();
                });
            });
        }));
}

void TransferTask::checkExisting(std::shared_ptr<TransferDevice> device,
                                 std::shared_ptr<AuthenticationManager> authManager,
                                 std::function<void(CheckResult)> reply) {
    const std::set<std::string> songIds{persistentId_};
    std::vector<M::SongContent> contents;
    if (request_ && request_->content) contents.push_back(*request_->content);
    auto main = Foundation::MainQueue::current();
    const std::string persistentId = persistentId_;
    authManager->fetchAuthToken([device, main, songIds, contents, persistentId,
                                 reply = std::move(reply)](AuthenticationManager::TokenResult token) {
        if (!token) {
            reply(std::unexpected(TransferError::sessionUnavailable()));
            return;
        }
        auto client = device->client();
        client->send(existsRequest(songIds, contents, *token), [client, main, songIds, contents, persistentId,
                                                                reply](RequestOutcome outcome) {
            client->decodeResult<M::ExistsResponse>(outcome, [main, songIds, contents, persistentId, reply](
                                                                 std::expected<M::ExistsResponse, TransferError> r) {
                main->post([r = std::move(r), songIds, contents, persistentId, reply] {
                    if (!r) {
                        reply(std::unexpected(r.error()));
                        return;
                    }
                    std::map<std::string, std::string> matches;
                    for (const auto& id : songIds) matches[id] = id;
                    for (const auto& c : contents) matches[c.id] = c.id;
                    for (const auto& missing : r->missingSongs) matches.erase(missing);
                    for (const auto& [id, match] : r->matchedContent) matches[id] = match.id;
                    if (auto it = matches.find(persistentId); it != matches.end()) {
                        reply(std::pair<bool, std::optional<std::string>>(true, it->second));
                    } else {
                        reply(std::pair<bool, std::optional<std::string>>(false, std::nullopt));
                    }
                });
            });
        });
    });
}

void TransferTask::transfer(std::shared_ptr<TransferDevice> device, TaskRequest request,
                            std::shared_ptr<AuthenticationManager> authManager, std::function<void()> done) {
    setStatus(Status::transferring);
    auto self = shared_from_this();
    auto main = Foundation::MainQueue::current();
    const auto run = run_;
    authManager->fetchAuthToken([self, main, run, device, request = std::move(request),
                                 done = std::move(done)](AuthenticationManager::TokenResult token) mutable {
        // Abandoned while the token was fetched: nothing is sent.
        if (self->run_ != run) {
            if (done) done();
            return;
        }
        if (!token) {
            self->finish(Status::failure, Foundation::Error(TransferError::sessionUnavailable()));
            if (done) done();
            return;
        }
        // Every sending starts the body again from its first byte.
        if (request.stream) request.stream->reset();
        self->uploadTask_ =
            device->transfer(request, *token, [self, main, run, done](TransferDevice::TransferResult result) mutable {
                main->post([self = std::move(self), run, result = std::move(result), done = std::move(done)] {
                    // The end of an abandoned run's upload (cancelled, or sent before the cancel
                    // reached it) changes nothing: the task failed when it was abandoned.
                    if (self->run_ != run) {
                        if (done) done();
                        return;
                    }
                    if (result)
                        self->finish(Status::success, std::nullopt);
                    else
                        self->finish(Status::failure, result.error());
                    if (done) done();
                });
            });
    });
}

void TransferTask::finish(Status status, std::optional<Foundation::Error> error) {
    if (isFinished(this->status())) return;
    setStatus(status);
    error_ = error;
    if (auto delegate = delegate_.lock()) delegate->transferTaskDidFinish(shared_from_this(), error);
}

std::string TransferTask::describe(Status status, const std::shared_ptr<TransferTaskGroup>& group) const {
    return "(" + persistentId_ + " status=" + statusName(status) +
           " container=" + (group ? group->persistentId() : std::string("(null)")) + ")";
}

std::string TransferTask::description() const { return describe(status(), taskGroup()); }

} // namespace SonavelConnect
