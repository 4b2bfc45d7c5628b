#include "transfer-list/model/TransferListViewModel.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>

#include "Foundation/MainQueue.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "SonavelConnectModels/TokenScope.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"
#include "Sonavel_Transfer/items/LibraryItemResolution.hpp"
#include "Sonavel_Transfer/items/LibrarySongDataProvider.hpp"
#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "transfer-list/model/ErrorPopoverViewModel.hpp"
#include "transfer-list/model/ThrownText.hpp"
#include "transfer-list/model/TransferItemCellViewModel.hpp"

namespace Sonavel_Transfer {

using SonavelConnect::TransferTask;
using Tasks = std::vector<std::shared_ptr<TransferTask>>;

namespace {
Tasks asTasks(const std::vector<std::shared_ptr<TransferItem>>& items) { return {items.begin(), items.end()}; }

// The desktop player's library token, asked for only once an item needs it, and then once for
// all the items that share it: the songs of a drop listed after its phone was chosen again wait
// for a Retry before the player is asked anything (a token may cost the user an approval). A
// token that came is kept for them (as a looked-up drop's items keep theirs); a request that
// failed is forgotten, so that the next Retry asks again. Any thread: the items' providers run
// on the engine's workers, and the player answers on the network's.
class TokenOnDemand : public std::enable_shared_from_this<TokenOnDemand> {
public:
    using Result = std::expected<std::string, SonavelConnect::TransferError>;

    explicit TokenOnDemand(std::shared_ptr<BridgeClient> client) : client_(std::move(client)) {}

