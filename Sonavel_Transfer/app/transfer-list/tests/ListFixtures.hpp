#pragma once
// What the transfer-list tests share: a phone that reported its info without any network, and
// list view models that never reach a desktop player unless told where one is.

#include <chrono>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/NSError.hpp"
#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"

namespace Sonavel_Transfer::AppFixtures {

// The clients of the phones the fixtures made, for the drain to wait until they are gone.
inline std::vector<std::weak_ptr<SonavelConnect::ConnectClient>>& madeClients() {
    static std::vector<std::weak_ptr<SonavelConnect::ConnectClient>> clients;
    return clients;
}

inline std::shared_ptr<SonavelConnect::ConnectClient> unreachableClient() {
    auto client = std::make_shared<SonavelConnect::ConnectClient>(
        std::make_shared<SonavelConnect::UnixSocketTransport>("/nonexistent/sonavel-phone"), Noise::KeyPair{});
    madeClients().push_back(client);
    return client;
}

// A phone that has answered "/v0/info" once and is now out of reach: every request to it fails.
class ReportedDevice : public SonavelConnect::TransferDevice {
public:
    ReportedDevice(const std::string& name, std::int64_t appVersion,
                   std::set<std::string> extensions = {"mp3", "flac", "m4a"},
                   std::string appName = "co.quillstream.sonavel-ios")
        : TransferDevice(unreachableClient(), name, "ReportedDevice_" + name) {
        SonavelConnectModels::DeviceInfo info;
        info.name = name;
        info.appName = std::move(appName);
        info.appVersion = appVersion;
        info.supportedFileExtensions = std::move(extensions);
        report(info);
    }
    // The phone answers once more, under another name.
    void rename(const std::string& name) {
        auto renamed = *info();
        renamed.name = name;
        report(renamed);
    }
    void report(const SonavelConnectModels::DeviceInfo& info) {
        applyInfo(info);
        setStatus(SonavelConnect::ConnectionStatus::disconnected);
    }
    // The phone is gone: a token request fails at once.
    void requestToken(const std::string&, const std::set<SonavelConnectModels::TokenScope>&,
                      TokenCompletion completion) override {
        completion(std::unexpected(SonavelConnect::TransferError::sessionUnavailable()));
    }
};

inline Sonavel_Transfer::DeviceState deviceState(const std::string& name, std::int64_t appVersion = 9000) {
    return Sonavel_Transfer::DeviceState::deviceSelected(
        SonavelConnect::TransferManager::make(std::make_shared<ReportedDevice>(name, appVersion)));
}

// No desktop player anywhere: drops add their files and nothing more.
inline Sonavel_Transfer::TransferListViewModel::BridgeAccess noBridge() {
    auto access = Sonavel_Transfer::TransferListViewModel::BridgeAccess::standard();
    access.socketPath = [] { return std::nullopt; };
    return access;
}

inline std::shared_ptr<Sonavel_Transfer::TransferListViewModel> listFor(const std::string& name,
                                                                        std::int64_t appVersion = 9000) {
    auto model = std::make_shared<Sonavel_Transfer::TransferListViewModel>(noBridge());
    model->setDeviceState(deviceState(name, appVersion));
    model->updatePlaceholderPrompt();
    return model;
}

// An item whose content cannot be had: the engine fails it at its preparation.
inline std::shared_ptr<Sonavel_Transfer::TransferItem> unavailableItem(const std::string& title,
                                                                       const std::string& subtitle = {}) {
    Sonavel_Transfer::SongDataProvider unavailable = [](auto reply) {
        reply(std::unexpected(Foundation::Error(Foundation::NSError("test", 1, "unavailable"))));
    };
    return Sonavel_Transfer::TransferItem::make<SonavelConnectModels::Song_V0>(title, title, subtitle,
                                                                               std::move(unavailable));
}

// Runs a manual main queue until nothing has come for a while and every phone the fixtures made
// is gone: failed items make their phone try to reconnect, the answers of those requests come back
// to the queue, and work left queued there would keep the managers alive past the test. A loaded
// machine may answer later than any quiet spell, so the clients' ends are waited for (within a
// bound: a test may keep a phone on purpose).
inline void drain(Foundation::ManualMainQueue& main) {
    for (int quiet = 0; quiet < 5;) {
        if (main.runUntilIdle() == 0) {
            ++quiet;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            quiet = 0;
        }
    }
    auto& clients = madeClients();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::erase_if(clients, [](const auto& client) { return client.expired(); });
        if (clients.empty() || std::chrono::steady_clock::now() > deadline) break;
        if (main.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace Sonavel_Transfer::AppFixtures
