/*
 * Holds the device picker's rows: a USB header, the USB phones, a Wi-Fi header, then the Wi-Fi
 * phones, each device row keyed by a DeviceIdentifier. When a loader is given, appearing waits for
 * the key pair and only then starts the lists. The USB attached lists, the Wi-Fi discovery lists
 * and both daemons' states arrive through subscriptions. The lists are kept as pending and applied
 * together by applyUpdate on a main-queue timer, which spaces updates by updateInterval except for
 * each list's first arrival. applyUpdate diffs identifiers, rebuilds rows_ and rowIndex_, keeps
 * one cell per device row watching its device, and sends row changes before sendChange; selection,
 * the confirm button and double-click map rows back to devices through deviceFor. The free
 * functions build section titles, subtitles and the texts for missing daemons, usbmuxd failures
 * and key pair problems.
 */
#include "picker/model/SelectDeviceViewModel.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "SonavelConnect/TransferDevice.hpp"
#include "picker/model/ByteCount.hpp"
#include "picker/model/SelectDeviceDelegate.hpp"

namespace Sonavel_Transfer {

using SonavelConnect::ConnectionStatus;
using SonavelConnect::TransferDevice;

// The raw values follow the row order: USB is the first section, Wi-Fi the second.
std::optional<SelectDeviceSection> selectDeviceSection(int rawValue) {
    switch (rawValue) {
    case 0: return SelectDeviceSection::usbDevices;
    case 1: return SelectDeviceSection::wifiDevices;
    default: return std::nullopt;
    }
}

std::string sectionTitle(SelectDeviceSection section) {
    return section == SelectDeviceSection::usbDevices ? "USB Devices" : "Wi-Fi Devices";
}

std::size_t DeviceIdentifierHash::operator()(const DeviceIdentifier& identifier) const noexcept {
    // The kind is mixed in, so a USB number and a Wi-Fi identifier with equal payload hashes still
    // give different values.
    const std::size_t kind = identifier.isUSB() ? 0 : 1;
    const std::size_t payload = identifier.isUSB() ? std::hash<std::uint32_t>{}(identifier.deviceNumber())
                                                   : std::hash<std::string>{}(identifier.wifiIdentifier());
    return kind ^ (payload + 0x9e3779b97f4a7c15ULL + (kind << 6) + (kind >> 2));
}

std::string DeviceIdentifier::description() const {
    // For example, device number 3 gives "usb(3)".
    return isUSB() ? "usb(" + std::to_string(deviceNumber()) + ")" : "wifi(" + wifiIdentifier() + ")";
}

bool isPhoneAppName(std::string_view appName) {
    // Exact, case-sensitive match against listedPhoneAppNames.
    return std::ranges::find(listedPhoneAppNames, appName) != listedPhoneAppNames.end();
}

void applyUSBSubtitle(DeviceCellState& cell, ConnectionStatus status, std::int64_t availableDiskSpace) {
    switch (status) {
    case ConnectionStatus::connecting: cell.subtitle = "Connecting..."; break;
    case ConnectionStatus::connected:
        // A negative space means it is not known, so only "Connected" is shown.
        cell.subtitle =
            availableDiskSpace < 0 ? "Connected" : "Connected (" + byteCountText(availableDiskSpace) + " available)";
        break;
    case ConnectionStatus::disconnected: cell.subtitle = "Open Sonavel on this device to connect"; break;
    }
}

void applyWiFiSubtitle(DeviceCellState& cell, ConnectionStatus status, std::int64_t availableDiskSpace) {
    // The Wi-Fi subtitle shows only when the phone is connected with a known space. Otherwise it
    // is hidden and its text is left as it was. The USB subtitle never touches subtitleHidden.
    if (status == ConnectionStatus::connected && availableDiskSpace >= 0) {
        cell.subtitle = byteCountText(availableDiskSpace) + " available";
        cell.subtitleHidden = false;
    } else {
        cell.subtitleHidden = true;
    }
}

std::string_view toString(DaemonAvailability availability) {
    switch (availability) {
    case DaemonAvailability::available: return "available";
    case DaemonAvailability::notRunning: return "notRunning";
    case DaemonAvailability::notInstalled: return "notInstalled";
    case DaemonAvailability::failing: return "failing";
    }
    // Reached only for a value outside the enumerators.
    return "available";
}

std::string missingDaemonText(SelectDeviceSection section, DaemonAvailability availability) {
    const bool usb = section == SelectDeviceSection::usbDevices;
    switch (availability) {
    case DaemonAvailability::available:
    // failing gives no text here, because daemonStatusText shows the state's own problem text for
    // it.
    case DaemonAvailability::failing: return {};
    case DaemonAvailability::notRunning:
        // usbmuxd is started when a phone is plugged in and ends with the last one unplugged,
        // so without a phone it is not running, and that is as it should be.
        return usb ? "USB phones show when plugged in (usbmuxd starts then).\n"
                     "If one does not show: sudo systemctl start usbmuxd"
                   : "Wi-Fi phones cannot be found: the Avahi daemon is not running.\n"
                     "Start it with: sudo systemctl start avahi-daemon";
    case DaemonAvailability::notInstalled:
        return usb ? "USB phones cannot be found: usbmuxd is not installed.\n"
                     "Install it with: sudo apt install usbmuxd"
                   : "Wi-Fi phones cannot be found: the Avahi daemon is not installed.\n"
                     "Install it with: sudo apt install avahi-daemon";
    }
    return {};
}

namespace {

// Whether this user may pass through a folder (search permission) or write to a socket, which
// is what connecting to a local socket takes.
bool mayUse(const std::string& path, bool folder) { return ::access(path.c_str(), folder ? X_OK : W_OK) == 0; }

} // namespace

std::string usbmuxFailureText(const std::string& socketPath, const Foundation::Error& error,
                              const std::function<bool(const std::string& path, bool folder)>& folderProbe) {
    // mayUse unless the caller supplies a probe, which lets the wording be checked without real
    // folders.
    const auto probe = folderProbe ? folderProbe : mayUse;
    const auto ns = error.nsError();
    // Errors from any other domain take code 0 and fall to the generic text.
    const int code = ns.domain == "NSPOSIXErrorDomain" ? ns.code : 0;
    const std::string restart = "If it stays so: sudo systemctl restart usbmuxd";
    switch (code) {
    case EACCES:
    case EPERM: {
        // The first folder on the way that this user may not pass, else the socket itself.
        std::string blocked;
        const std::filesystem::path path(socketPath);
        std::filesystem::path folder;
        // Probes each folder on the way, cumulatively: for /var/run/usbmuxd it checks "/", then
        // "/var", then "/var/run".
        for (const auto& part : path.parent_path()) {
            folder /= part;
            if (!probe(folder.string(), true)) {
                blocked = folder.string();
                break;
            }
        }
        if (!blocked.empty()) {
            return "USB phones cannot be listed: you are not allowed to use usbmuxd's socket " + socketPath +
                   ", because this user may not enter the folder " + blocked + ".\nCheck who may enter it: ls -ld " +
                   blocked;
        }
        // Every folder can be entered, so the socket file's own write permission is checked next.
        if (!probe(socketPath, false)) {
            return "USB phones cannot be listed: you are not allowed to use usbmuxd's socket " + socketPath +
                   " (permission denied: this user may not write to it).\nusbmuxd normally lets everyone use it; "
                   "check with: ls -l " +
                   socketPath;
        }
        // The file's permissions let the user in: something else (a security policy) says no.
        return "USB phones cannot be listed: you are not allowed to use usbmuxd's socket " + socketPath +
               " (permission denied, though its permissions let this user in: a security policy such as AppArmor "
               "refuses it).\nLook for the refusal with: sudo journalctl -k | grep -i denied";
    }
    // Errors from a daemon that dropped or did not answer the connection, which a retry may get
    // past.
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ETIMEDOUT:
        return "USB phones cannot be listed yet: usbmuxd at " + socketPath + " did not answer (" +
               ns.localizedDescription() + "); it may still be starting. Trying again.\n" + restart;
    case ENOTSOCK:
    case EPROTOTYPE:
        return "USB phones cannot be listed: " + socketPath + " is not usbmuxd's socket (" + ns.localizedDescription() +
               ").\n" + restart;
    case ENAMETOOLONG:
        return "USB phones cannot be listed: the socket path " + socketPath +
               " is too long for a local socket.\nGive a shorter path";
    default:
        return "USB phones cannot be listed: usbmuxd at " + socketPath + " cannot be used (" +
               ns.localizedDescription() + ").\n" + restart;
    }
}

KeyPairProblemTexts keyPairProblemTexts(const KeyPairError& error) {
    using Code = KeyPairError::Code;
    std::string what;
    switch (error.code) {
    case Code::secretServiceTimedOut: what = "The Secret Service (your keyring) did not answer in time."; break;
    case Code::secretServiceFailed: what = "The Secret Service (your keyring) could not hand over the key."; break;
    case Code::secretServiceUnavailable: what = "No Secret Service (keyring) is running."; break;
    case Code::keyFileFailed: what = "The key file could not be read or written."; break;
    case Code::invalidStoredKey: what = "The stored key is damaged: it is not a 32-byte key."; break;
    case Code::settingsFailed: what = "The record of where the key is kept could not be read or written."; break;
    case Code::noHomeFolder: what = "There is no home folder to keep the key in."; break;
    case Code::keyGenerationFailed: what = "A new key could not be made."; break;
    case Code::notReadYet: what = "The key has not been read yet."; break;
    }
    // For example, keyFileFailed with a message and a where gives the sentence, the message in
    // parentheses, then "The key lives in" with the where on its own line, then the closing line.
    std::string detail = what;
    if (!error.message.empty()) detail += " (" + error.message + ")";
    if (!error.where.empty()) {
        // For these two codes, where names the record of the key's place rather than the key
        // itself.
        const bool record = error.code == Code::settingsFailed || error.code == Code::noHomeFolder;
        detail += (record ? "\nThe record is " : "\nThe key lives in ") + error.where + ".";
    }
    detail += "\nPhones are listed once the key can be read; nothing is sent with any other key.";
    return {"Sonavel Transfer cannot read this computer's key pair", std::move(detail), "Try Again"};
}

std::shared_ptr<SelectDeviceViewModel> SelectDeviceViewModel::make(SelectDeviceSources sources) {
    return std::make_shared<SelectDeviceViewModel>(Passkey{}, std::move(sources));
}

SelectDeviceViewModel::SelectDeviceViewModel(Passkey, SelectDeviceSources sources) : sources_(std::move(sources)) {
    // The two headers exist before any list arrives, so row 0 is always the USB header.
    rows_ = {SelectDeviceRow::header(SelectDeviceSection::usbDevices),
             SelectDeviceRow::header(SelectDeviceSection::wifiDevices)};
}

// The timer and the daemon subscriptions go first, then the cells, the list subscriptions, and
// last the USB listen session.
SelectDeviceViewModel::~SelectDeviceViewModel() {
    updateTimer_.cancel();
    usbDaemonState_.cancel();
    avahiDaemonState_.cancel();
    // The cells' subscriptions go before the lists whose devices they watch.
    cells_.clear();
    cancelSavedAssign_.cancel();
    cancelConnectedAssign_.cancel();
    listenToken_.reset();
}

void SelectDeviceViewModel::viewDidLoad() {
    updateConfirmButton();
    sendChange();
}

void SelectDeviceViewModel::viewWillAppear() {
    // Without a loader, the lists start at once.
    if (!sources_.keyPair) {
        startLists();
        return;
    }
    // The status arrives on the main queue: the current one first, then every change (this
    // picker's retry or another's).
    std::weak_ptr<SelectDeviceViewModel> weak = weak_from_this();
    keyPairStatus_ =
        sources_.keyPair->statusPublisher().receiveOnMain().subscribe([weak](const KeyPairLoader::Status& status) {
            if (auto self = weak.lock()) self->keyPairStatusChanged(status);
        });
    // Started after subscribing, so every status it produces reaches keyPairStatusChanged.
    sources_.keyPair->start();
}

void SelectDeviceViewModel::keyPairStatusChanged(const KeyPairLoader::Status& status) {
    if (!keyPairStatus_) return; // the view went while this was on its way
    using State = KeyPairLoader::State;
    // notStarted counts as reading, so the picker shows the key being read until a result arrives.
    readingKeyPair_ = status.state == State::reading || status.state == State::notStarted;
    keyPairProblem_ = status.state == State::failed ? status.error : std::nullopt;
    // listsStarted_ keeps a later ready status, such as one after another picker's retry, from
    // starting the lists a second time.
    if (status.state == State::ready && !listsStarted_) startLists();
    sendChange();
}

void SelectDeviceViewModel::retryKeyPair() {
    // Only a failed load is retried.
    if (!sources_.keyPair || !keyPairProblem_) return;
    sources_.keyPair->retry();
}

void SelectDeviceViewModel::startLists() {
    std::weak_ptr<SelectDeviceViewModel> weak = weak_from_this();
    // The awaiting flags let the first arrival of each list apply at once, not spaced from the
    // last update.
    listsStarted_ = true;
    awaitingFirstUSB_ = true;
    awaitingFirstWiFi_ = true;

    // The daemons' states may come from their own threads; each change is said at once.
    const auto follow = [weak](const Foundation::AnyPublisher<DaemonState, Foundation::Never>& states,
                               DaemonState SelectDeviceViewModel::*field) {
        return states.receiveOnMain().subscribe([weak, field](const DaemonState& state) {
            auto self = weak.lock();
            // field picks usbDaemon_ or avahiDaemon_ through a pointer to member; an unchanged
            // state sends nothing.
            if (!self || (*self).*field == state) return;
            (*self).*field = state;
            self->sendChange();
        });
    };
    usbDaemonState_ = follow(sources_.usbDaemon, &SelectDeviceViewModel::usbDaemon_);
    avahiDaemonState_ = follow(sources_.avahiDaemon, &SelectDeviceViewModel::avahiDaemon_);

    // Wi-Fi: kept as received; the phones that run the phone app are picked when the list is
    // applied. The current list arrives during the subscription.
    cancelSavedAssign_ = sources_.wifiDevices.subscribe([weak](const SelectDeviceSources::DeviceList& devices) {
        auto self = weak.lock();
        if (!self) return;
        self->pendingWiFi_ = devices;
        // std::exchange gives true only for the first list, then clears the flag.
        self->scheduleUpdate(std::exchange(self->awaitingFirstWiFi_, false));
    });
    // The browser starts only after its list is subscribed to.
    if (sources_.startBrowser) sources_.startBrowser();

    // USB: received on the main queue; each phone gets (or keeps) its device when applied.
    cancelConnectedAssign_ =
        sources_.attachedDevices.receiveOnMain().subscribe([weak](const std::vector<USBMux::Device>& attached) {
            auto self = weak.lock();
            if (!self) return;
            self->pendingAttached_ = attached;
            self->scheduleUpdate(std::exchange(self->awaitingFirstUSB_, false));
        });

    // Drops any earlier session before starting anew; a failed start leaves no token, and the USB
    // section stays empty.
    listenToken_.reset();
    if (sources_.startListener) {
        if (auto token = sources_.startListener()) listenToken_ = std::move(*token);
    }
}

void SelectDeviceViewModel::viewDidDisappear() {
    // Cancelled first, so a status still on its way is ignored by the check in
    // keyPairStatusChanged.
    keyPairStatus_.cancel();
    stopLists();
}

void SelectDeviceViewModel::stopLists() {
    // Makes stopping a no-op when the lists never started, for example while the key pair never
    // became ready.
    if (!listsStarted_) return;
    listsStarted_ = false;
    listenToken_.reset();
    cancelSavedAssign_.cancel();
    cancelConnectedAssign_.cancel();
    usbDaemonState_.cancel();
    avahiDaemonState_.cancel();
    if (sources_.cancelBrowser) sources_.cancelBrowser();
}

std::string SelectDeviceViewModel::daemonStatusText() const {
    const auto said = [](SelectDeviceSection section, const DaemonState& state) {
        return state.availability == DaemonAvailability::failing ? state.problem
                                                                 : missingDaemonText(section, state.availability);
    };
    auto text = said(SelectDeviceSection::usbDevices, usbDaemon_);
    const auto wifi = said(SelectDeviceSection::wifiDevices, avahiDaemon_);
    // The blank line separates the two texts only when both exist.
    if (!text.empty() && !wifi.empty()) text += "\n\n";
    return text + wifi;
}

void SelectDeviceViewModel::scheduleUpdate(bool soon) {
    if (updating_) return; // the update under way takes it, or schedules the next one
    auto queue = Foundation::MainQueue::current();
    const auto now = queue->now();
    auto due = now;
    // With lastUpdate_ at t=1000 ms and an updateInterval of 300 ms, a call at t=1100 ms is due at
    // 1300 ms; soon, or no earlier update, means due now.
    if (!soon && lastUpdate_) due = std::max(now, *lastUpdate_ + updateInterval);
    // A timer already due at or before this time covers the new request; only a sooner due
    // reschedules.
    if (updateDue_ && *updateDue_ <= due) return;
    updateDue_ = due;
    std::weak_ptr<SelectDeviceViewModel> weak = weak_from_this();
    updateTimer_ = queue->scheduleTimer(due - now, [weak] {
        if (auto self = weak.lock()) self->applyUpdate();
    });
}

std::vector<SelectDeviceViewModel::USBEntry>
SelectDeviceViewModel::mapAttached(const std::vector<USBMux::Device>& attached) const {
    std::unordered_map<std::uint32_t, const USBEntry*> listed;
    listed.reserve(connectedDevices_.size());
    // Pointers into connectedDevices_ stay valid because this const method does not change it.
    for (const auto& entry : connectedDevices_) listed.emplace(entry.deviceNumber, &entry);

    std::vector<USBEntry> mapped;
    std::unordered_set<std::uint32_t> seen;
    for (const auto& phone : attached) {
        // The same number twice in one list is the same phone: its one row stays where it was.
        if (!seen.insert(phone.id).second) continue;
        if (auto reused = listed.find(phone.id); reused != listed.end()) {
            // A phone already listed keeps its entry and device object, so its cell is not
            // rebuilt.
            mapped.push_back(*reused->second);
            continue;
        }
        auto device = sources_.makeUSBDevice ? sources_.makeUSBDevice(phone) : nullptr;
        // A phone whose device cannot be made, for example with no key pair, gets no row.
        if (device) mapped.push_back(USBEntry{phone.id, std::move(device)});
    }
    return mapped;
}

SelectDeviceSources::DeviceList SelectDeviceViewModel::listedPhones(const SelectDeviceSources::DeviceList& devices) {
    // One row per identifier: a later device of a listed identifier replaces the earlier one.
    SelectDeviceSources::DeviceList unique;
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& device : devices) {
        // Null devices and devices running other apps are left out.
        if (!device || !isPhoneAppName(device->appName())) continue;
        auto [found, added] = position.emplace(device->identifier(), unique.size());
        if (added) {
            unique.push_back(device);
        } else {
            // The later device replaces the earlier one in its place: A1, B, A2 give [A2, B].
            unique[found->second] = device;
        }
    }
    return unique;
}