    void get(std::function<void(Result)> done) {
        std::unique_lock lock(mutex_);
        if (token_) {
            auto token = *token_;
            lock.unlock();
            return done(std::move(token));
        }
        waiting_.push_back(std::move(done));
        if (waiting_.size() > 1) return; // asked already: its answer goes to every waiter
        lock.unlock();
        client_->requestToken(libraryTokenDeviceName, {SonavelConnectModels::TokenScope::libraryRead},
                              [self = shared_from_this()](Result token) {
                                  std::vector<std::function<void(Result)>> waiting;
                                  {
                                      std::lock_guard lock(self->mutex_);
                                      if (token) self->token_ = *token;
                                      waiting = std::exchange(self->waiting_, {});
                                  }
                                  for (auto& done : waiting) done(token);
                              });
    }

private:
    std::shared_ptr<BridgeClient> client_;
    std::mutex mutex_;
    std::optional<std::string> token_;
    std::vector<std::function<void(Result)>> waiting_;
};

// Dropped song identifiers as TransferItem::items(songIds:...) makes them (the identifier as
// title, an empty subtitle), each with the same provider once the token is at hand.
Tasks songItemsWithTokenOnDemand(const std::vector<std::string>& songIds, const std::shared_ptr<BridgeClient>& client) {
    auto token = std::make_shared<TokenOnDemand>(client);
    Tasks items;
    items.reserve(songIds.size());
    for (const auto& id : songIds) {
        SongDataProvider provider = [token, client, id](std::function<void(SongProviderResult)> reply) {
            token->get([client, id, reply = std::move(reply)](TokenOnDemand::Result authToken) mutable {
                if (!authToken) return reply(std::unexpected(Foundation::Error(std::move(authToken.error()))));
                makeLibrarySongDataProvider(client, std::move(*authToken), id)(std::move(reply));
            });
        };
        items.push_back(TransferItem::make<SonavelConnectModels::Song_V0>(id, id, "", std::move(provider)));
    }
    return items;
}
} // namespace

std::string placeholderPromptText(const std::optional<std::string>& deviceName) {
    return deviceName ? deviceListPromptPrefix + *deviceName : std::string(emptyListPrompt);
}

bool droppedItemsNeedCollectionsUpdate(const SonavelConnectModels::DeviceInfo& info,
                                       const std::vector<DroppedItemType>& items) {
    // The same rule as for a sync session's items: a dropped collection counts as one.
    std::vector<SonavelConnect::SyncItem> collections;
    for (const auto& item : items) {
        if (item.kind() == DroppedItemType::Kind::collection)
            collections.push_back({SonavelConnect::SyncItemType::albumCollection, item.identifier(), {}, {}});
    }
    return needsCollectionsUpdate(info, collections);
}

std::vector<std::size_t> retryTargetRows(std::optional<std::size_t> clickedRow,
                                         const std::set<std::size_t>& selectedRows) {
    if (!clickedRow) return {};
    if (selectedRows.contains(*clickedRow)) return {selectedRows.begin(), selectedRows.end()};
    return {*clickedRow};
}

TransferListViewModel::BridgeAccess TransferListViewModel::BridgeAccess::standard() {
    return {
        .socketPath = [] { return connectSocketPath(); },
        .keyPair = [] { return KeyPair::current(); },
        .makeClient = [](const std::string& path,
                         Noise::KeyPair keyPair) { return std::make_shared<BridgeClient>(path, std::move(keyPair)); },
    };
}

TransferRowLook transferRowLook(const TransferTask& item) {
    return {TransferItemCellViewModel::trimmed(item.title()), TransferItemCellViewModel::trimmed(item.subtitle()),
            TransferItemCellViewModel::state(item.status())};
}

// Rows are kept in the order they came in, each with an ordinal that never changes (rows are
// never removed), and shown in blocks: the rows of one insertion are one block, in their order,
// and the blocks stand in the list top to bottom.
struct RowBlock {
    std::size_t firstOrdinal = 0;
    std::size_t count = 0;
    std::size_t startRow = 0;
};

// A drop on its way into the list: its batches not taken yet, and what its later ones need.
struct PendingDrop {
    std::uint64_t id = 0;
    // The window's manager when the drop was made, whichever it has when the items come.
    std::shared_ptr<SonavelConnect::TransferManager> manager;
    bool ignored = false;
    std::deque<DroppedItemsBatch> batches;
    bool lastTaken = false;
    // Its library items are being looked up: the drops after it wait.
    bool lookingUp = false;
    std::optional<std::size_t> lastBlock;
    std::vector<std::string> songs, albums, playlists, collections;
};

struct TransferListViewModel::State {
    BridgeAccess bridge;
    std::weak_ptr<TransferListEffects> effects;
    std::function<void(SonavelConnect::SyncItemType)> outdatedAppAlert;
    std::function<void(const std::string&)> resolutionError;
    DeviceState deviceState = DeviceState::noDevice();
    SonavelConnect::ConnectionStatus connectionStatus = SonavelConnect::ConnectionStatus::disconnected;
    std::pair<int, int> progress{0, 0};
    Tasks items;
    // By ordinal: whether a change of the row's item is to be reported.
    std::vector<bool> changePending;
    std::unordered_map<Foundation::UUID, std::size_t> ordinals;
    // One subscription per manager the list handed items to.
    std::vector<std::pair<std::weak_ptr<SonavelConnect::TransferManager>, Foundation::Cancellable>> followed;
    // By creation (so by first ordinal), and the order they are shown in.
    std::vector<RowBlock> blocks;
    std::vector<std::size_t> shownBlocks;
    // In the order they were made; only the first takes its batches.
    std::deque<PendingDrop> drops;
    bool takingDrops = false;
    bool dropTurnPosted = false;
    // Ordinals of rows whose item changed since the last report, and whether a report is due.
    std::vector<std::size_t> changedRows;
    bool changeReportPosted = false;
    std::string prompt;
    TransferStatusViewModel statusLine;
};

TransferListViewModel::TransferListViewModel() : TransferListViewModel(BridgeAccess::standard()) {}

TransferListViewModel::TransferListViewModel(BridgeAccess bridge) : state_(std::make_unique<State>()) {
    state_->bridge = std::move(bridge);
    // The status line is part of the list from the start: it shows its sentence at once.
    state_->statusLine.setDeviceState(state_->deviceState);
    state_->statusLine.setConnectionState(state_->connectionStatus);
    state_->statusLine.setProgress(state_->progress);
    state_->statusLine.viewDidLoad();
    state_->prompt = placeholderPromptText(std::nullopt);
}

TransferListViewModel::~TransferListViewModel() = default;

void TransferListViewModel::setEffects(std::weak_ptr<TransferListEffects> effects) {
    state_->effects = std::move(effects);
}

void TransferListViewModel::setOutdatedAppAlertHandler(std::function<void(SonavelConnect::SyncItemType)> handler) {
    state_->outdatedAppAlert = std::move(handler);
}

void TransferListViewModel::showOutdatedAppAlert(SonavelConnect::SyncItemType kind) {
    if (state_->outdatedAppAlert) state_->outdatedAppAlert(kind);
}

void TransferListViewModel::setResolutionErrorHandler(std::function<void(const std::string&)> handler) {
    state_->resolutionError = std::move(handler);
}

void TransferListViewModel::setDeviceState(DeviceState state) { state_->deviceState = std::move(state); }
const DeviceState& TransferListViewModel::deviceState() const { return state_->deviceState; }

void TransferListViewModel::updatePlaceholderPrompt() {
    std::optional<std::string> name;
    if (const auto& manager = state_->deviceState.manager()) name = manager->device()->name();
    state_->prompt = placeholderPromptText(name);
    state_->statusLine.setDeviceState(state_->deviceState);
    state_->statusLine.updateStatus();
    sendChange();
}

void TransferListViewModel::setConnectionStatus(SonavelConnect::ConnectionStatus status) {
    state_->connectionStatus = status;
    state_->statusLine.setConnectionState(status);
    state_->statusLine.updateStatus();
    sendChange();
}
SonavelConnect::ConnectionStatus TransferListViewModel::connectionStatus() const { return state_->connectionStatus; }

void TransferListViewModel::setTransferProgress(std::pair<int, int> completedAndTotal) {
    state_->progress = completedAndTotal;
    state_->statusLine.setProgress(completedAndTotal);
    state_->statusLine.updateStatus();
    sendChange();
}
std::pair<int, int> TransferListViewModel::transferProgress() const { return state_->progress; }

Tasks TransferListViewModel::insertAtTop(const Tasks& tasks,
                                         const std::shared_ptr<SonavelConnect::TransferManager>& manager) {
    auto added = insertBlock(tasks, std::nullopt).first;
    if (manager && !added.empty()) {
        follow(manager);
        manager->addTasks(added);
    }
    return added;
}

void TransferListViewModel::follow(const std::shared_ptr<SonavelConnect::TransferManager>& manager) {
    auto& followed = state_->followed;
    std::erase_if(followed, [](const auto& entry) { return entry.first.expired(); });
    if (std::ranges::any_of(followed, [&](const auto& entry) { return entry.first.lock() == manager; })) return;
    std::weak_ptr<TransferListViewModel> weak = weak_from_this();
    followed.emplace_back(manager, manager->taskDidChange().subscribe([weak](const std::shared_ptr<TransferTask>& t) {
        if (auto self = weak.lock(); self && t) self->itemDidChange(*t);
    }));
}

void TransferListViewModel::itemDidChange(const TransferTask& item) {
    const auto found = state_->ordinals.find(item.uuid());
    if (found != state_->ordinals.end()) rowDidChange(found->second);
}

std::pair<Tasks, std::optional<std::size_t>> TransferListViewModel::insertBlock(const Tasks& tasks,
                                                                                std::optional<std::size_t> after) {
    // Each item is in the list once: one already there (or twice in the block) is refused.
    Tasks added;
    const std::size_t firstOrdinal = state_->changePending.size();
    for (const auto& task : tasks) {
        if (task && state_->ordinals.try_emplace(task->uuid(), firstOrdinal + added.size()).second)
            added.push_back(task);
    }
    if (added.empty()) return {added, after};

    // The block goes at the top, or right under the block it continues.
    auto& shown = state_->shownBlocks;
    std::size_t position = 0;
    RowBlock block{firstOrdinal, added.size(), 0};
    if (after) {
        position = static_cast<std::size_t>(std::ranges::find(shown, *after) - shown.begin()) + 1;
        block.startRow = state_->blocks[*after].startRow + state_->blocks[*after].count;
    }
    const std::size_t blockIndex = state_->blocks.size();
    state_->blocks.push_back(block);
    shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(position), blockIndex);
    for (std::size_t b = position + 1; b < shown.size(); ++b) state_->blocks[shown[b]].startRow += added.size();

