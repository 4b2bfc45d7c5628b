/*
 * Lists the device picker, paired-device and add-device scenes for the snapshot renderer. The
 * picker scenes feed a ScriptedSelectDeviceSources with hand-made USB and Wi-Fi lists. The
 * add-device scenes run an AddDeviceViewModel on an in-memory network with in-memory defaults and
 * then set its discovery list directly. The paired-device scene stores its phones in a temporary
 * folder. Anything a window needs beyond the window itself is attached to it through a Keeper
 * child object, so it is destroyed together with the window.
 */
#include "DeviceDiscovery/DeviceDiscovery.hpp"
#include "Sonavel_Transfer/UI/AddDeviceViewModel.hpp"
#include "Sonavel_Transfer/UI/ManageDevicesViewModel.hpp"
#include "Sonavel_Transfer/UI/SelectDeviceScriptedSources.hpp"

#include <QDialog>
#include <QTemporaryDir>
#include <map>
#include <mutex>

#include "DeviceDiscovery/DeviceDiscovery.hpp"
#include "PeerConnectivity/InMemoryNetwork.hpp"
#include "Sonavel_Transfer/UI/SelectDeviceScriptedSources.hpp"
#include "Sonavel_Transfer/Widgets/AddDeviceSheet.hpp"
#include "Sonavel_Transfer/Widgets/DevicePickerSheet.hpp"
#include "Sonavel_Transfer/Widgets/ManageDevicesWindow.hpp"
#include "Sonavel_Transfer/Widgets/SelectDeviceView.hpp"
#include "Sonavel_Transfer/Widgets/SnapshotScenes.hpp"