void SelectDeviceViewModel::applyUpdate() {
    updateTimer_ = Foundation::Cancellable();
    updateDue_.reset();
    lastUpdate_ = Foundation::MainQueue::current()->now();
    const bool listsChanged = pendingAttached_ || pendingWiFi_;
    // While set, selectionDidChange ignores the view's selection moves and scheduleUpdate defers
    // to the end of this update.
    updating_ = true;

    SelectDeviceRowChanges changes;
    if (listsChanged) {
        auto identifiers = [](const auto& list, auto key) {
            std::vector<DeviceIdentifier> ids;
            ids.reserve(list.size());
            for (const auto& entry : list) ids.push_back(key(entry));
            return ids;
        };
        auto usbKey = [](const USBEntry& entry) { return DeviceIdentifier::usb(entry.deviceNumber); };
        auto wifiKey = [](const auto& device) { return DeviceIdentifier::wifi(device->identifier()); };
        // The identifiers before are read before the lists are replaced, so the diff sees the rows
        // the view last had.
        const auto usbBefore = identifiers(connectedDevices_, usbKey);
        const auto wifiBefore = identifiers(savedDevices_, wifiKey);
        if (pendingAttached_) connectedDevices_ = mapAttached(*std::exchange(pendingAttached_, std::nullopt));
        if (pendingWiFi_) savedDevices_ = listedPhones(*std::exchange(pendingWiFi_, std::nullopt));
        const auto usbAfter = identifiers(connectedDevices_, usbKey);
        const auto wifiAfter = identifiers(savedDevices_, wifiKey);

        // The USB rows follow their header (row 0); the Wi-Fi rows follow theirs, which comes
        // after the USB rows as they are once the USB changes are applied.
        appendListChanges<DeviceIdentifier, DeviceIdentifierHash>(changes, usbBefore, usbAfter, 1);
        // With two USB phones after the update, the Wi-Fi header is row 3 and the first Wi-Fi row
        // is 4, which is 2 + 2.
        appendListChanges<DeviceIdentifier, DeviceIdentifierHash>(changes, wifiBefore, wifiAfter,
                                                                  2 + static_cast<int>(usbAfter.size()));

        rows_.clear();
        rows_.reserve(usbAfter.size() + wifiAfter.size() + 2);
        rowIndex_.clear();
        rowIndex_.reserve(usbAfter.size() + wifiAfter.size());
        rows_.push_back(SelectDeviceRow::header(SelectDeviceSection::usbDevices));
        for (const auto& id : usbAfter) {
            rowIndex_.emplace(id, static_cast<int>(rows_.size()));
            rows_.push_back(SelectDeviceRow::device(id));
        }
        rows_.push_back(SelectDeviceRow::header(SelectDeviceSection::wifiDevices));
        for (const auto& id : wifiAfter) {
            rowIndex_.emplace(id, static_cast<int>(rows_.size()));
            rows_.push_back(SelectDeviceRow::device(id));
        }

        // Rows that went lose their cells; new rows, and rows whose device object changed,
        // get one.
        std::erase_if(cells_, [&](const auto& entry) { return !rowIndex_.contains(entry.first); });
        auto ensureCell = [&](const DeviceIdentifier& id, const std::shared_ptr<TransferDevice>& device) {
            auto cell = cells_.find(id);
            // A different device object for the same identifier, for example a rediscovered Wi-Fi
            // phone, gets a fresh cell.
            if (cell == cells_.end() || cell->second.device.lock() != device) makeCell(id, device);
        };
        for (std::size_t i = 0; i < connectedDevices_.size(); ++i) ensureCell(usbAfter[i], connectedDevices_[i].device);
        for (std::size_t i = 0; i < savedDevices_.size(); ++i) ensureCell(wifiAfter[i], savedDevices_[i]);

        // A selection whose row went is dropped, and the confirm button follows below.
        if (selected_ && !rowIndex_.contains(*selected_)) selected_.reset();
    }

    // Rows whose cell shows something new since the view was last told.
    std::vector<int> changedRows;
    for (const auto& id : changedCells_) {
        auto row = rowIndex_.find(id);
        auto cell = cells_.find(id);
        if (row == rowIndex_.end() || cell == cells_.end()) continue;
        // A cell changed and changed back shows the same state, so its row is not updated.
        if (cell->second.state == cell->second.shown) continue;
        cell->second.shown = cell->second.state;
        changedRows.push_back(row->second);
    }
    changedCells_.clear();
    appendUpdates(changes, std::move(changedRows));

    // The view applies the changes row by row; its selection moves with them meanwhile.
    if (!changes.empty()) rowChanges_.send(changes);
    updating_ = false;
    if (listsChanged) updateConfirmButton();
    if (listsChanged || !changes.empty()) sendChange();
    // Anything that arrived while the view was being told waits for the next update.
    if (pendingAttached_ || pendingWiFi_ || !changedCells_.empty()) scheduleUpdate(false);
}