    state_->changePending.resize(firstOrdinal + added.size(), false);
    state_->items.insert(state_->items.begin() + static_cast<std::ptrdiff_t>(block.startRow), added.begin(),
                         added.end());
    rowChanges_.send(TransferListRowChange{TransferListRowChange::Kind::inserted, block.startRow, added.size()});
    sendChange();
    return {added, blockIndex};
}

std::size_t TransferListViewModel::rowOfOrdinal(std::size_t ordinal) const {
    const auto& blocks = state_->blocks;
    const auto next = std::ranges::upper_bound(blocks, ordinal, std::ranges::less{},
                                               [](const RowBlock& b) { return b.firstOrdinal; });
    const auto& block = *(next - 1);
    return block.startRow + (ordinal - block.firstOrdinal);
}

void TransferListViewModel::rowDidChange(std::size_t ordinal) {
    if (!state_->changePending[ordinal]) {
        state_->changePending[ordinal] = true;
        state_->changedRows.push_back(ordinal);
    }
    if (state_->changeReportPosted) return;
    state_->changeReportPosted = true;
    // The texts and the state of an item arrive one by one: one report a turn covers them all.
    std::weak_ptr<TransferListViewModel> weak = weak_from_this();
    Foundation::MainQueue::current()->post([weak] {
        if (auto self = weak.lock()) self->sendChangedRows();
    });
}

