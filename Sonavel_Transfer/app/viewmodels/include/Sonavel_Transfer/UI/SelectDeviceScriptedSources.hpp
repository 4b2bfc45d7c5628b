#pragma once
// Phones without a network, for the picker's scenes and tests: devices whose status, name and
// free space are set by hand, and picker sources whose lists are assigned by hand.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Published.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "Sonavel_Transfer/UI/SelectDeviceViewModel.hpp"

namespace Sonavel_Transfer {

// A TransferDevice that never connects anywhere; it starts disconnected with the app name
// "unknown" and no free-space figure.
class ScriptedDevice : public SonavelConnect::TransferDevice {
public:
    ScriptedDevice(std::string name, std::string identifier);
    static std::shared_ptr<ScriptedDevice> make(std::string name, std::string identifier);
    // As an answer of the phone: its name, app and free space; the device becomes connected.
    void report(const std::string& name, const std::string& appName, std::int64_t availableDiskSpace);
};

class ScriptedSelectDeviceSources : public std::enable_shared_from_this<ScriptedSelectDeviceSources> {
public:
    static std::shared_ptr<ScriptedSelectDeviceSources> make();

    Foundation::Published<std::vector<USBMux::Device>> attached;
    Foundation::Published<SelectDeviceSources::DeviceList> wifi;
    // Null gives a ScriptedDevice "USB Device" with the identifier "USBDevice_<number>".
    std::function<std::shared_ptr<SonavelConnect::TransferDevice>(const USBMux::Device&)> makeUSBDevice;
    bool listenerFails = false;

    int listenerStarts = 0;
    int usbDevicesMade = 0;
    int browserStarts = 0;
    int browserCancels = 0;
    // Listener tokens handed out and not yet dropped.
    int liveListenTokens() const;

    // Sources over these lists; they keep this object alive.
    SelectDeviceSources sources();

private:
    std::shared_ptr<int> tokens_ = std::make_shared<int>(0);
};

} // namespace Sonavel_Transfer
