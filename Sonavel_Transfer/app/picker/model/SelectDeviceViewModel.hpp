#pragma once
// The device picker: the phones a transfer window can send to, in two sections (phones attached
// by USB, as the usbmux daemon lists them, and phones on the local network found by Bonjour that
// run the phone app), each row with the phone's name and a live subtitle. Confirming a row hands
// its device to the delegate (the transfer window); cancelling tells the delegate so. The picker
// never ends its own sheet.
//
// Both sections' headers are always there. A USB phone keeps one device object for as long as
// its device number stays listed, so its connection and status carry over between list changes.
// A device number or a Wi-Fi identifier is the key of its row: a duplicate in a list replaces
// the earlier entry in place instead of adding a second row for the same phone.
//
// Rows change in place: each update is handed to the view as row-level changes (rowChanges()),
// worked out by the rows' keys in time linear in the lists, and a phone whose name, status or
// free space changes updates its own row only when what the row shows changed.
//
// The confirm button is worked out on a selection change, after each new list and when the view
// loads, and at no other time: a listed phone whose status changes does not change it (a double
// click still looks at the status of the moment).
//
// The phones' devices speak with the computer's key pair, so the lists start only once the
// process has read it (sources.keyPair). While it cannot be read the picker says so, with what
// failed and where the key lives, and offers to try again; once the key is there the lists
// start, phones seen before included.
//
// The lists come from two daemons: usbmuxd for the USB phones, Avahi for the Wi-Fi phones.
// While one cannot be reached (or is there but cannot be used: permission denied on usbmuxd's
// socket, say) its section stays empty, and the picker says why in a line of its own, with
// what the user can do (daemonStatusText()); the line goes once the daemon answers, and the
// section fills by itself.
//
// Main queue only. The USB list may be published on the listener's own queue; it is received on
// the main queue.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/MainQueue.hpp"
#include "Foundation/PassthroughSubject.hpp"
#include "Foundation/Publisher.hpp"
#include "Noise/KeyPair.hpp"
#include "SonavelConnect/ConnectionStatus.hpp"
#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "common/model/ChangePublisher.hpp"
#include "picker/model/DeviceCell.hpp"
#include "picker/model/RowChanges.hpp"
#include "USBMux/Protocol.hpp"

namespace SonavelConnect {
class TransferDevice;
} // namespace SonavelConnect

namespace USBMux {
class DeviceListener;
} // namespace USBMux

namespace Sonavel_Transfer {

class SelectDeviceDelegate;

enum class SelectDeviceSection { usbDevices = 0, wifiDevices = 1 };
// None for any raw value but 0 and 1.
std::optional<SelectDeviceSection> selectDeviceSection(int rawValue);
// "USB Devices", "Wi-Fi Devices".
std::string sectionTitle(SelectDeviceSection section);

// The key of one device row: the daemon's device number of a USB phone, or the identifier of a
// Wi-Fi device.
class DeviceIdentifier {
public:
    static DeviceIdentifier usb(std::uint32_t deviceNumber) { return DeviceIdentifier(deviceNumber); }
    static DeviceIdentifier wifi(std::string identifier) { return DeviceIdentifier(std::move(identifier)); }

    bool isUSB() const { return std::holds_alternative<std::uint32_t>(value_); }
    std::uint32_t deviceNumber() const { return std::get<std::uint32_t>(value_); }
    const std::string& wifiIdentifier() const { return std::get<std::string>(value_); }
    SelectDeviceSection section() const {
        return isUSB() ? SelectDeviceSection::usbDevices : SelectDeviceSection::wifiDevices;
    }
    std::string description() const; // "usb(3)", "wifi(WiFiDevice_...)"