void TransferListViewModel::sendChangedRows() {
    state_->changeReportPosted = false;
    auto ordinals = std::exchange(state_->changedRows, {});
    if (ordinals.empty()) return;
    std::vector<std::size_t> rows;
    rows.reserve(ordinals.size());
    for (const auto ordinal : ordinals) {
        state_->changePending[ordinal] = false;
        rows.push_back(rowOfOrdinal(ordinal));
    }
    std::ranges::sort(rows);
    // Neighbouring rows go out as one range.
    std::size_t first = rows.front(), last = rows.front();
    for (std::size_t i = 1; i <= rows.size(); ++i) {
        if (i < rows.size() && rows[i] == last + 1) {
            last = rows[i];
            continue;
        }
        rowChanges_.send(TransferListRowChange{TransferListRowChange::Kind::changed, first, last - first + 1});
        if (i < rows.size()) first = last = rows[i];
    }
}

Tasks TransferListViewModel::addItems(const Tasks& tasks) { return insertAtTop(tasks, state_->deviceState.manager()); }

void TransferListViewModel::addDroppedItems(const std::vector<DroppedItemType>& items) {
    addDroppedItems(DroppedItemsBatch::wholeDrop(items));
}

void TransferListViewModel::addDroppedItems(const DroppedItemsBatch& batch) {
    auto& drops = state_->drops;
    if (batch.first) {
        // The drop is made now: its place among the window's drops and its phone are those of
        // this moment, whenever its items come.
        PendingDrop drop;
        drop.id = batch.drop;
        drop.manager = state_->deviceState.manager();
        drop.ignored = !drop.manager;
        if (drop.manager) {
            // The drop's collections are known from its first batch on: only folders come later.
            const auto& info = drop.manager->device()->info();
            if (info && batch.dropHasCollection &&
                droppedItemsNeedCollectionsUpdate(*info, {DroppedItemType::collection({})})) {
                showOutdatedAppAlert(SonavelConnect::SyncItemType::albumCollection);
                drop.ignored = true;
            }
        }
        drops.push_back(std::move(drop));
    }
    const auto found = std::ranges::find(drops, batch.drop, &PendingDrop::id);
    if (found == drops.end()) return;
    found->batches.push_back(batch);
    takeDrops();
}

