/*
 * Stores what the window pushes (device state, connection status, transfer progress) in a
 * heap-allocated State and returns it through the getters. The row list, prompt and status strings
 * are returned by reference from that same State. Observers live in a map keyed by an increasing
 * counter. The Cancellable from observe() removes its own entry, but only while the model still
 * exists.
 */
#include "Sonavel_Transfer/UI/TransferListViewModel.hpp"

#include <map>

#include "SonavelConnect/TransferTask.hpp"
#include "Sonavel_Transfer/BridgeClient.hpp"

namespace Sonavel_Transfer {

// Placeholder state: keeps what the window pushes; the rows, prompt and status texts come later.
struct TransferListViewModel::State {
    // Before the window pushes anything, the model reports no device, a disconnected status and a
    // progress of 0 of 0.
    DeviceState deviceState = DeviceState::noDevice();
    SonavelConnect::ConnectionStatus connectionStatus = SonavelConnect::ConnectionStatus::disconnected;
    std::pair<int, int> progress{0, 0};
    std::vector<std::shared_ptr<SonavelConnect::TransferTask>> items;
    std::string prompt;
    std::string status;
    // A map rather than a vector, so erasing one observer leaves the others' keys valid.
    std::map<int, std::function<void()>> observers;
    // Only ever grows, so a key is never handed out twice.
    int nextObserver = 0;
};

TransferListViewModel::TransferListViewModel() : state_(std::make_unique<State>()) {}
TransferListViewModel::~TransferListViewModel() = default;

void TransferListViewModel::setDeviceState(DeviceState state) { state_->deviceState = std::move(state); }
const DeviceState& TransferListViewModel::deviceState() const { return state_->deviceState; }
void TransferListViewModel::updatePlaceholderPrompt() {}
void TransferListViewModel::setConnectionStatus(SonavelConnect::ConnectionStatus status) {
    state_->connectionStatus = status;
}
SonavelConnect::ConnectionStatus TransferListViewModel::connectionStatus() const { return state_->connectionStatus; }
void TransferListViewModel::setTransferProgress(std::pair<int, int> completedAndTotal) {
    state_->progress = completedAndTotal;
}
std::pair<int, int> TransferListViewModel::transferProgress() const { return state_->progress; }
void TransferListViewModel::addDroppedItems(const std::vector<DroppedItemType>&) {}
void TransferListViewModel::addSyncItems(const std::vector<SonavelConnect::SyncItem>&, std::shared_ptr<BridgeClient>,
                                         const std::string&, std::function<void(bool)>) {}
// The returned references stay valid as long as the model lives, because state_ is set only in the
// constructor.
const std::vector<std::shared_ptr<SonavelConnect::TransferTask>>& TransferListViewModel::items() const {
    return state_->items;
}
const std::string& TransferListViewModel::placeholderPrompt() const { return state_->prompt; }
const std::string& TransferListViewModel::statusText() const { return state_->status; }
Foundation::Cancellable TransferListViewModel::observe(std::function<void()> changed) {
    // For example, the first observer gets key 0 and the second gets key 1; cancelling the first
    // erases key 0 and leaves key 1 registered.
    const int key = state_->nextObserver++;
    state_->observers.emplace(key, std::move(changed));
    // A weak pointer keeps the Cancellable from holding the model alive. If the model is not owned
    // by a shared_ptr, the weak pointer is empty.
    std::weak_ptr<TransferListViewModel> weak = weak_from_this();
    return Foundation::Cancellable([weak, key] {
        // If the model is already gone, lock() fails and nothing is touched.
        if (auto self = weak.lock()) self->state_->observers.erase(key);
    });
}

} // namespace Sonavel_Transfer
