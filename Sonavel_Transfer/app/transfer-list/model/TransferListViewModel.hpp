#pragma once
// The content of a transfer window: the rows of the items sent to the window's phone, newest
// first, the empty-list prompt, the status line below the list, the retry menu, and the entry of
// items (drops of files and desktop-library items, a sync session's items).
//
// Main thread only. The window pushes its device, connection state and progress here; the list
// passes them on to its status line. Make it with std::make_shared: the library tasks of a drop
// or a sync session hold it until they end.
//
// A row is its item: what it shows is read from the item when it is drawn (rowLook()), and the
// list hears of changed items from the managers it hands them to (one subscription per manager,
// none per row), so a list of ten thousand items costs little more than the items. A list view
// hears of rows through observeRows(): rows inserted at the top, as one block per insertion, and
// rows whose item changed, gathered into one report per main-queue turn; observe() reports the
// rest (prompt, status line, row backgrounds).

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/UUID.hpp"
#include "Foundation/PassthroughSubject.hpp"
#include "Noise/KeyPair.hpp"
#include "SonavelConnect/ConnectionStatus.hpp"
#include "SonavelConnect/SyncSession.hpp"
#include "Sonavel_Transfer/store/DeviceState.hpp"
#include "Sonavel_Transfer/items/DroppedItemType.hpp"
#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "common/model/ChangePublisher.hpp"
#include "transfer-list/model/DropTarget.hpp"
#include "transfer-list/model/TransferItemCellViewModel.hpp"
#include "transfer-list/model/TransferStatusViewModel.hpp"

namespace SonavelConnect {
class TransferTask;
} // namespace SonavelConnect
namespace SonavelConnectModels {
struct DeviceInfo;
} // namespace SonavelConnectModels

namespace Sonavel_Transfer {

class BridgeClient;
class ErrorPopoverViewModel;
struct PendingDrop;

inline constexpr const char* retryFailedTransfersTitle = "Retry Failed Transfers";
inline constexpr const char* emptyListPrompt = "Drag and drop files to start";
inline constexpr const char* deviceListPromptPrefix = "Drag and drop files to send to ";
// The device name the list asks the desktop player's token for.
inline constexpr const char* libraryTokenDeviceName = "X";

// The empty-list prompt for a window without a device (nullopt) or with the named one.
std::string placeholderPromptText(const std::optional<std::string>& deviceName);

// Whether dropped items must be refused with the collections alert on a phone that reported
// `info`: the phone app is ours, 7817 or older, and a collection is among them.
bool droppedItemsNeedCollectionsUpdate(const SonavelConnectModels::DeviceInfo& info,
                                       const std::vector<DroppedItemType>& items);

// The rows a context menu acts on: the selection when it holds the clicked row, else the
// clicked row alone; none when no row was clicked. Ascending row order.
std::vector<std::size_t> retryTargetRows(std::optional<std::size_t> clickedRow,
                                         const std::set<std::size_t>& selectedRows);

// The one item of the list's context menu.
struct RetryMenuItem {
    std::string title;
    bool enabled = false; // at least one target has failed
    std::vector<std::shared_ptr<SonavelConnect::TransferTask>> targets;
};

// What a row shows of its item as the item is now: its title and subtitle trimmed, and the look
// of its status (the same as a cell following the item shows once its values have arrived).
struct TransferRowLook {
    std::string title;
    std::string subtitle;
    TransferItemCellViewModel::State state = TransferItemCellViewModel::State::waiting;
    bool operator==(const TransferRowLook&) const = default;
};
TransferRowLook transferRowLook(const SonavelConnect::TransferTask& item);

// A change of the list's rows, in row numbers of the list after the change.
struct TransferListRowChange {
    enum class Kind {
        inserted, // rows [first, first + count) are new
        changed,  // the items of rows [first, first + count) changed their texts or state
    };
    Kind kind = Kind::changed;
    std::size_t first = 0;
    std::size_t count = 0;
    bool operator==(const TransferListRowChange&) const = default;
};

// What the list asks of the view that shows it.
class TransferListEffects {
public:
    virtual ~TransferListEffects() = default;
    // Shows `popover` next to the error button of the row of `item`. The popover closes itself
    // through its own state (ErrorPopoverViewModel::isClosed()).
    virtual void showErrorPopover(const Foundation::UUID& item, std::shared_ptr<ErrorPopoverViewModel> popover) = 0;
};

class TransferListViewModel : public ChangePublisher, public std::enable_shared_from_this<TransferListViewModel> {
public:
    // Where the desktop player's bridge is found and with which key it is spoken to; tests
    // point them at a fake player.
    struct BridgeAccess {
        std::function<std::optional<std::string>()> socketPath;
        std::function<std::expected<Noise::KeyPair, KeyPairError>()> keyPair;
        std::function<std::shared_ptr<BridgeClient>(const std::string& socketPath, Noise::KeyPair keyPair)> makeClient;