    auto operator<=>(const DeviceIdentifier&) const = default;

private:
    explicit DeviceIdentifier(std::variant<std::uint32_t, std::string> value) : value_(std::move(value)) {}
    std::variant<std::uint32_t, std::string> value_;
};

// Hashes the kind (0 for USB, 1 for Wi-Fi), then the payload.
struct DeviceIdentifierHash {
    std::size_t operator()(const DeviceIdentifier& identifier) const noexcept;
};

// The app identifiers of the phone app; other Wi-Fi services are not listed.
inline constexpr std::array<std::string_view, 2> listedPhoneAppNames = {"co.quillstream.sonavel-ios",
                                                                        "co.quillstream.sonavel-ios-internal"};
bool isPhoneAppName(std::string_view appName);

// The subtitle of a row for a status and a free-space figure (negative: not known yet).
// USB rows only change their text; Wi-Fi rows show "<size> available" while connected with a
// figure, and otherwise hide the subtitle, leaving its text as it was.
void applyUSBSubtitle(DeviceCellState& cell, SonavelConnect::ConnectionStatus status, std::int64_t availableDiskSpace);
void applyWiFiSubtitle(DeviceCellState& cell, SonavelConnect::ConnectionStatus status, std::int64_t availableDiskSpace);

// What the picker knows of a daemon that a phone list comes from. `available`: nothing known
// against it (it answered, or has not been heard of yet). `failing`: it is there but cannot be
// used (permission denied on its socket, a connection reset while it starts...).
enum class DaemonAvailability { available, notRunning, notInstalled, failing };
std::string_view toString(DaemonAvailability availability);

// A daemon's availability and, while it is `failing`, what the user is told about it.
struct DaemonState {
    DaemonAvailability availability = DaemonAvailability::available;
    std::string problem; // `failing` only: what is wrong, then on a line of its own what to do

    DaemonState() = default;
    DaemonState(DaemonAvailability availability) : availability(availability) {} // implicit: a state without words
    DaemonState(DaemonAvailability availability, std::string problem)
        : availability(availability), problem(std::move(problem)) {}
    bool operator==(const DaemonState&) const = default;
};

// What the picker says of the daemon of a section (usbmuxd for USB, Avahi for Wi-Fi) that
// cannot be reached: which phones cannot be found, then on a line of its own the command that
// helps. Empty while the daemon is available, and for `failing` (its state carries its words).
std::string missingDaemonText(SelectDeviceSection section, DaemonAvailability availability);

// What the picker says when usbmuxd's socket at `socketPath` is there but connecting to it, or
// asking it for the phones, failed with `error` (an errno of NSPOSIXErrorDomain, or another
// error): which socket, what went wrong in plain words, then on a line of its own what the user
// can do. For permission denied it names the folder that does not let this user through, or
// the socket itself, or else a security policy. `folderProbe` tells whether this user may pass
// a folder (folder true) or write to the socket (access(2) unless given).
std::string usbmuxFailureText(const std::string& socketPath, const Foundation::Error& error,
                              const std::function<bool(const std::string& path, bool folder)>& folderProbe = {});

// One row of the table: a section header, or a device row.
struct SelectDeviceRow {
    SelectDeviceSection section = SelectDeviceSection::usbDevices;
    std::optional<DeviceIdentifier> identifier; // none: the section's header

    static SelectDeviceRow header(SelectDeviceSection section) { return {section, std::nullopt}; }
    static SelectDeviceRow device(const DeviceIdentifier& identifier) { return {identifier.section(), identifier}; }

    bool isHeader() const { return !identifier; }
    // 48 for a device row, 32 for a header.
    double height() const { return identifier ? 48.0 : 32.0; }
    bool operator==(const SelectDeviceRow&) const = default;
};

// Where the picker's phones come from. systemSelectDeviceSources() gives the real ones; tests
// and scenes give their own.
struct SelectDeviceSources {
    using DeviceList = std::vector<std::shared_ptr<SonavelConnect::TransferDevice>>;

    // The attached phones, on any thread; the current list on subscription.
    Foundation::AnyPublisher<std::vector<USBMux::Device>, Foundation::Never> attachedDevices;
    // Starts the listener's daemon connection without waiting for the daemon; the token keeps
    // nothing open by itself. A failure leaves the USB section empty.
    std::function<std::expected<std::shared_ptr<void>, Foundation::Error>()> startListener;
    // The device of a newly listed phone (a USBDevice with the computer's key pair); null when
    // none can be made (no key pair): the phone is then left out.
    std::function<std::shared_ptr<SonavelConnect::TransferDevice>(const USBMux::Device&)> makeUSBDevice;

    // The Wi-Fi devices, on the main queue; the current list on subscription.
    Foundation::AnyPublisher<DeviceList, Foundation::Never> wifiDevices;
    std::function<void()> startBrowser;
    std::function<void()> cancelBrowser;

    // Whether the usbmux daemon and the Avahi daemon can be reached, on any thread; the current
    // state on subscription. A publisher that sends nothing leaves its daemon `available`.
    Foundation::AnyPublisher<DaemonState, Foundation::Never> usbDaemon;
    Foundation::AnyPublisher<DaemonState, Foundation::Never> avahiDaemon;

