#pragma once
// The content of a transfer window: the rows of the items sent to the window's phone, newest
// first, the empty-list prompt, the status line below the list, the retry menu, and the entry of
// items (drops of files and desktop-library items, a sync session's items).
//
// Main thread only. The window pushes its device, connection state and progress here; the list
// passes them on to its status line.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "SonavelConnect/ConnectionStatus.hpp"
#include "SonavelConnect/SyncSession.hpp"
#include "Sonavel_Transfer/DeviceState.hpp"
#include "Sonavel_Transfer/DroppedItemType.hpp"

namespace SonavelConnect {
class TransferTask;
} // namespace SonavelConnect

namespace Sonavel_Transfer {

class BridgeClient;

class TransferListViewModel : public std::enable_shared_from_this<TransferListViewModel> {
public:
    TransferListViewModel();
    virtual ~TransferListViewModel();
    TransferListViewModel(const TransferListViewModel&) = delete;
    TransferListViewModel& operator=(const TransferListViewModel&) = delete;

    // ---- Pushed by the window ----
    // The window sets the device state and then calls updatePlaceholderPrompt().
    void setDeviceState(DeviceState state);
    const DeviceState& deviceState() const;
    void updatePlaceholderPrompt();
    // Passed on to the status line, which updates its text.
    void setConnectionStatus(SonavelConnect::ConnectionStatus status);
    SonavelConnect::ConnectionStatus connectionStatus() const;
    void setTransferProgress(std::pair<int, int> completedAndTotal);
    std::pair<int, int> transferProgress() const;

    // ---- Items entering the transfer ----
    void addDroppedItems(const std::vector<DroppedItemType>& items);
    // `added` (optional) is called once on the main queue: true when the items were queued.
    void addSyncItems(const std::vector<SonavelConnect::SyncItem>& items, std::shared_ptr<BridgeClient> client,
                      const std::string& authToken, std::function<void(bool added)> added = {});

    // Set by the window: shows its outdated-app alert for a kind of item.
    std::function<void(SonavelConnect::SyncItemType)> showOutdatedAppAlert;

    // ---- What the view shows ----
    // The rows, first row first.
    const std::vector<std::shared_ptr<SonavelConnect::TransferTask>>& items() const;
    // "Drag and drop files to start", or "... to send to <name>".
    const std::string& placeholderPrompt() const;
    // The status line's sentence.
    const std::string& statusText() const;
    // Called after every change of the rows, the prompt or the status line.
    [[nodiscard]] Foundation::Cancellable observe(std::function<void()> changed);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace Sonavel_Transfer