void TransferListViewModel::takeDrops() {
    // One drop at a time, in the order they were made: the first takes its batches as they come
    // and looks its library items up; the next starts once it has ended. A batch that waited
    // (its drop was behind another) is taken one a turn, so that a long wait ends without
    // holding the main queue.
    if (std::exchange(state_->takingDrops, true)) return;
    // Cleared on every way out: left set, it would hold every later drop of the window.
    struct Taking {
        bool& flag;
        ~Taking() { flag = false; }
    } taking{state_->takingDrops};
    auto& drops = state_->drops;
    bool tookItems = false;
    while (!drops.empty()) {
        auto& drop = drops.front();
        if (drop.lookingUp) break;
        if (!drop.batches.empty()) {
            if (tookItems && !drop.batches.front().items.empty()) {
                postDropTurn();
                break;
            }
            auto batch = std::move(drop.batches.front());
            drop.batches.pop_front();
            tookItems = tookItems || !batch.items.empty();
            // A batch that fails costs only its own items; the drop and those after it go on.
            try {
                takeBatch(drop, batch);
            } catch (...) {
                AppLog::ui.error(std::to_string(batch.items.size()) +
                                 " dropped items were not all taken: " + thrownText(std::current_exception()));
            }
            continue;
        }
        if (!drop.lastTaken) break;
        bool waits = false;
        try {
            waits = !drop.ignored && lookUpLibraryItems(drop);
        } catch (...) {
            // Its library items are not added; the drop ends here, so the next one goes on.
            AppLog::ui.error("a drop's library items were not looked up: " + thrownText(std::current_exception()));
        }
        if (waits) break;
        drops.pop_front();
    }
}

void TransferListViewModel::postDropTurn() {
    if (std::exchange(state_->dropTurnPosted, true)) return;
    std::weak_ptr<TransferListViewModel> weak = weak_from_this();
    Foundation::MainQueue::current()->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->state_->dropTurnPosted = false;
        self->takeDrops();
    });
}

void TransferListViewModel::takeBatch(PendingDrop& drop, const DroppedItemsBatch& batch) {
    if (batch.last) drop.lastTaken = true;
    if (drop.ignored) return;
    const auto& manager = drop.manager;
    Tasks fileItems;
    for (const auto& item : supportedItems(batch.items, *manager)) {
        switch (item.kind()) {
        case DroppedItemType::Kind::file: fileItems.push_back(TransferItem::fileItem(item.url())); break;
        case DroppedItemType::Kind::song: drop.songs.push_back(item.identifier()); break;
        case DroppedItemType::Kind::album: drop.albums.push_back(item.identifier()); break;
        case DroppedItemType::Kind::playlist: drop.playlists.push_back(item.identifier()); break;
        case DroppedItemType::Kind::collection: drop.collections.push_back(item.identifier()); break;
        }
    }
    // A drop's files stay one block in their order: a later batch goes right under the earlier.
    auto [added, block] = insertBlock(fileItems, drop.lastBlock);
    drop.lastBlock = block;
    if (!added.empty()) {
        follow(manager);
        manager->addTasks(added);
    }
}