    // Keeps the listener and the discovery for as long as the picker lives.
    std::shared_ptr<void> owner;

    // The process's read of the computer's key pair: the lists start once it has the key.
    // Null: the sources need no key of the process's (scripted sources, a key given by a test).
    std::shared_ptr<KeyPairLoader> keyPair;
};

struct SystemSelectDeviceOptions {
    std::string usbmuxSocketPath = std::string(USBMux::defaultSocketPath);
    // The computer's key pair for each new device; KeyPair::current() unless given.
    std::function<std::expected<Noise::KeyPair, Foundation::Error>()> keyPair;
    // While the picker shows, a listener that cannot reach the usbmux daemon (for whatever
    // reason: no socket, nobody behind it, permission denied, a reset while it starts), or
    // whose daemon went away, tries again after this long. The daemon starts when a phone is
    // plugged in and ends with the last one unplugged.
    std::chrono::milliseconds usbmuxRetryInterval{2000};
    // The listener to use; a new one on usbmuxSocketPath unless given (a test watches its own).
    std::shared_ptr<USBMux::DeviceListener> listener;
    // Where the daemons' programs are looked for, to tell one that is not installed from one
    // that is not running.
    std::vector<std::string> daemonProgramFolders{"/usr/sbin", "/usr/local/sbin", "/sbin"};
};

// The usbmux daemon through a DeviceListener, Bonjour through a WiFiDeviceDiscovery; USB
// phones become USBDevices. Without a key pair in the options the sources wait for the
// process's (KeyPair::loader()).
SelectDeviceSources systemSelectDeviceSources(SystemSelectDeviceOptions options = {});

// What the picker shows while the computer's key pair cannot be read: what failed, where the
// key lives, and the button that reads it again.
struct KeyPairProblemTexts {
    std::string title;
    std::string detail;
    std::string retryTitle;
    bool operator==(const KeyPairProblemTexts&) const = default;
};
KeyPairProblemTexts keyPairProblemTexts(const KeyPairError& error);

// The rows' changes as the picker's item model takes them: device rows by their identifier;
// the two header rows never change.
using SelectDeviceRowChanges = RowChangeBatch<DeviceIdentifier>;

class SelectDeviceViewModel : public ChangePublisher, public std::enable_shared_from_this<SelectDeviceViewModel> {
    class Passkey {
        explicit Passkey() = default;
        friend class SelectDeviceViewModel;
    };

public:
    struct USBEntry {
        std::uint32_t deviceNumber = 0;
        std::shared_ptr<SonavelConnect::TransferDevice> device;
    };

    // New lists and row contents reach the view at most once per interval (a crowded network
    // republishes its list several times a second per phone). The first list of each source
    // after the view appears is applied at the next turn of the main queue.
    static constexpr std::chrono::milliseconds updateInterval{250};

    static std::shared_ptr<SelectDeviceViewModel> make(SelectDeviceSources sources);
    SelectDeviceViewModel(Passkey, SelectDeviceSources sources);
    ~SelectDeviceViewModel();
    SelectDeviceViewModel(const SelectDeviceViewModel&) = delete;
    SelectDeviceViewModel& operator=(const SelectDeviceViewModel&) = delete;

    void setDelegate(std::weak_ptr<SelectDeviceDelegate> delegate) { delegate_ = std::move(delegate); }

    // ---- The view's life ----
    void viewDidLoad();
    // Subscribes to both lists, starts the browser and the USB listener.
    void viewWillAppear();
    // Drops the listener's token, both list subscriptions, and cancels the browser.
    void viewDidDisappear();

    // ---- The table ----
    const std::vector<SelectDeviceRow>& rows() const { return rows_; }
    // Each applied update of rows() and of the rows' cells, sent before sendChange(); inserted
    // rows come with their cells filled.
    Foundation::AnyPublisher<SelectDeviceRowChanges, Foundation::Never> rowChanges() const {
        return rowChanges_.publisher();
    }
    // True exactly for device rows.
    bool shouldSelectRow(int row) const;
    // The table's selection changed (none: no row selected). The selection belongs to its
    // phone: it follows the row through updates and goes when the row goes.
    void selectionDidChange(std::optional<int> row);
    std::optional<int> selectedRow() const;
    // What a device row shows; null for an unknown row.
    const DeviceCellState* cell(const DeviceIdentifier& identifier) const;
    bool confirmEnabled() const { return confirmEnabled_; }
    // The entry to the paired-device window stays hidden in the picker.
    static constexpr bool manageDevicesButtonHidden = true;

