#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "Foundation/NSError.hpp"
#include "Foundation/Published.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "picker/model/SelectDeviceViewModel.hpp"
#include "Sonavel_Transfer/usb/USBDevice.hpp"
#include "Sonavel_Transfer/wifi/WiFiDeviceDiscovery.hpp"
#include "USBMux/DeviceListener.hpp"

namespace Sonavel_Transfer {

namespace {

struct SystemSources {
    std::shared_ptr<USBMux::DeviceListener> listener;
    std::shared_ptr<WiFiDeviceDiscovery> discovery;
    std::vector<std::string> programFolders;
    std::chrono::milliseconds retryInterval{2000};
    Foundation::Published<DaemonState> usbDaemon{DaemonAvailability::available};
    // Set by the browser's state reports, on the Avahi thread.
    std::shared_ptr<Foundation::Published<DaemonState>> avahiDaemon =
        std::make_shared<Foundation::Published<DaemonState>>(DaemonAvailability::available);
    // Main queue: the last failure to reach the usbmux daemon that was logged; empty once it
    // answered. A failure is logged once for as long as it lasts, however often it is asked.
    std::string loggedUSBFailure;
};

// A daemon that does not answer: installed but not running, or not installed at all.
DaemonAvailability missingDaemon(const std::vector<std::string>& folders, const std::string& program) {
    for (const auto& folder : folders) {
        std::error_code ignored;
        if (std::filesystem::exists(std::filesystem::path(folder) / program, ignored))
            return DaemonAvailability::notRunning;
    }
    return DaemonAvailability::notInstalled;
}

// What connecting to a local socket gives when no daemon is behind it: no socket file, or one
// that nobody listens on.
bool meansNoDaemon(const Foundation::Error& error) {
    const auto ns = error.nsError();
    return ns.domain == "NSPOSIXErrorDomain" && (ns.code == ENOENT || ns.code == ECONNREFUSED);
}

// The picker's hold on the USB list while its view shows (the listen token it keeps): starts
// the listener, and starts it again a while after the daemon could not be reached, could not
// be used, or went away, until the picker drops it. usbmuxd comes and goes with the phones
// plugged in. Main queue only.
class USBListenSession : public std::enable_shared_from_this<USBListenSession> {
public:
    USBListenSession(std::weak_ptr<SystemSources> owner, std::shared_ptr<Foundation::MainQueue> main)
        : owner_(std::move(owner)), main_(std::move(main)) {}

    void start() {
        auto owner = owner_.lock();
        if (!owner) return;
        std::weak_ptr<USBListenSession> weak = weak_from_this();
        owner->listener->startAsync([weak, main = main_](std::expected<USBMux::ListenToken, Foundation::Error> result) {
            main->post([weak, result] {
                if (auto self = weak.lock()) self->started(result);
            });
        });
    }

private:
    void started(const std::expected<USBMux::ListenToken, Foundation::Error>& result) {
        auto owner = owner_.lock();
        if (!owner) return;
        if (!result) {
            const auto& error = result.error();
            const auto line = "cannot list the USB phones: " + error.localizedDescription();
            if (owner->loggedUSBFailure != line) {
                AppLog::ui.error(line);
                owner->loggedUSBFailure = line;
            }
            const DaemonState state =
                meansNoDaemon(error)
                    ? DaemonState(missingDaemon(owner->programFolders, "usbmuxd"))
                    : DaemonState(DaemonAvailability::failing, usbmuxFailureText(owner->listener->socketPath(), error));
            if (owner->usbDaemon.value() != state) owner->usbDaemon = state;
            retryLater(owner->retryInterval);
            return;
        }
        owner->loggedUSBFailure.clear();
        if (owner->usbDaemon.value() != DaemonState()) owner->usbDaemon = DaemonState();
        // A later start while the connection is open gets the same connection: one callback
        // of this showing's on it at a time, gone with the showing.
        std::weak_ptr<USBListenSession> weak = weak_from_this();
        closed_ = result->whenClosed([weak, main = main_] {
            main->post([weak] {
                if (auto self = weak.lock()) self->retryLater(self->interval());
            });
        });
    }