bool TransferListViewModel::lookUpLibraryItems(PendingDrop& drop) {
    // The library items go through the desktop player, which may not be there: then only the
    // files were added. The lookup runs for every drop, also one without library items; only one
    // with library items holds the drops after it until it has ended.
    //
    // A drop whose phone the window has let go of meanwhile (it was chosen again) lists its
    // library items as it lists its files: as rows of the drop's manager, which the window has
    // stopped, so that they come in failed (transferStoppedError()) and Retry hands them to the
    // window's manager of that moment. Whenever that happens (before the lookup starts, while the
    // player asks for its token, while albums and playlists are resolved), the items go to the
    // drop's manager all the same. A window that has closed (no phone at all) lists nothing more:
    // its items would go nowhere.
    const bool holds =
        !drop.songs.empty() || !drop.albums.empty() || !drop.playlists.empty() || !drop.collections.empty();
    if (!drop.manager) return false;
    const bool phoneLetGo = drop.manager->isStopped();
    if (phoneLetGo && !state_->deviceState.manager()) {
        // The player is asked nothing (a token may cost the user an approval) for items that
        // would go nowhere.
        if (holds) AppLog::ui.info("library items not looked up: the drop's window has closed");
        return false;
    }
    if (phoneLetGo && !holds) return false;
    const auto socketPath = state_->bridge.socketPath ? state_->bridge.socketPath() : std::nullopt;
    if (!socketPath) return false;
    auto keyPair = state_->bridge.keyPair();
    if (!keyPair) {
        AppLog::ui.info("library items not looked up: no key pair (" + keyPair.error().message + ")");
        return false;
    }
    auto bridgeClient = state_->bridge.makeClient(*socketPath, std::move(*keyPair));

    if (phoneLetGo && drop.albums.empty() && drop.playlists.empty() && drop.collections.empty()) {
        // Songs alone: a failed row needs nothing of the player (it shows the song's identifier
        // until it is sent), so the player is not asked for a token now, for rows the user may
        // never retry. Their token is asked for when Retry sends them, once for the drop.
        AppLog::ui.info("library songs listed as stopped: the drop's phone is no longer the window's");
        insertAtTop(songItemsWithTokenOnDemand(drop.songs, bridgeClient), drop.manager);
        return false;
    }
    // Albums, playlists and collections cannot be listed without the player: which songs they
    // hold is its answer, for which it wants a token. That token is the one the drop costs
    // anyway, and its rows are then the user's to retry, so it is asked for also when the phone
    // was chosen again before the lookup started; the drop's songs use it too.

    // What the lookup's steps share. However the lookup ends (answered, failed, a step that
    // threw, a reply dropped unanswered), the step that lets go of it last ends it: on the main
    // queue, where the drops after it then go on (never inside the lookup), and where the list and
    // the manager are released too, never on the thread that answered.
    struct Lookup {
        std::shared_ptr<Foundation::MainQueue> main;
        std::shared_ptr<TransferListViewModel> list;
        std::shared_ptr<SonavelConnect::TransferManager> manager;
        std::shared_ptr<BridgeClient> client;
        std::uint64_t drop = 0;
        bool holds = false;

        // Whether the items are still to be listed: not once the window has closed (it has
        // stopped the drop's manager and has no phone any more).
        bool listsItems() const { return !manager->isStopped() || list->state_->deviceState.manager(); }

        ~Lookup() {
            main->post([list = std::move(list), manager = std::move(manager), client = std::move(client), drop = drop,
                        holds = holds] {
                if (!holds) return;
                auto& drops = list->state_->drops;
                if (drops.empty() || drops.front().id != drop) return;
                drops.pop_front();
                list->takeDrops();
            });
        }
    };
    auto main = Foundation::MainQueue::current();
    auto lookup = std::shared_ptr<Lookup>(
        new Lookup{main, shared_from_this(), drop.manager, std::move(bridgeClient), drop.id, holds});
    drop.lookingUp = holds;
    auto client = lookup->client;
    // Each closure moves what it holds on into the next step: a closure released on a network
    // thread after its call holds nothing any more.
    client->requestToken(libraryTokenDeviceName, {SonavelConnectModels::TokenScope::libraryRead},
                         [lookup = std::move(lookup), main = std::move(main), songs = std::move(drop.songs),
                          albums = std::move(drop.albums), playlists = std::move(drop.playlists),
                          collections = std::move(drop.collections)](
                             std::expected<std::string, SonavelConnect::TransferError> token) mutable {
                             main->post([lookup = std::move(lookup), token = std::move(token), songs = std::move(songs),
                                         albums = std::move(albums), playlists = std::move(playlists),
                                         collections = std::move(collections)]() mutable {
                                 if (!token) return;
                                 // The window may have closed while the player answered.
                                 if (!lookup->listsItems()) return;
                                 // Into the drop's manager, also one the window has stopped
                                 // meanwhile: the rows then come in failed, for Retry.
                                 lookup->list->insertAtTop(asTasks(TransferItem::items(songs, lookup->client, *token)),
                                                           lookup->manager);
                                 auto client = lookup->client;
                                 resolveLibraryItems(albums, playlists, collections, std::move(client), *token,
                                                     [lookup = std::move(lookup)](ResolvedItems resolved) {
                                                         if (resolved && lookup->listsItems())
                                                             lookup->list->insertAtTop(*resolved, lookup->manager);
                                                     });
                             });
                         });
    return holds;
}