        // connectSocketPath(), KeyPair::current(), a new BridgeClient.
        static BridgeAccess standard();
    };

    TransferListViewModel();
    explicit TransferListViewModel(BridgeAccess bridge);
    virtual ~TransferListViewModel();
    TransferListViewModel(const TransferListViewModel&) = delete;
    TransferListViewModel& operator=(const TransferListViewModel&) = delete;

    // ---- Wiring ----
    // The view that carries out the list's effects; held weakly.
    void setEffects(std::weak_ptr<TransferListEffects> effects);
    // The owning window's outdated-app alert for a kind of item (the window controller sets it).
    void setOutdatedAppAlertHandler(std::function<void(SonavelConnect::SyncItemType)> handler);
    // Shows the owner's outdated-app alert; nothing without an owner.
    void showOutdatedAppAlert(SonavelConnect::SyncItemType kind);
    // The owning window's alert for a sync session's playlists or collections that could not be
    // resolved (the error's description); the window controller sets it.
    void setResolutionErrorHandler(std::function<void(const std::string& description)> handler);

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
    // A whole drop at once, or one batch of a drop whose folders are walked: the batches of a
    // drop come in order, and its files stay one block of rows in that order, under which each
    // batch's files go. A drop is made at its first batch (a drop target hands that over during
    // the drop): the manager its items go to is the window's at that moment, and the rules of a
    // drop (a device, the outdated-app alert) are applied then. Its library items are looked up
    // after its last batch.
    //
    // Drops enter one after another, in the order they were made: the rows of a drop appear, and
    // are handed to the manager, only once every earlier drop of this list has entered, its
    // library items included (or their lookup has failed). So a drop whose folders are still
    // being walked (a slow or hung mount) holds the drops made after it.
    //
    // When the window lets go of the drop's manager before the drop has entered (its phone
    // chosen again: the window stops that manager), the drop's items still go to that manager,
    // its library items included, whether the phone was chosen again before their lookup
    // started, while the player asked for its token or while albums and playlists were resolved:
    // they come in as failed rows (transferStoppedError()), and Retry hands them to the window's
    // manager of that moment. Songs alone are then listed without asking the player anything;
    // their token is asked for when Retry sends them. Albums, playlists and collections need the
    // player's answer to be listed at all, so their lookup asks for its token as usual. A window
    // that has closed meanwhile lists none of the drop's library items and asks nothing more.
    void addDroppedItems(const std::vector<DroppedItemType>& items);
    void addDroppedItems(const DroppedItemsBatch& batch);
    // `added` (optional) is called once on the main queue: true when any of the items was queued
    // in the window's manager. The items go to the manager the window has when they arrive (the
    // songs on the next turn, playlists and collections when the desktop player has answered);
    // a window that has lost its phone by then (closed) takes nothing, and nothing queued
    // answers false.
    void addSyncItems(const std::vector<SonavelConnect::SyncItem>& items, std::shared_ptr<BridgeClient> client,
                      const std::string& authToken, std::function<void(bool added)> added = {});
    // Puts the tasks, as one block in their order, at the top of the list and hands them to the
    // device's manager (when there is a device). A task already in the list is left where it is
    // and not handed over again. Returns the tasks that were added.
    std::vector<std::shared_ptr<SonavelConnect::TransferTask>>
    addItems(const std::vector<std::shared_ptr<SonavelConnect::TransferTask>>& tasks);