void SelectDeviceViewModel::makeCell(const DeviceIdentifier& identifier,
                                     const std::shared_ptr<TransferDevice>& device) {
    // try_emplace keeps an existing cell for the identifier; added says whether the row is new.
    auto [entry, added] = cells_.try_emplace(identifier);
    auto& cell = entry->second;
    // Starts from an empty subscription set, so an earlier device no longer feeds this cell.
    cell.subscriptions = Foundation::CancellableSet();
    cell.device = device;
    cell.state = DeviceCellState{};
    cell.state.buttonHidden = true; // the remove button belongs to the paired-device window
    // Wi-Fi subtitles show free space in a monospaced font; USB subtitles show connection text.
    cell.state.monospacedSubtitle = !identifier.isUSB();
    if (device) {
        std::weak_ptr<SelectDeviceViewModel> weak = weak_from_this();
        // The cell is looked up again by identifier on each change, because cells_ may have
        // changed since. A change for a cell that went is dropped.
        auto changed = [weak, identifier](const std::function<void(DeviceCellState&)>& change) {
            auto self = weak.lock();
            if (!self) return;
            auto found = self->cells_.find(identifier);
            if (found == self->cells_.end()) return;
            change(found->second.state);
            self->cellDidChange(identifier);
        };
        cell.subscriptions.insert(device->namePublisher().subscribe(
            [changed](const std::string& name) { changed([&](DeviceCellState& state) { state.title = name; }); }));
        const bool usb = identifier.isUSB();
        // combineLatest gives one subtitle from the latest status and space together.
        cell.subscriptions.insert(
            Foundation::combineLatest(device->statusPublisher(), device->availableDiskSpacePublisher())
                .subscribe([changed, usb](const std::pair<ConnectionStatus, std::int64_t>& latest) {
                    changed([&](DeviceCellState& state) {
                        if (usb) {
                            applyUSBSubtitle(state, latest.first, latest.second);
                        } else {
                            applyWiFiSubtitle(state, latest.first, latest.second);
                        }
                    });
                }));
    }
    // Changes that arrive during a new row's subscriptions are already in state, so they are not
    // sent as updates.
    if (added) {
        // A new row is inserted with what it shows now.
        cell.shown = cell.state;
    } else {
        // A row that stays with a new device: updated if it shows something else.
        changedCells_.insert(identifier);
    }
}