void TransferListViewModel::addSyncItems(const std::vector<SonavelConnect::SyncItem>& items,
                                         std::shared_ptr<BridgeClient> client, const std::string& authToken,
                                         std::function<void(bool)> added) {
    auto main = Foundation::MainQueue::current();
    auto answer = [main, added = std::move(added)](bool queued) {
        if (added) main->post([added, queued] { added(queued); });
    };
    if (!state_->deviceState.manager() || !client) return answer(false);

    std::vector<SonavelConnect::SyncItem> songs;
    std::vector<std::string> playlists, collections;
    for (const auto& item : items) {
        switch (item.type) {
        case SonavelConnect::SyncItemType::song: songs.push_back(item); break;
        case SonavelConnect::SyncItemType::playlist: playlists.push_back(item.identifier); break;
        case SonavelConnect::SyncItemType::albumCollection: collections.push_back(item.identifier); break;
        }
    }
    auto self = shared_from_this();
    // The songs go in at once; the session counts as taken when anything was queued. Each step
    // takes the window's manager as it is then: a window closed meanwhile has none (nothing holds
    // the close of a window without tasks back), and what would have gone into the manager it
    // had goes nowhere and is not counted. Playlists or collections that cannot be resolved are
    // told to the user; the songs already queued are on their way all the same.
    main->post([self, client, authToken, songs, playlists, collections, answer] {
        if (!self->state_->deviceState.manager()) return answer(false);
        const auto songItems = self->queueInCurrentManager(asTasks(TransferItem::items(songs, client, authToken)));
        resolveLibraryItems({}, playlists, collections, client, authToken,
                            [self, answer, anySongs = !songItems.empty()](ResolvedItems resolved) {
                                const bool windowLives = self->state_->deviceState.manager() != nullptr;
                                if (!resolved) {
                                    if (windowLives && self->state_->resolutionError) {
                                        self->state_->resolutionError(resolved.error().errorDescription());
                                    }
                                    return answer(anySongs);
                                }
                                const auto groupItems = self->queueInCurrentManager(*resolved);
                                answer(anySongs || !groupItems.empty());
                            });
    });
}

Tasks TransferListViewModel::queueInCurrentManager(const Tasks& tasks) {
    const auto manager = state_->deviceState.manager();
    if (!manager) return {};
    return insertAtTop(tasks, manager);
}

const Tasks& TransferListViewModel::items() const { return state_->items; }
std::size_t TransferListViewModel::rowCount() const { return state_->items.size(); }

