#include <memory>

#include "Foundation/NSError.hpp"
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
    const auto usbmuxSocketPath = options.usbmuxSocketPath;
    auto owned = std::make_shared<SystemSources>();
    owned->listener = std::make_shared<USBMux::DeviceListener>(usbmuxSocketPath);
    owned->discovery = WiFiDeviceDiscovery::make(keyPair);

    SelectDeviceSources sources;
    std::weak_ptr<SystemSources> weak = owned;
    sources.attachedDevices = owned->listener->attachedDevices.publisher();
    sources.startListener = [weak]() -> std::expected<std::shared_ptr<void>, Foundation::Error> {
        auto owner = weak.lock();
        if (!owner) return std::shared_ptr<void>();
        // Not waited for: the picker opens at once whatever the daemon does; a failure leaves
        // the USB section empty, as a refused start would.
        owner->listener->startAsync([](std::expected<USBMux::ListenToken, Foundation::Error> token) {
            if (!token) AppLog::ui.error("cannot list the USB phones: " + token.error().localizedDescription());
        });
        return std::make_shared<bool>(true);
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
    sources.owner = owned;
    if (!options.keyPair) sources.keyPair = KeyPair::loader();
    return sources;
}

} // namespace Sonavel_Transfer