void SelectDeviceViewModel::cellDidChange(const DeviceIdentifier& identifier) {
    changedCells_.insert(identifier);
    scheduleUpdate(false);
}

std::shared_ptr<TransferDevice> SelectDeviceViewModel::deviceFor(const DeviceIdentifier& identifier) const {
    auto row = rowIndex_.find(identifier);
    if (row == rowIndex_.end()) return nullptr;
    if (identifier.isUSB()) {
        // USB rows start after the header at row 0, so row r is entry r - 1. Wi-Fi rows follow the
        // second header: with two USB phones, row 4 is entry 4 - 2 - 2 = 0.
        const auto index = static_cast<std::size_t>(row->second - 1);
        return index < connectedDevices_.size() ? connectedDevices_[index].device : nullptr;
    }
    const auto index = static_cast<std::size_t>(row->second - 2) - connectedDevices_.size();
    return index < savedDevices_.size() ? savedDevices_[index] : nullptr;
}

const DeviceCellState* SelectDeviceViewModel::cell(const DeviceIdentifier& identifier) const {
    auto found = cells_.find(identifier);
    return found == cells_.end() ? nullptr : &found->second.state;
}

bool SelectDeviceViewModel::shouldSelectRow(int row) const {
    // Headers and rows out of range cannot be selected.
    return row >= 0 && row < static_cast<int>(rows_.size()) && !rows_[static_cast<std::size_t>(row)].isHeader();
}