namespace Sonavel_Transfer::Widgets {

namespace {

// Keeps what a scene's window needs for as long as the window lives.
template <class T>
class Keeper : public QObject {
public:
    // Being a QObject child of the window, the keeper is deleted when the window is, and with it
    // the value it holds.
    Keeper(QObject* parent, T value) : QObject(parent), value(std::move(value)) {}
    T value;
};
template <class T>
void keep(QObject* owner, T value) {
    // The pointer is not stored because the Qt parent takes ownership.
    new Keeper<T>(owner, std::move(value));
}

std::unique_ptr<QWidget> picker(const std::shared_ptr<ScriptedSelectDeviceSources>& scripted) {
    // The sources returned by scripted->sources() hold scripted in their closures and owner field.
    std::unique_ptr<QWidget> dialog(makeDevicePickerSheet(nullptr, {}, scripted->sources()));
    // A fixed size gives each render of the scene the same picture dimensions.
    dialog->resize(420, 340);
    return dialog;
}

// A pairing identity that lives only in memory: scenes write nothing.
class MemoryDefaults : public DeviceDiscovery::Defaults {
public:
    // Each access takes the mutex, so calls from more than one thread do not race on the map.
    std::optional<std::string> string(const std::string& key) override {
        std::lock_guard lock(mutex_);
        auto found = values_.find(key);
        // An unknown key gives nullopt.
        return found == values_.end() ? std::nullopt : std::optional(found->second);
    }
    std::expected<void, std::string> set(const std::string& key, const std::string& value) override {
        std::lock_guard lock(mutex_);
        // Overwrites any earlier value and never reports an error.
        values_[key] = value;
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

std::unique_ptr<QWidget> addDeviceSheet(const std::vector<std::string>& connectedPhones) {
    AddDeviceOptions options;
    options.displayName = "Studio Computer";
    // An in-memory network means that discovery sends nothing outside the process.
    options.discoveryEnvironment.network = PeerConnectivity::InMemoryNetwork::create();
    options.discoveryEnvironment.defaults = std::make_shared<MemoryDefaults>();
    // Discovery's console lines are discarded.
    options.discoveryEnvironment.console = [](const std::string&) {};
    auto viewModel = AddDeviceViewModel::make(std::move(options));
    auto sheet = std::make_unique<AddDeviceSheet>(viewModel);
    // Phones as the pairing session lists them once they have joined.
    std::vector<std::shared_ptr<DeviceDiscovery::DeviceDiscovery::Device>> devices;
    for (const auto& name : connectedPhones) {
        // Each name becomes the peer's ID, and the device is marked connected, as the pairing
        // session would mark a phone that has joined.
        auto device = std::make_shared<DeviceDiscovery::DeviceDiscovery::Device>(PeerConnectivity::PeerID(name));
        device->status = DeviceDiscovery::DeviceDiscovery::ConnectionState::connected;
        devices.push_back(device);
    }
    // Replaces the discovery list outright. For example, {} leaves it empty, which is the
    // searching scene, and one name gives one found phone.
    viewModel->deviceDiscovery()->devices = devices;
    sheet->resize(460, 320);
    return sheet;
}

} // namespace

std::vector<SnapshotScene> devicePickerScenes() {
    std::vector<SnapshotScene> scenes;
    scenes.push_back({"device-picker-empty", "Device picker with no phone anywhere: both headers, Select disabled",
                      [] { return picker(ScriptedSelectDeviceSources::make()); }});
    scenes.push_back({"device-picker-usb",
                      "Device picker with two USB phones: one without the app open, one connected with 1.5 GB free",
                      [] {
                          auto scripted = ScriptedSelectDeviceSources::make();
                          // The factory gives each phone the identifier "USBDevice_<id>". Phone 3
                          // stays as created, disconnected with app "unknown", while phone 7
                          // reports its info and becomes connected with 1,500,000,000 bytes free.
                          scripted->makeUSBDevice = [](const USBMux::Device& phone) {
                              auto device = ScriptedDevice::make("USB Device", "USBDevice_" + std::to_string(phone.id));
                              if (phone.id == 7)
                                  device->report("Anna's Phone", "co.quillstream.sonavel-ios", 1'500'000'000);
                              return device;
                          };
                          // The two phones are published before the picker is built, so the picker
                          // starts with them listed.
                          scripted->attached = {USBMux::Device{3, {}}, USBMux::Device{7, {}}};
                          return picker(scripted);
                      }});
    scenes.push_back({"device-picker-wifi", "Device picker with two Wi-Fi phones and their free space", [] {
                          auto scripted = ScriptedSelectDeviceSources::make();
                          // Both Wi-Fi phones report before the list is published, so both appear
                          // connected with their free space.
                          auto kitchen = ScriptedDevice::make("Kitchen", "WiFiDevice_Kitchen._snvl-connect._tcp.local");
                          kitchen->report("Kitchen iPad", "co.quillstream.sonavel-ios", 64'250'000'000);
                          auto studio = ScriptedDevice::make("Studio", "WiFiDevice_Studio._snvl-connect._tcp.local");
                          studio->report("Studio Phone", "co.quillstream.sonavel-ios-internal", 812'400'000);
                          scripted->wifi = {kitchen, studio};
                          return picker(scripted);
                      }});
    scenes.push_back({"manage-devices-three", "Paired-device window with three paired phones", [] {
                          // Shared so that the folder can be handed to keep(), which ties the
                          // directory's lifetime to the window.
                          auto folder = std::make_shared<QTemporaryDir>();
                          auto storage = PairedDeviceStorage::make(folder->path().toStdString());
                          // If the storage cannot be made, no phones are added and the window
                          // shows an empty list.
                          if (storage) {
                              for (const auto* name : {"Anna's Phone", "Kitchen iPad", "Studio Phone"}) {
                                  (void)(*storage)->add(Foundation::UUID(), name, {"user-token", "device-token"});
                              }
                          }
                          ManageDevicesOptions options;
                          // The closure holds its own copy of the storage result, keeping the
                          // storage alive for the view model.
                          options.storage = [storage] { return storage; };
                          auto window = std::make_unique<ManageDevicesWindow>(ManageDevicesViewModel::make(options));
                          // The temporary directory is removed only when the window is destroyed,
                          // not when this lambda returns.
                          keep(window.get(), folder);
                          window->resize(420, 300);
                          return std::unique_ptr<QWidget>(std::move(window));
                      }});
    scenes.push_back(
        {"add-device-searching", "Add-device sheet searching, no phone yet", [] { return addDeviceSheet({}); }});
    scenes.push_back({"add-device-one-found", "Add-device sheet with one phone found",
                      [] { return addDeviceSheet({"Anna's Phone"}); }});
    return scenes;
}

} // namespace Sonavel_Transfer::Widgets
