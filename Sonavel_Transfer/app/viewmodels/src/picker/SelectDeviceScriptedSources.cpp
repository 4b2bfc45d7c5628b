/*
 * Implements the scripted devices and picker sources. A ScriptedDevice is built with no client and
 * becomes connected only when report() passes it a DeviceInfo.
 * ScriptedSelectDeviceSources::sources() wires each SelectDeviceSources hook to this object: the
 * publishers come from the two Published lists, and the closures count their calls and hand out
 * listener tokens.
 */
#include "Sonavel_Transfer/UI/SelectDeviceScriptedSources.hpp"

#include "Foundation/NSError.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"

namespace Sonavel_Transfer {

ScriptedDevice::ScriptedDevice(std::string name, std::string identifier)
    : TransferDevice(nullptr, std::move(name), std::move(identifier)) {}

std::shared_ptr<ScriptedDevice> ScriptedDevice::make(std::string name, std::string identifier) {
    return std::make_shared<ScriptedDevice>(std::move(name), std::move(identifier));
}

// Fields not set here keep the DeviceInfo defaults.
void ScriptedDevice::report(const std::string& name, const std::string& appName, std::int64_t availableDiskSpace) {
    SonavelConnectModels::DeviceInfo info;
    info.name = name;
    info.appName = appName;
    info.availableDiskSpace = availableDiskSpace;
    applyInfo(info);
}

std::shared_ptr<ScriptedSelectDeviceSources> ScriptedSelectDeviceSources::make() {
    return std::make_shared<ScriptedSelectDeviceSources>();
}

// Each token handed out shares the control block of tokens_, so the use count is one for tokens_
// plus one per live token. For example, two tokens still held give a count of 3, and the method
// returns 2.
int ScriptedSelectDeviceSources::liveListenTokens() const { return static_cast<int>(tokens_.use_count()) - 1; }

SelectDeviceSources ScriptedSelectDeviceSources::sources() {
    // Requires ownership through a shared_ptr, as make() provides; otherwise shared_from_this
    // throws std::bad_weak_ptr.
    auto self = shared_from_this();
    SelectDeviceSources sources;
    sources.attachedDevices = attached.publisher();
    // Each start is counted, even the one that fails.
    sources.startListener = [self]() -> std::expected<std::shared_ptr<void>, Foundation::Error> {
        ++self->listenerStarts;
        if (self->listenerFails) {
            return std::unexpected(Foundation::Error(Foundation::NSError("NSPOSIXErrorDomain", 2, "No such file")));
        }
        // The aliasing constructor gives a pointer that owns nothing new but raises the use count
        // of tokens_. Dropping it lowers the count again, which is how liveListenTokens() counts.
        return std::static_pointer_cast<void>(std::shared_ptr<int>(self->tokens_, self->tokens_.get()));
    };
    sources.makeUSBDevice = [self](const USBMux::Device& phone) -> std::shared_ptr<SonavelConnect::TransferDevice> {
        ++self->usbDevicesMade;
        // A custom factory, when set, replaces the default device. The call is counted either way.
        if (self->makeUSBDevice) return self->makeUSBDevice(phone);
        return ScriptedDevice::make("USB Device", "USBDevice_" + std::to_string(phone.id));
    };
    sources.wifiDevices = wifi.publisher();
    sources.startBrowser = [self] { ++self->browserStarts; };
    sources.cancelBrowser = [self] { ++self->browserCancels; };
    // Together with the captured self in each closure, this keeps the scripted object alive for as
    // long as the sources are.
    sources.owner = self;
    return sources;
}

} // namespace Sonavel_Transfer