    // ---- Actions ----
    // Double click and the confirm button.
    void handleDoubleClickSelection();
    void cancelDeviceSelection();

    // ---- The lists ----
    const std::vector<USBEntry>& connectedDevices() const { return connectedDevices_; }
    const SelectDeviceSources::DeviceList& savedDevices() const { return savedDevices_; }
    // Whether the listener's token is held (the listener was started and did not fail).
    bool isListening() const { return listenToken_ != nullptr; }

    // ---- The computer's key pair ----
    // What failed, while the key pair cannot be read (the lists have not started); none while it
    // is being read or once it is there.
    const std::optional<KeyPairError>& keyPairProblem() const { return keyPairProblem_; }
    bool isReadingKeyPair() const { return readingKeyPair_; }
    // Whether the phone lists are followed (the view is shown and the key pair is there).
    bool listsStarted() const { return listsStarted_; }
    // The user's "Try Again": reads the key pair once more.
    void retryKeyPair();

    // ---- The daemons ----
    // As last reported while the lists are followed.
    DaemonAvailability usbDaemon() const { return usbDaemon_.availability; }
    DaemonAvailability avahiDaemon() const { return avahiDaemon_.availability; }
    const DaemonState& usbDaemonState() const { return usbDaemon_; }
    // The text of each daemon that cannot be reached or used (USB first), a blank line between
    // them; empty when nothing is wrong.
    std::string daemonStatusText() const;

private:
    struct Cell {
        std::weak_ptr<SonavelConnect::TransferDevice> device;
        DeviceCellState state;
        DeviceCellState shown; // as the view was last told
        Foundation::CancellableSet subscriptions;
    };
    using IdentifierSet = std::unordered_set<DeviceIdentifier, DeviceIdentifierHash>;

    void keyPairStatusChanged(const KeyPairLoader::Status& status);
    void startLists();
    void stopLists();
    void scheduleUpdate(bool soon);
    void applyUpdate();
    std::vector<USBEntry> mapAttached(const std::vector<USBMux::Device>& attached) const;
    static SelectDeviceSources::DeviceList listedPhones(const SelectDeviceSources::DeviceList& devices);
    void makeCell(const DeviceIdentifier& identifier, const std::shared_ptr<SonavelConnect::TransferDevice>& device);
    void cellDidChange(const DeviceIdentifier& identifier);
    void updateConfirmButton();
    std::shared_ptr<SonavelConnect::TransferDevice> deviceFor(const DeviceIdentifier& identifier) const;

    SelectDeviceSources sources_;
    std::weak_ptr<SelectDeviceDelegate> delegate_;
    std::vector<USBEntry> connectedDevices_;
    SelectDeviceSources::DeviceList savedDevices_;
    std::vector<SelectDeviceRow> rows_;
    std::unordered_map<DeviceIdentifier, int, DeviceIdentifierHash> rowIndex_;
    std::optional<DeviceIdentifier> selected_;
    bool confirmEnabled_ = false;
    std::unordered_map<DeviceIdentifier, Cell, DeviceIdentifierHash> cells_;
    Foundation::PassthroughSubject<SelectDeviceRowChanges> rowChanges_;

    // Received and not yet shown.
    std::optional<std::vector<USBMux::Device>> pendingAttached_;
    std::optional<SelectDeviceSources::DeviceList> pendingWiFi_;
    IdentifierSet changedCells_;
    bool awaitingFirstUSB_ = false;
    bool awaitingFirstWiFi_ = false;
    bool updating_ = false;
    Foundation::Cancellable updateTimer_;
    std::optional<Foundation::MainQueue::Clock::time_point> updateDue_;
    std::optional<Foundation::MainQueue::Clock::time_point> lastUpdate_;

    std::optional<KeyPairError> keyPairProblem_;
    bool readingKeyPair_ = false;
    bool listsStarted_ = false;
    Foundation::Cancellable keyPairStatus_;

    Foundation::Cancellable cancelSavedAssign_;
    Foundation::Cancellable cancelConnectedAssign_;
    std::shared_ptr<void> listenToken_;

    DaemonState usbDaemon_;
    DaemonState avahiDaemon_;
    Foundation::Cancellable usbDaemonState_;
    Foundation::Cancellable avahiDaemonState_;
};

} // namespace Sonavel_Transfer