std::optional<std::size_t> TransferListViewModel::row(const Foundation::UUID& identifier) const {
    const auto found = state_->ordinals.find(identifier);
    if (found == state_->ordinals.end()) return std::nullopt;
    return rowOfOrdinal(found->second);
}

TransferRowLook TransferListViewModel::rowLook(std::size_t row) const { return transferRowLook(*state_->items[row]); }

std::shared_ptr<TransferItemCellViewModel> TransferListViewModel::cell(std::size_t row) const {
    const auto& item = state_->items[row];
    auto cell = std::make_shared<TransferItemCellViewModel>();
    std::weak_ptr<TransferTask> weakItem = item;
    std::weak_ptr<TransferListViewModel> weakSelf = std::const_pointer_cast<TransferListViewModel>(shared_from_this());
    cell->setHandleSelectErrorButton([weakItem, weakSelf] {
        auto item = weakItem.lock();
        auto self = weakSelf.lock();
        if (!item || !self) return;
        auto effects = self->state_->effects.lock();
        if (!effects) return;
        if (auto popover = self->makeErrorPopover(item->uuid())) effects->showErrorPopover(item->uuid(), popover);
    });
    cell->show(item);
    return cell;
}

const std::string& TransferListViewModel::placeholderPrompt() const { return state_->prompt; }
bool TransferListViewModel::showsPlaceholderPrompt() const { return state_->items.empty(); }
bool TransferListViewModel::usesAlternatingRowBackgrounds() const { return !state_->items.empty(); }
const std::string& TransferListViewModel::statusText() const { return state_->statusLine.statusText(); }
const TransferStatusViewModel& TransferListViewModel::statusLine() const { return state_->statusLine; }

Foundation::Cancellable
TransferListViewModel::observeRows(std::function<void(const TransferListRowChange&)> changed) const {
    return rowChanges_.subscribe(std::move(changed));
}

std::shared_ptr<ErrorPopoverViewModel> TransferListViewModel::makeErrorPopover(const Foundation::UUID& identifier) {
    const auto at = row(identifier);
    if (!at) return nullptr;
    auto item = state_->items[*at];
    auto popover = std::make_shared<ErrorPopoverViewModel>(item->error());
    popover->updateMessage();
    std::weak_ptr<ErrorPopoverViewModel> weakPopover = popover;
    std::weak_ptr<TransferListViewModel> weakSelf = weak_from_this();
    popover->setHandleRetry([weakPopover, weakSelf, item] {
        if (auto popover = weakPopover.lock()) popover->close();
        auto self = weakSelf.lock();
        if (!self) return;
        if (const auto& manager = self->state_->deviceState.manager()) {
            self->follow(manager);
            manager->retryTasks({item});
        }
    });
    return popover;
}

std::optional<RetryMenuItem> TransferListViewModel::contextMenu(std::optional<std::size_t> clickedRow,
                                                                const std::set<std::size_t>& selectedRows) const {
    if (!clickedRow || *clickedRow >= state_->items.size()) return std::nullopt;
    RetryMenuItem item{retryFailedTransfersTitle, false, {}};
    std::set<std::size_t> selection;
    for (const auto r : selectedRows) {
        if (r < state_->items.size()) selection.insert(r);
    }
    for (const auto r : retryTargetRows(clickedRow, selection)) item.targets.push_back(state_->items[r]);
    item.enabled =
        std::ranges::any_of(item.targets, [](const auto& t) { return t->status() == TransferTask::Status::failure; });
    return item;
}

void TransferListViewModel::handleRetryFailedItems(const Tasks& targets) {
    // A retried row becomes the current manager's own, so its changes come from that manager now.
    if (const auto& manager = state_->deviceState.manager()) {
        follow(manager);
        manager->retryTasks(targets);
    }
}

} // namespace Sonavel_Transfer