std::optional<int> SelectDeviceViewModel::selectedRow() const {
    if (!selected_) return std::nullopt;
    auto row = rowIndex_.find(*selected_);
    return row == rowIndex_.end() ? std::nullopt : std::optional(row->second);
}

void SelectDeviceViewModel::selectionDidChange(std::optional<int> row) {
    // While rows change the view's selection moves with them; it is not the user's.
    if (updating_) return;
    // Any other row, or none, clears the selection.
    selected_.reset();
    if (row && shouldSelectRow(*row)) selected_ = rows_[static_cast<std::size_t>(*row)].identifier;
    updateConfirmButton();
    sendChange();
}

void SelectDeviceViewModel::updateConfirmButton() {
    bool enabled = false;
    if (selected_) {
        // A Wi-Fi phone can be confirmed in any status; a USB phone only while connected.
        if (!selected_->isUSB()) {
            enabled = true;
        } else {
            auto device = deviceFor(*selected_);
            enabled = device && device->status() == ConnectionStatus::connected;
        }
    }
    confirmEnabled_ = enabled;
}

void SelectDeviceViewModel::handleDoubleClickSelection() {
    if (!selected_) return;
    const auto identifier = *selected_;
    auto device = deviceFor(identifier);
    if (!device) return;
    // The same rule as the confirm button: a USB phone must be connected.
    if (identifier.isUSB() && device->status() != ConnectionStatus::connected) return;
    if (auto delegate = delegate_.lock()) delegate->selectDeviceDidSelect(device);
}

void SelectDeviceViewModel::cancelDeviceSelection() {
    // The delegate ends the picker's sheet; with no delegate, nothing happens.
    if (auto delegate = delegate_.lock()) delegate->selectDeviceDidCancel();
}

} // namespace Sonavel_Transfer