    // A connection that ends is asked again after the interval, not at once: a daemon that
    // takes connections and drops them must not be asked in a loop.
    void retryLater(std::chrono::milliseconds delay) {
        std::weak_ptr<USBListenSession> weak = weak_from_this();
        retry_ = main_->scheduleTimer(delay, [weak] {
            if (auto self = weak.lock()) self->start();
        });
    }

    std::chrono::milliseconds interval() const {
        auto owner = owner_.lock();
        return owner ? owner->retryInterval : std::chrono::milliseconds(0);
    }

    std::weak_ptr<SystemSources> owner_;
    std::shared_ptr<Foundation::MainQueue> main_;
    Foundation::Cancellable retry_;
    Foundation::Cancellable closed_;
};

// The process's key pair once read (the picker starts its lists only then); never blocks.
std::expected<Noise::KeyPair, Foundation::Error> computerKeyPair() {
    auto keyPair = KeyPair::current();
    if (keyPair) return std::move(*keyPair);
    AppLog::ui.error("no key pair for a listed phone: " + keyPair.error().message);
    return std::unexpected(Foundation::Error(Foundation::NSError(
        "Sonavel_Transfer.KeyPairError", static_cast<int>(keyPair.error().code), keyPair.error().message)));
}

} // namespace

SelectDeviceSources systemSelectDeviceSources(SystemSelectDeviceOptions options) {
    auto keyPair = options.keyPair;
    if (!keyPair) keyPair = computerKeyPair;
    const auto usbmuxSocketPath = options.listener ? options.listener->socketPath() : options.usbmuxSocketPath;
    auto owned = std::make_shared<SystemSources>();
    owned->listener = options.listener ? options.listener : std::make_shared<USBMux::DeviceListener>(usbmuxSocketPath);
    owned->discovery = WiFiDeviceDiscovery::make(keyPair);
    owned->programFolders = options.daemonProgramFolders;
    owned->retryInterval = options.usbmuxRetryInterval;

    // The browser waits while the Avahi daemon is away and browses again once it is back.
    owned->discovery->browser().setStateUpdateHandler(
        [state = owned->avahiDaemon, folders = options.daemonProgramFolders](BonjourBrowser::State browsing,
                                                                             const std::optional<Foundation::Error>&) {
            if (browsing == BonjourBrowser::State::waiting) {
                state->set(missingDaemon(folders, "avahi-daemon"));
            } else if (browsing == BonjourBrowser::State::ready) {
                state->set(DaemonAvailability::available);
            }
        });

    SelectDeviceSources sources;
    std::weak_ptr<SystemSources> weak = owned;
    sources.attachedDevices = owned->listener->attachedDevices.publisher();
    sources.startListener = [weak]() -> std::expected<std::shared_ptr<void>, Foundation::Error> {
        // Not waited for: the picker opens at once whatever the daemon does; while it cannot
        // be reached the USB section stays empty and the picker says why.
        auto session = std::make_shared<USBListenSession>(weak, Foundation::MainQueue::current());
        session->start();
        return session;
    };
    sources.makeUSBDevice = [usbmuxSocketPath,
                             keyPair](const USBMux::Device& phone) -> std::shared_ptr<SonavelConnect::TransferDevice> {
        auto pair = keyPair();
        if (!pair) return nullptr;
        return USBDevice::make(phone, std::move(*pair), usbmuxSocketPath);
    };
    sources.wifiDevices = owned->discovery->devicesPublisher().map([](const WiFiDeviceDiscovery::DeviceList& list) {
        return SelectDeviceSources::DeviceList(list.begin(), list.end());
    });
    sources.startBrowser = [weak] {
        if (auto owner = weak.lock()) owner->discovery->browser().start();
    };
    sources.cancelBrowser = [weak] {
        if (auto owner = weak.lock()) owner->discovery->browser().cancel();
    };
    sources.usbDaemon = owned->usbDaemon.publisher();
    sources.avahiDaemon = owned->avahiDaemon->publisher();
    sources.owner = owned;
    if (!options.keyPair) sources.keyPair = KeyPair::loader();
    return sources;
}

} // namespace Sonavel_Transfer