    // ---- What the view shows ----
    // The rows, first row first.
    const std::vector<std::shared_ptr<SonavelConnect::TransferTask>>& items() const;
    std::size_t rowCount() const;
    // The row of an item, by identity.
    std::optional<std::size_t> row(const Foundation::UUID& identifier) const;
    // What a row (below rowCount()) shows.
    TransferRowLook rowLook(std::size_t row) const;
    // A cell for a row (below rowCount()), made when asked: it shows the row's item at once and
    // follows it while it is kept. Its error button opens the error popover through the effects.
    std::shared_ptr<TransferItemCellViewModel> cell(std::size_t row) const;
    // "Drag and drop files to start", or "... to send to <name>".
    const std::string& placeholderPrompt() const;
    // The prompt shows, with plain row backgrounds, while the list is empty; rows alternate
    // their backgrounds once there is one.
    bool showsPlaceholderPrompt() const;
    bool usesAlternatingRowBackgrounds() const;
    // The status line's sentence.
    const std::string& statusText() const;
    const TransferStatusViewModel& statusLine() const;
    // `changed` gets every change of the rows, in the order they happen, until the returned
    // subscription ends.
    [[nodiscard]] Foundation::Cancellable observeRows(std::function<void(const TransferListRowChange&)> changed) const;

    // ---- The error popover and the retry menu ----
    // The popover for a row's item: its error, and a retry of that one item that closes it.
    std::shared_ptr<ErrorPopoverViewModel> makeErrorPopover(const Foundation::UUID& identifier);

    // The context menu for a right click on `clickedRow` (nullopt: outside the rows) with the
    // rows selected: nothing when no row was clicked, else the one retry item.
    std::optional<RetryMenuItem> contextMenu(std::optional<std::size_t> clickedRow,
                                             const std::set<std::size_t>& selectedRows) const;
    // With a device, asks its manager to retry the targets (it retries only the failed ones).
    void handleRetryFailedItems(const std::vector<std::shared_ptr<SonavelConnect::TransferTask>>& targets);

private:
    std::vector<std::shared_ptr<SonavelConnect::TransferTask>>
    insertAtTop(const std::vector<std::shared_ptr<SonavelConnect::TransferTask>>& tasks,
                const std::shared_ptr<SonavelConnect::TransferManager>& manager);
    // Takes the batches of the first drop, and the next drop once it has ended.
    void takeDrops();
    void postDropTurn();
    void takeBatch(PendingDrop& drop, const DroppedItemsBatch& batch);
    // Starts the lookup of the drop's library items; true when the drops after it are to wait
    // for its end.
    bool lookUpLibraryItems(PendingDrop& drop);
    // insertAtTop() into the device's manager as it is now; nothing (no rows either) without one.
    std::vector<std::shared_ptr<SonavelConnect::TransferTask>>
    queueInCurrentManager(const std::vector<std::shared_ptr<SonavelConnect::TransferTask>>& tasks);
    // Puts the tasks not in the list yet as one block at the top, or right under block `after`;
    // returns them and their block (`after` when none was new).
    std::pair<std::vector<std::shared_ptr<SonavelConnect::TransferTask>>, std::optional<std::size_t>>
    insertBlock(const std::vector<std::shared_ptr<SonavelConnect::TransferTask>>& tasks,
                std::optional<std::size_t> after);
    std::size_t rowOfOrdinal(std::size_t ordinal) const;
    // Hears of the items this manager drives (once per manager).
    void follow(const std::shared_ptr<SonavelConnect::TransferManager>& manager);
    void itemDidChange(const SonavelConnect::TransferTask& item);
    void rowDidChange(std::size_t ordinal);
    void sendChangedRows();

    struct State;
    std::unique_ptr<State> state_;
    Foundation::PassthroughSubject<TransferListRowChange> rowChanges_;
};

} // namespace Sonavel_Transfer
