// The application's delegate over a recording platform: the launch order, the launch line, the
// launch-window rule, reopen, the windows it keeps (reuse, one per phone, closing), the menu's
// actions, the sync answer with its rule for outdated phone apps, and the socket's messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/PropertyList.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"
#include "Sonavel_Transfer/base/Bundle.hpp"
#include "shell/model/Application.hpp"
#include "shell/model/SupportExport.hpp"
#include "transfer-window/model/TransferWindowEffects.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;
using SonavelConnect::SyncItem;
using SonavelConnect::SyncItemType;

namespace {

// With info, the device applies it as if the phone had reported it. Without info it carries none,
// which the tests use for a phone that said nothing about its app.
class FakeDevice : public SonavelConnect::TransferDevice {
public:
    FakeDevice(std::string name, std::string identifier,
               std::optional<SonavelConnectModels::DeviceInfo> info = std::nullopt)
        // A client whose requests fail at once: nothing listens at its socket.
        : TransferDevice(std::make_shared<BridgeClient>("/nonexistent/sonavel-test/connect", Noise::KeyPair{}),
                         std::move(name), std::move(identifier)) {
        if (info) applyInfo(*info);
    }
};

// Only the app name and version vary. The fixed device name is the one the outdated-app alert text
// is checked against.
SonavelConnectModels::DeviceInfo phoneInfo(std::string appName, std::int64_t version) {
    SonavelConnectModels::DeviceInfo info;
    info.name = "Kitchen iPhone";
    info.appName = std::move(appName);
    info.appVersion = version;
    return info;
}

// A window as far as its controller can tell: the picker sheet ends with its completion, and
// closing runs the controller's closing steps.
class RecordingEffects : public TransferWindowEffects {
public:
    // Holds the controller weakly, so closeWindow does nothing once the controller is gone.
    explicit RecordingEffects(std::weak_ptr<TransferWindowController> window) : window_(std::move(window)) {}
    // The picker stays up until endDevicePickerSheet. pickersShown counts each showing, which the
    // tray-less test reads to see the picker come back.
    void beginDevicePickerSheet(std::weak_ptr<SelectDeviceDelegate>,
                                std::function<void(SheetResponse)> completion) override {
        ++pickersShown;
        pickerCompletion_ = std::move(completion);
    }
    void endDevicePickerSheet(SheetResponse response) override {
        // exchange clears the completion before calling it, so a second end calls nothing.
        if (auto completion = std::exchange(pickerCompletion_, nullptr)) completion(response);
    }
    void beginStopTransfersAlert(const StopTransfersAlertTexts&,
                                 std::function<void(StopTransfersAlertResponse)>) override {}
    void showOutdatedAppAlert(const OutdatedAppAlertTexts& texts) override { alerts.push_back(texts); }
    // With holdAlerts, the alert stays up until dismissAlert().
    void showOutdatedAppAlertUntilDismissed(const OutdatedAppAlertTexts& texts,
                                            std::function<void()> dismissed) override {
        // Without holdAlerts the call is left to the base class. With it, the alert is recorded
        // and its dismissal waits for dismissAlert.
        if (!holdAlerts) return TransferWindowEffects::showOutdatedAppAlertUntilDismissed(texts, std::move(dismissed));
        showOutdatedAppAlert(texts);
        alertDismissed_ = std::move(dismissed);
    }
    void dismissAlert() {
        // Calls the stored dismissal at most once.
        if (auto dismissed = std::exchange(alertDismissed_, nullptr)) dismissed();
    }
    // As with a real window, closing runs the controller's own closing steps.
    void closeWindow() override {
        ++closes;
        if (auto window = window_.lock()) window->windowWillClose();
    }
    void makeKeyAndOrderFront() override {}
    std::vector<OutdatedAppAlertTexts> alerts;
    bool holdAlerts = false;
    int pickersShown = 0;
    int closes = 0;

private:
    std::weak_ptr<TransferWindowController> window_;
    std::function<void(SheetResponse)> pickerCompletion_;
    std::function<void()> alertDismissed_;
};

// Every call the delegate makes of its UI and services, in one list, in order.
class CallLog {
public:
    // onCall runs after the call is already in the list, so a hook can sample other state at the
    // moment a given call happens.
    void record(std::string call) {
        calls.push_back(std::move(call));
        if (onCall) onCall(calls.back());
    }
    std::vector<std::string> calls;
    std::function<void(const std::string&)> onCall;
};

class FakeLaunchServices : public LaunchServices {
public:
    explicit FakeLaunchServices(CallLog& log) : log_(log) {}
    void setUSBClientNames(std::string_view progName, std::string_view version) override {
        log_.record("usb " + std::string(progName) + " " + std::string(version));
    }
    void startCrashReporter() override { log_.record("crash reporter"); }
    void installLogger() override { log_.record("logger"); }
    // The build number comes from bundleVersion through Bundle::buildNumber. The launch-line test
    // shows "12a" and an empty version giving 0.
    std::int64_t buildNumber() override {
        // Logged when read, which lets the launch-order test place the launch line against it.
        log_.record("build number");
        return Bundle::buildNumber(bundleVersion);
    }
    std::string bundleVersion = "812";

private:
    CallLog& log_;
};

class FakeDesktopPlayer : public DesktopPlayerServices {
public:
    FakeDesktopPlayer(CallLog& log, std::shared_ptr<Foundation::ManualMainQueue> queue)
        : log_(log), queue_(std::move(queue)) {}
    // Defaults to a path where nothing listens, so the launch probe finds no player unless a test
    // points it at a file.
    std::optional<std::string> connectSocketPath() override {
        // Logged as the probe of the desktop player, the other mark the launch line is placed
        // against.
        log_.record("socket path");
        return socketPath;
    }
    bool isInstalled() override { return installed; }
    // The manager is given the test's manual queue.
    std::unique_ptr<TransferSyncManager> makeSyncManager(TransferSyncManagerDelegate& delegate) override {
        log_.record("sync manager");
        return std::make_unique<TransferSyncManager>(delegate, queue_, Noise::KeyPair{});
    }
    std::optional<std::string> socketPath = "/nonexistent/Sonavel/connect";
    bool installed = false;

private:
    CallLog& log_;
    std::shared_ptr<Foundation::ManualMainQueue> queue_;
};

class FakeEffects : public ShellEffects {
    CallLog& log_;

public:
    explicit FakeEffects(CallLog& log) : log_(log) {}

    // trayAvailable picks between shown and noTray, which the launch-window rule and the
    // last-window rule depend on.
    StatusItemPresence createStatusItem() override {
        log_.record("status item");
        return trayAvailable ? StatusItemPresence::shown : StatusItemPresence::noTray;
    }
    // The handler is kept so a test can play a drop on the tray item.
    void installDropHandler(std::function<void(const std::vector<DroppedItemType>&)> handler) override {
        log_.record("drop handler");
        dropHandler = std::move(handler);
    }
    void installMenu() override { log_.record("menu"); }
    WindowVisibility windowVisibility() override {
        return visibleWindow ? WindowVisibility::someWindowVisible : WindowVisibility::noWindowVisible;
    }
    void showTransferWindow(const std::shared_ptr<TransferWindowController>& controller) override {
        // The window is made for a controller it has not seen: its effects are the window's.
        if (!effects_.contains(controller.get())) {
            auto effects = std::make_shared<RecordingEffects>(controller);
            if (holdAlerts) effects->holdAlerts = true;
            controller->setEffects(effects);
            effects_[controller.get()] = effects;
            // "make window" is logged only with new effects, so counting it counts windows made,
            // as the quitting test does.
            log_.record("make window");
        }
        log_.record("show window " + name(controller));
    }
    void bringToFront(const std::shared_ptr<TransferWindowController>& controller) override {
        log_.record("front " + name(controller));
    }
    void makeManageDevicesWindow() override { log_.record("make devices window"); }
    void showManageDevicesWindow() override { log_.record("show devices window"); }
    void activateApplication() override { log_.record("activate"); }
    void addDroppedItems(const std::shared_ptr<TransferWindowController>& controller,
                         const std::vector<DroppedItemType>& items) override {
        log_.record("dropped " + std::to_string(items.size()) + " on " + name(controller));
    }
    void showUpdateCheckResult(const UpdateCheckResult& result) override {
        log_.record("update result " + result.title);
    }
    void showAboutWindow() override { log_.record("about"); }
    void openURL(std::string_view url) override { log_.record("open " + std::string(url)); }
    void showSupportExport(const std::shared_ptr<SupportExport>& supportExport) override {
        // Only an export that has not started gets the dialog's effects. One already running is
        // logged as "again", which the one-at-a-time test expects.
        const bool fresh = supportExport->phase() == SupportExportPhase::notStarted;
        log_.record(std::string("export dialog") + (fresh ? " before start" : " again"));
        if (fresh) supportExport->setEffects(exportEffects);
    }
    void terminate() override { log_.record("terminate"); }

    // Windows are named w1, w2, ... in the order they were made.
    std::string name(const std::shared_ptr<TransferWindowController>& controller) {
        // The argument is built before the insert, so it uses the size before this controller is
        // added. The first controller named is w1, the second w2, and asking again returns the
        // stored name.
        auto [it, added] = names_.try_emplace(controller.get(), "w" + std::to_string(names_.size() + 1));
        return it->second;
    }
    RecordingEffects& effectsOf(const std::shared_ptr<TransferWindowController>& controller) {
        // at throws for a controller that was never shown.
        return *effects_.at(controller.get());
    }

    // The export dialog's effects.
    class ExportEffects : public SupportExportEffects {
    public:
        explicit ExportEffects(CallLog& log) : log_(log) {}
        void revealInFileManager(const std::filesystem::path& file) override {
            log_.record("reveal " + file.filename().string());
        }
        void closeProgress() override { log_.record("close export dialog"); }

    private:
        CallLog& log_;
    };
    // One effects object serves every export. It is set on each fresh export, so reveal and close
    // land in the call list.
    std::shared_ptr<ExportEffects> exportEffects = std::make_shared<ExportEffects>(log_);

    bool trayAvailable = true;
    bool visibleWindow = false;
    // The windows' outdated-app alerts stay up until dismissed.
    bool holdAlerts = false;
    std::function<void(const std::vector<DroppedItemType>&)> dropHandler;

private:
    std::map<const TransferWindowController*, std::string> names_;
    std::map<const TransferWindowController*, std::shared_ptr<RecordingEffects>> effects_;
};

// The delegate's world: its UI and its services, all recorded into one call list.
struct FakeWorld {
    // Members are built in declaration order. So log comes before the fakes that keep a reference
    // to it, and home comes before openAtLogin, which uses its path.
    explicit FakeWorld(std::shared_ptr<Foundation::ManualMainQueue> queue)
        : launch(log), desktopPlayer(log, std::move(queue)), effects(log) {}

    ApplicationServices services(std::vector<std::string> arguments, SupportExport::Write write) {
        // Never the user's Desktop: a file of the test's folder.
        if (!write) {
            // The default writer only returns a path in the test folder and writes nothing, so a
            // reveal is logged as support.log.
            write = [folder = home.path()](
                        const std::function<bool()>&) -> std::expected<std::filesystem::path, SupportFileError> {
                return folder / "support.log";
            };
        }
        return ApplicationServices{.launch = launch,
                                   .desktopPlayer = desktopPlayer,
                                   .updater = updater,
                                   .openAtLogin = openAtLogin,
                                   .supportWriter = std::move(write),
                                   .arguments = std::move(arguments)};
    }
    // ASSERT works here because the function returns void. The entry goes into the test folder's
    // autostart directory.
    void setOpenAtLogin(bool enabled) { ASSERT_TRUE(openAtLogin.setEnabled(enabled).has_value()); }

    CallLog log;
    // An alias, so tests can read and clear the calls directly.
    std::vector<std::string>& calls = log.calls;
    FakeLaunchServices launch;
    FakeDesktopPlayer desktopPlayer;
    FakeEffects effects;
    Updater updater;
    TestSupport::TempDir home{"sonavel-delegate"};
    // A real autostart entry, in a folder of the test.
    Autostart openAtLogin{home.path() / "autostart", "/usr/bin/sonavel-transfer"};
};

class ApplicationTest : public ::testing::Test {
protected:
    // The phones' failed requests answer from other threads: let them land and run what they
    // post, so that nothing waits in the queue when it goes.
    void TearDown() override {
        // The delegate goes first. The 200 ms run lets posts from other threads arrive, and the
        // idle run then handles them.
        delegate.reset();
        queue->runUntil([] { return false; }, std::chrono::milliseconds(200));
        queue->runUntilIdle();
    }

    std::shared_ptr<ApplicationDelegate> makeDelegate(std::vector<std::string> arguments = {},
                                                      SupportExport::Write write = {}) {
        // A later call replaces the delegate, while the fake platform, its call list and the
        // autostart entry carry over. The looping tests rely on this.
        delegate = std::make_shared<ApplicationDelegate>(platform.effects,
                                                         platform.services(std::move(arguments), std::move(write)));
        return delegate;
    }
    // The user picks `device` in `controller`'s picker.
    void pick(const std::shared_ptr<TransferWindowController>& controller,
              const std::shared_ptr<SonavelConnect::TransferDevice>& device) {
        // Running the queue lets any work the selection posted take place before the test checks.
        controller->selectDeviceDidSelect(device);
        queue->runUntilIdle();
    }
    std::vector<std::string> callsAfter(std::size_t start) const {
        // The calls made since start, where start is a list size taken earlier.
        return {platform.calls.begin() + static_cast<std::ptrdiff_t>(start), platform.calls.end()};
    }

    std::shared_ptr<Foundation::ManualMainQueue> queue = std::make_shared<Foundation::ManualMainQueue>();
    // Makes queue the current main queue for the fixture's life. It is declared after queue, which
    // it uses.
    Foundation::MainQueue::ScopedCurrent scope{queue};
    SystemLog::MemoryRecorder log;
    // Declared after queue, which its desktop player fake keeps.
    FakeWorld platform{queue};
    std::shared_ptr<ApplicationDelegate> delegate;
};

} // namespace

// The expected list fixes the order of every recorded launch step. The hook notes how many log
// lines exist when the build number is read and when the socket path is asked for.
TEST_F(ApplicationTest, LaunchStepsRunInTheirOrder) {
    makeDelegate();
    std::size_t linesAtBuildNumber = 0, linesAtProbe = 0;
    platform.log.onCall = [&](const std::string& call) {
        if (call == "build number") linesAtBuildNumber = log.messages("co.quillstream.SonavelTransfer-macOS").size();
        if (call == "socket path") linesAtProbe = log.messages("co.quillstream.SonavelTransfer-macOS").size();
    };
    delegate->applicationDidFinishLaunching();
    queue->runUntilIdle();
    EXPECT_EQ(platform.calls, (std::vector<std::string>{"usb usb-connect 1", "crash reporter", "logger", "status item",
                                                        "drop handler", "menu", "build number", "socket path",
                                                        "activate", "make window", "show window w1"}));
    // The updater's switches come between the USB names and the crash reporter.
    EXPECT_FALSE(platform.updater.automaticallyChecksForUpdates());
    EXPECT_EQ(platform.updater.backgroundChecks(), 1);
    // The launch line comes after the build number is read and before the desktop player check.
    auto lines = log.messages("co.quillstream.SonavelTransfer-macOS");
    // The launch line must fall between those two counts. With 3 lines logged at the build number
    // and 4 at the probe, it has to be line index 3.
    auto launch = std::ranges::find(lines, "Sonavel Transfer (812) finishing launch");
    ASSERT_NE(launch, lines.end());
    const auto position = static_cast<std::size_t>(launch - lines.begin());
    EXPECT_GE(position, linesAtBuildNumber);
    EXPECT_LT(position, linesAtProbe);
    EXPECT_TRUE(delegate->hasFinishedLaunching());
}

TEST_F(ApplicationTest, UpdaterSwitchesComeRightAfterTheUSBNames) {
    makeDelegate();
    platform.log.onCall = [&](const std::string& call) {
        // Before the USB names are recorded, no background check has run. By the crash reporter,
        // automatic checks are off and one check has run.
        if (call == "usb usb-connect 1") {
            EXPECT_EQ(platform.updater.backgroundChecks(), 0);
        }
        if (call == "crash reporter") {
            EXPECT_FALSE(platform.updater.automaticallyChecksForUpdates());
            EXPECT_EQ(platform.updater.backgroundChecks(), 1);
        }
    };
    delegate->applicationDidFinishLaunching();
}

TEST_F(ApplicationTest, LaunchLineShowsTheBuildNumberOrZero) {
    // A version with non-digits, as "12a", or an empty one gives 0 in the launch line.
    for (const auto& [version, line] :
         std::vector<std::pair<std::string, std::string>>{{"12a", "Sonavel Transfer (0) finishing launch"},
                                                          {"7818", "Sonavel Transfer (7818) finishing launch"},
                                                          {"", "Sonavel Transfer (0) finishing launch"}}) {
        log.clear();
        platform.launch.bundleVersion = version;
        makeDelegate({"-NoWindow"});
        delegate->applicationDidFinishLaunching();
        auto lines = log.messages("co.quillstream.SonavelTransfer-macOS");
        EXPECT_NE(std::ranges::find(lines, line), lines.end()) << version;
    }
}

TEST_F(ApplicationTest, LaunchWindowRule) {
    struct Case {
        bool noWindowArgument;
        bool openAtLogin;
        bool tray;
        bool windowOpens;
    };
    // With a tray, a window opens only when neither -NoWindow nor open-at-login is set. Without a
    // tray, one opens in every case listed.
    const std::vector<Case> cases = {
        {false, false, true, true}, {true, false, true, false}, {false, true, true, false},
        {true, true, true, false},  {true, true, false, true},  {false, false, false, true},
    };
    for (const auto& c : cases) {
        platform.calls.clear();
        // Writes or removes the real autostart entry in the test folder, which decides
        // open-at-login for the next delegate.
        platform.setOpenAtLogin(c.openAtLogin);
        platform.effects.trayAvailable = c.tray;
        makeDelegate(c.noWindowArgument ? std::vector<std::string>{"-NoWindow"} : std::vector<std::string>{});
        delegate->applicationDidFinishLaunching();
        queue->runUntilIdle();
        EXPECT_EQ(delegate->transferControllers().size(), c.windowOpens ? 1u : 0u)
            << "-NoWindow " << c.noWindowArgument << ", open at login " << c.openAtLogin << ", tray " << c.tray;
    }
    // Only the exact argument counts.
    platform.setOpenAtLogin(false);
    platform.effects.trayAvailable = true;
    // A lowercase form and one without the dash do not count, so the window opens.
    makeDelegate({"-nowindow", "NoWindow"});
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(delegate->transferControllers().size(), 1u);
}

TEST_F(ApplicationTest, ReopenOpensAWindowOnlyWhenNoneIsVisible) {
    makeDelegate({"-NoWindow"});
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(delegate->transferControllers().empty());
    platform.effects.visibleWindow = true;
    auto start = platform.calls.size();
    delegate->applicationShouldHandleReopen();
    // With a window visible, reopen only activates the application.
    EXPECT_EQ(callsAfter(start), std::vector<std::string>{"activate"});
    platform.effects.visibleWindow = false;
    delegate->applicationShouldHandleReopen();
    EXPECT_EQ(delegate->transferControllers().size(), 1u);
    // Again with the window hidden: the same window comes forward.
    delegate->applicationShouldHandleReopen();
    EXPECT_EQ(delegate->transferControllers().size(), 1u);
    // The window from the last reopen is reused and brought forward instead of a second one being
    // made.
    EXPECT_EQ(platform.calls.back(), "front w1");
}

TEST_F(ApplicationTest, NewTransferReusesTheWindowWithoutAPhone) {
    makeDelegate();
    auto first = delegate->startTransfer();
    auto again = delegate->startTransfer();
    EXPECT_EQ(first, again);
    EXPECT_EQ(delegate->transferControllers().size(), 1u);
    EXPECT_EQ(platform.calls.back(), "front w1");

    // Once the window has a phone it is no longer reused, so the next New Transfer makes a second
    // window.
    pick(first, std::make_shared<FakeDevice>("iPhone", "phone-1"));
    ASSERT_EQ(first->deviceState().kind(), DeviceState::Kind::deviceSelected);
    auto second = delegate->startTransfer();
    EXPECT_NE(second, first);
    EXPECT_EQ(delegate->transferControllers().size(), 2u);
}

TEST_F(ApplicationTest, OnePhoneIsShownInOneWindowWhichComesForwardAfterTheCurrentEvent) {
    makeDelegate();
    auto phone = std::make_shared<FakeDevice>("iPhone", "phone-1");
    auto first = delegate->startTransfer();
    pick(first, phone);
    auto second = delegate->startTransfer();
    const auto start = platform.calls.size();

    // The same phone (another object with the same identifier) chosen in the second window.
    auto answer = delegate->transferWindowControllerFor(*second, std::make_shared<FakeDevice>("iPhone", "phone-1"));
    // Matching goes by identifier, not by object: a new device with the same identifier leads to
    // the first window. Bringing it forward waits until the queue runs.
    EXPECT_EQ(answer, first);
    EXPECT_TRUE(callsAfter(start).empty()) << "brought forward before the current event ended";
    queue->runUntilIdle();
    EXPECT_EQ(callsAfter(start), std::vector<std::string>{"front w1"});

    // Through the window's own flow: no second manager for the phone.
    pick(second, std::make_shared<FakeDevice>("iPhone", "phone-1"));
    // The second window ends with no device, and only one phone is selected across all windows.
    EXPECT_EQ(second->deviceState().kind(), DeviceState::Kind::noDevice);
    EXPECT_EQ(delegate->selectedDevices().size(), 1u);

    // Another phone in the second window is its own.
    auto other = std::make_shared<FakeDevice>("iPad", "pad-1");
    // A phone not open anywhere stays with the window that asked.
    EXPECT_EQ(delegate->transferWindowControllerFor(*second, other), second);
}

TEST_F(ApplicationTest, MenuListsThePhonesOfOpenWindowsAndForgetsClosedOnes) {
    makeDelegate();
    auto phone = std::make_shared<FakeDevice>("iPhone", "phone-1");
    auto pad = std::make_shared<FakeDevice>("iPad", "pad-1");
    auto first = delegate->startTransfer();
    pick(first, phone);
    auto second = delegate->startTransfer();
    pick(second, pad);
    delegate->startTransfer(); // a third window without a phone
    // Only windows with a phone list a name, in window order. The third window adds nothing.
    EXPECT_EQ(delegate->menuState(false).deviceNames, (std::vector<std::string>{"iPhone", "iPad"}));

    // The menu item of the iPad brings its window forward.
    WeakBox<SonavelConnect::TransferDevice> padItem(pad);
    delegate->perform(StatusMenuAction::selectOpenTransferDevice, &padItem);
    EXPECT_EQ(platform.calls.back(), "front w2");

    delegate->transferWindowControllerWillClose(*second);
    EXPECT_EQ(delegate->menuState(false).deviceNames, std::vector<std::string>{"iPhone"});
    const auto start = platform.calls.size();
    delegate->perform(StatusMenuAction::selectOpenTransferDevice, &padItem);
    // After its window closed, the pad's item does nothing.
    EXPECT_TRUE(callsAfter(start).empty());
    // A device that is gone does nothing either.
    WeakBox<SonavelConnect::TransferDevice> goneItem(std::make_shared<FakeDevice>("Gone", "gone"));
    delegate->perform(StatusMenuAction::selectOpenTransferDevice, &goneItem);
    EXPECT_TRUE(callsAfter(start).empty());
}

TEST_F(ApplicationTest, MenuActionsReachThePlatform) {
    makeDelegate();
    platform.desktopPlayer.installed = true;
    // openAtLogin is read back from the autostart entry the toggle wrote. menuState's argument
    // becomes alternateHeld, and desktopPlayerInstalled comes from the fake's installed flag.
    EXPECT_FALSE(delegate->menuState(false).openAtLogin);
    delegate->perform(StatusMenuAction::toggleLaunchAtLogin);
    EXPECT_TRUE(delegate->menuState(false).openAtLogin);
    EXPECT_TRUE(delegate->menuState(true).alternateHeld);
    EXPECT_TRUE(delegate->menuState(false).desktopPlayerInstalled);

    const auto start = platform.calls.size();
    delegate->perform(StatusMenuAction::checkForUpdates);
    delegate->perform(StatusMenuAction::showAboutWindow);
    delegate->perform(StatusMenuAction::contactSupport);
    delegate->perform(StatusMenuAction::downloadMacApp);
    delegate->perform(StatusMenuAction::exportDebugLogs);
    delegate->handleManagePairedDevices();
    delegate->handleManagePairedDevices();
    // The picker's manage-devices button finds the running delegate.
    ApplicationDelegate::setCurrent(delegate);
    ApplicationDelegate::current()->handleManagePairedDevices();
    delegate->perform(StatusMenuAction::terminateApp);
    // The update result is No Update Source because the default Updater has no source. The
    // paired-devices window is made once; after that every request activates and shows it,
    // including the one through current().
    EXPECT_EQ(callsAfter(start),
              (std::vector<std::string>{"update result No Update Source", "activate", "about",
                                        "open " + std::string(contactSupportURL),
                                        "open " + std::string(desktopPlayerURL), "export dialog before start",
                                        "make devices window", "activate", "show devices window", "activate",
                                        "show devices window", "activate", "show devices window", "terminate"}));
}

TEST_F(ApplicationTest, AWindowsMenuBarCommandsReachThePairedDeviceWindowAndTheExport) {
    makeDelegate();
    auto window = delegate->startTransfer();
    const auto start = platform.calls.size();
    // The window's own menu-bar commands take the same paths as the tray menu's.
    window->manageDevices();
    window->manageDevices();
    window->exportSupportInformation();
    EXPECT_EQ(callsAfter(start),
              (std::vector<std::string>{"make devices window", "activate", "show devices window", "activate",
                                        "show devices window", "export dialog before start"}));
}

TEST_F(ApplicationTest, TrayDropsGoToAWindowWithoutAPhone) {
    makeDelegate({"-NoWindow"});
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(platform.effects.dropHandler);
    // With -NoWindow no window exists yet, and the drop lands in w1.
    platform.effects.dropHandler({DroppedItemType::song("s1"), DroppedItemType::album("a1")});
    EXPECT_EQ(platform.calls.back(), "dropped 2 on w1");
}

TEST_F(ApplicationTest, OutdatedPhoneAppRuleForCollections) {
    struct Case {
        std::string appName;
        std::int64_t version;
        bool withCollection;
        bool sent;
    };
    // For the named phone app, 7817 is refused and 7818 accepted, but only when a collection is in
    // the session. The other app name is accepted even at 7817.
    const std::vector<Case> cases = {
        {"co.quillstream.sonavel-ios", 7817, true, false}, {"co.quillstream.sonavel-ios", 7818, true, true},
        {"co.quillstream.sonavel-ios", 7817, false, true}, {"co.quillstream.sonavel-ios", 7818, false, true},
        {"co.quillstream.other", 7817, true, true},
    };
    makeDelegate();
    // Stands in as the manager the delegate's callbacks receive, on the test queue.
    TransferSyncManager manager(*delegate, queue, Noise::KeyPair{});
    for (const auto& c : cases) {
        // Each case's session holds a song and a playlist, plus a collection in the cases that ask
        // for one.
        SonavelConnect::SyncSessionDetails session(SonavelConnect::SyncSessionType::interactive, {});
        session.items = {SyncItem{SyncItemType::song, "s1", "Song", ""},
                         SyncItem{SyncItemType::playlist, "p1", "P", ""}};
        if (c.withCollection) session.items.push_back(SyncItem{SyncItemType::albumCollection, "c1", "C", ""});
        std::optional<std::shared_ptr<TransferItemConsumer>> answer;
        delegate->transferSyncManager(
            manager, session, [&](std::shared_ptr<TransferItemConsumer> consumer) { answer = std::move(consumer); });
        // Each session's window is the last in the list.
        auto window = delegate->transferControllers().back();
        ASSERT_TRUE(window->onDeviceSelection());
        // The identifier comes from the version, so some cases share one. Each case closes its
        // window at the end, so an earlier window never claims the phone.
        auto phone = std::make_shared<FakeDevice>("Kitchen iPhone", "phone-" + std::to_string(c.version),
                                                  phoneInfo(c.appName, c.version));
        // The handler is taken before the pick so it can be called again afterwards.
        auto handler = window->onDeviceSelection();
        pick(window, phone);
        ASSERT_TRUE(answer.has_value());
        const std::string what = c.appName + " " + std::to_string(c.version) + (c.withCollection ? " +c" : "");
        auto& alerts = platform.effects.effectsOf(window).alerts;
        if (c.sent) {
            EXPECT_EQ(answer->get(), static_cast<TransferItemConsumer*>(window.get())) << what;
            EXPECT_TRUE(alerts.empty()) << what;
        } else {
            // Refused: the answer is a null consumer and the window shows one alert.
            EXPECT_EQ(*answer, nullptr) << what;
            ASSERT_EQ(alerts.size(), 1u) << what;
            EXPECT_EQ(alerts[0].messageText, "Kitchen iPhone is using an old version of Sonavel that doesn't support "
                                             "transferring Collections");
        }
        // A second call of the handler is not a second answer.
        answer.reset();
        // A repeat selection after the answer gives no second answer.
        handler(phone, window);
        EXPECT_FALSE(answer.has_value()) << what;
        // Closing the case's window keeps its phone from being found by the next case.
        delegate->transferWindowControllerWillClose(*window);
    }
}

TEST_F(ApplicationTest, NoInformationFromThePhoneSendsAndCancellingAnswersNothing) {
    makeDelegate();
    TransferSyncManager manager(*delegate, queue, Noise::KeyPair{});
    SonavelConnect::SyncSessionDetails session(SonavelConnect::SyncSessionType::interactive, {});
    session.items = {SyncItem{SyncItemType::albumCollection, "c1", "C", ""}};
    std::optional<std::shared_ptr<TransferItemConsumer>> answer;
    delegate->transferSyncManager(manager, session, [&](auto consumer) { answer = std::move(consumer); });
    auto window = delegate->transferControllers().back();
    // A phone with no information is sent the collection.
    pick(window, std::make_shared<FakeDevice>("Phone", "p"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->get(), static_cast<TransferItemConsumer*>(window.get()));

    answer.reset();
    delegate->transferSyncManager(manager, session, [&](auto consumer) { answer = std::move(consumer); });
    auto second = delegate->transferControllers().back();
    // The first window holds a phone, so the second session gets a window of its own. Cancelling
    // its picker answers with null.
    ASSERT_NE(second, window) << "the window with a phone is not reused";
    second->selectDeviceDidCancel();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, nullptr);
}

TEST_F(ApplicationTest, SocketMessages) {
    makeDelegate({"-NoWindow"});
    delegate->applicationDidFinishLaunching();
    ASSERT_FALSE(delegate->hasSyncManager());

    // A sync request without a payload or with another payload: nothing, not even a log line.
    log.clear();
    // An empty payload and an unreadable one both leave no log line and create no sync manager.
    delegate->handleAppMessage({connectBridgeEventClass, connectBridgeEventID, {}});
    delegate->handleAppMessage({connectBridgeEventClass, connectBridgeEventID, {'x', 'y'}});
    EXPECT_TRUE(log.messages("co.quillstream.").empty());
    EXPECT_FALSE(delegate->hasSyncManager());

    // A sync request for a player that is not there: the line, the manager, and no window.
    TestSupport::TempDir folder("sonavel-app");
    // An XML property list naming a socket in an empty folder, where nothing listens.
    auto xml = *Foundation::encodeXMLPropertyList(
        Foundation::PropertyList(Foundation::PropertyList::Dictionary{{"socketPath", folder / "connect"}}));
    delegate->handleAppMessage({connectBridgeEventClass, connectBridgeEventID, {xml.begin(), xml.end()}});
    EXPECT_TRUE(delegate->hasSyncManager());
    auto lines = log.messages("co.quillstream.SonavelTransfer-macOS");
    EXPECT_NE(std::ranges::find(lines, "apple event: requested sync"), lines.end());
    // Even after 300 ms of queue time, no window has opened in this -NoWindow launch.
    queue->runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(delegate->transferControllers().empty());

    // Reopen from a second launch.
    delegate->handleAppMessage({coreEventClass, reopenApplicationEventID, {}});
    EXPECT_EQ(delegate->transferControllers().size(), 1u);
}

TEST_F(ApplicationTest, APlayerSocketThatDoesNotAnswerLeadsToTheLaunchWindow) {
    TestSupport::TempDir folder("sonavel-app");
    // A regular file sits at the socket path. The sync manager is made, but the window appears
    // only later while the queue runs, not during launch.
    platform.desktopPlayer.socketPath = folder.write("connect", ""); // a file, not a listening socket
    makeDelegate();
    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(delegate->hasSyncManager());
    EXPECT_TRUE(delegate->transferControllers().empty());
    ASSERT_TRUE(queue->runUntil([&] { return delegate->transferControllers().size() == 1; }));
}

TEST_F(ApplicationTest, SupportExportRunsOnceAtATimeAndIsShownAfterItsMinimumTime) {
    makeDelegate();
    ASSERT_EQ(delegate->supportExport(), nullptr);
    const auto start = platform.calls.size();
    delegate->perform(StatusMenuAction::exportDebugLogs);
    auto running = delegate->supportExport();
    ASSERT_NE(running, nullptr);
    // Right after perform, the export is still writing.
    EXPECT_EQ(running->phase(), SupportExportPhase::writing);
    // Chosen again while it runs: the same export, its dialog brought forward.
    delegate->perform(StatusMenuAction::exportDebugLogs);
    EXPECT_EQ(delegate->supportExport(), running);
    // Waits for the written file first, then moves virtual time by the minimum display time so the
    // timer fires. Only then is the file revealed.
    ASSERT_TRUE(queue->runUntil([&] { return running->writtenFile().has_value(); }));
    queue->advance(supportExportMinimumDisplayTime);
    EXPECT_EQ(running->phase(), SupportExportPhase::revealed);
    // The second perform logs "again" and reuses the export. The reveal comes before the dialog
    // closes.
    EXPECT_EQ(callsAfter(start), (std::vector<std::string>{"export dialog before start", "export dialog again",
                                                           "reveal support.log", "close export dialog"}));
    // Once it has ended, the item starts a new export.
    delegate->perform(StatusMenuAction::exportDebugLogs);
    // After the reveal the export has ended, so the item starts a new one.
    EXPECT_NE(delegate->supportExport(), running);
    EXPECT_EQ(platform.calls.back(), "export dialog before start");
}

TEST_F(ApplicationTest, ObserversHearOfLaunchAndOfWindowsOpeningAndClosing) {
    makeDelegate({"-NoWindow"});
    int changes = 0;
    auto subscription = delegate->observe([&] { ++changes; });
    delegate->applicationDidFinishLaunching();
    // Launch counts once. A new window counts and reuse does not; the toggle counts, and closing a
    // kept window counts.
    EXPECT_EQ(changes, 1);
    auto window = delegate->startTransfer();
    EXPECT_EQ(changes, 2);
    // Reusing the window changes nothing the views read.
    delegate->startTransfer();
    EXPECT_EQ(changes, 2);
    delegate->perform(StatusMenuAction::toggleLaunchAtLogin);
    EXPECT_EQ(changes, 3);
    delegate->transferWindowControllerWillClose(*window);
    EXPECT_EQ(changes, 4);
    EXPECT_TRUE(delegate->transferControllers().empty());
    // A window it does not keep is not a change.
    delegate->transferWindowControllerWillClose(*window);
    EXPECT_EQ(changes, 4);
}

TEST_F(ApplicationTest, TheWindowAskedForComesLastSoNothingBuriesIt) {
    makeDelegate({"-NoWindow"});
    delegate->applicationDidFinishLaunching();
    auto phone = std::make_shared<FakeDevice>("iPhone", "phone-1");
    struct Case {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"new window", [&] { delegate->startTransfer(); }, {"activate", "make window", "show window w1"}},
        {"reused window", [&] { delegate->startTransfer(); }, {"activate", "front w1"}},
        {"phone's window from the menu",
         [&] {
             pick(delegate->transferControllers().front(), phone);
             WeakBox<SonavelConnect::TransferDevice> item(phone);
             delegate->perform(StatusMenuAction::selectOpenTransferDevice, &item);
         },
         {"activate", "front w1"}},
        {"paired devices",
         [&] { delegate->handleManagePairedDevices(); },
         {"make devices window", "activate", "show devices window"}},
        {"about", [&] { delegate->perform(StatusMenuAction::showAboutWindow); }, {"activate", "about"}},
    };
    for (const auto& c : cases) {
        const auto start = platform.calls.size();
        c.act();
        EXPECT_EQ(callsAfter(start), c.calls) << c.name;
    }
}

TEST_F(ApplicationTest, AWindowWhoseCloseIsOnItsWayIsNeverHandedOut) {
    makeDelegate({"-NoWindow"});
    delegate->applicationDidFinishLaunching();
    auto first = delegate->startTransfer();
    // Its picker, shown again by "New Transfer...", is cancelled: its close comes a turn later.
    ASSERT_EQ(delegate->startTransfer(), first);
    first->selectDeviceDidCancel();
    ASSERT_TRUE(first->isClosing());
    ASSERT_EQ(delegate->transferControllers().size(), 1u) << "not closed yet";

    // A session asks for a window in between: it gets a new one, and its choice is not lost.
    TransferSyncManager manager(*delegate, queue, Noise::KeyPair{});
    SonavelConnect::SyncSessionDetails session(SonavelConnect::SyncSessionType::interactive, {});
    session.items = {SyncItem{SyncItemType::song, "s1", "Song", ""}};
    int answers = 0;
    std::shared_ptr<TransferItemConsumer> consumer;
    delegate->transferSyncManager(manager, session, [&](auto given) {
        ++answers;
        consumer = std::move(given);
    });
    auto second = delegate->transferControllers().back();
    // The closing window is not handed to the session. After the queue runs, only the new window
    // is left.
    EXPECT_NE(second, first);
    queue->runUntilIdle();
    EXPECT_EQ(delegate->transferControllers(), std::vector<std::shared_ptr<TransferWindowController>>{second});
    // The session's answer waits for a phone picked in its own window, and it comes once.
    EXPECT_EQ(answers, 0) << "the session waits for its own window";
    pick(second, std::make_shared<FakeDevice>("iPhone", "phone-1"));
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(consumer.get(), static_cast<TransferItemConsumer*>(second.get()));
}

TEST_F(ApplicationTest, ASessionIsCompletedOnceWhateverEndsItsWindow) {
    makeDelegate({"-NoWindow"});
    delegate->applicationDidFinishLaunching();
    TransferSyncManager manager(*delegate, queue, Noise::KeyPair{});
    SonavelConnect::SyncSessionDetails session(SonavelConnect::SyncSessionType::interactive, {});
    session.items = {SyncItem{SyncItemType::song, "s1", "Song", ""}};
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<TransferWindowController>&)> end;
    };
    // Three ways to end the window while the picker is up. Each must answer the session with null
    // exactly once.
    const std::vector<Case> cases = {
        {"window closed while choosing", [](const auto& window) { window->windowWillClose(); }},
        {"picker cancelled", [](const auto& window) { window->selectDeviceDidCancel(); }},
        {"quitting", [&](const auto&) { delegate->applicationWillTerminate(); }},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<TransferItemConsumer>> answers;
        delegate->transferSyncManager(manager, session, [&](auto consumer) { answers.push_back(consumer); });
        ASSERT_FALSE(delegate->transferControllers().empty()) << c.name;
        auto window = delegate->transferControllers().back();
        // The window becomes key, as with its picker up.
        window->windowDidBecomeKey(); // the picker is up
        c.end(window);
        queue->runUntilIdle();
        // Cancelled, once; the window closes and is forgotten.
        ASSERT_EQ(answers.size(), 1u) << c.name;
        EXPECT_EQ(answers[0], nullptr) << c.name;
        // Ending the window again, both ways, must not answer a second time.
        window->windowWillClose();
        window->selectDeviceDidCancel();
        EXPECT_EQ(answers.size(), 1u) << c.name;
        EXPECT_TRUE(delegate->transferControllers().empty()) << c.name;
    }
    // Once quitting, a session gets no window: it is answered at once, as cancelled.
    std::optional<std::shared_ptr<TransferItemConsumer>> late;
    // This follows the quitting case, so the delegate is already terminating.
    delegate->transferSyncManager(manager, session, [&](auto consumer) { late = consumer; });
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, nullptr);
    EXPECT_TRUE(delegate->transferControllers().empty());
}

TEST_F(ApplicationTest, WithoutATrayTheLastWindowStaysWhenItsPickerIsCancelled) {
    struct Case {
        const char* name;
        bool tray;
        bool secondWindow; // another window (with a phone) is open
        bool stays;
    };
    // Without a tray, the last window stays open when its picker is cancelled. With a tray, or
    // with another window open, it closes.
    for (const auto& c : {Case{"no tray, last window", false, false, true}, Case{"tray", true, false, false},
                          Case{"no tray, another window open", false, true, false}}) {
        platform.effects.trayAvailable = c.tray;
        makeDelegate({"-NoWindow"});
        delegate->applicationDidFinishLaunching();
        queue->runUntilIdle();
        // The extra window holds a phone, so it is not reused and the next New Transfer makes a
        // fresh one.
        if (c.secondWindow) pick(delegate->startTransfer(), std::make_shared<FakeDevice>("iPad", "pad-1"));
        auto window = delegate->startTransfer();
        window->windowDidBecomeKey();
        window->selectDeviceDidCancel();
        queue->runUntilIdle();
        const bool open =
            std::ranges::find(delegate->transferControllers(), window) != delegate->transferControllers().end();
        EXPECT_EQ(open, c.stays) << c.name;
        EXPECT_EQ(window->isClosing(), !c.stays) << c.name;
        if (c.stays) {
            // "New Transfer..." brings it back with its picker.
            auto& effects = platform.effects.effectsOf(window);
            const auto shown = effects.pickersShown;
            EXPECT_EQ(delegate->startTransfer(), window) << c.name;
            EXPECT_EQ(effects.pickersShown, shown + 1) << c.name;
        }
        // Quits before the next case, which builds a new delegate.
        delegate->applicationWillTerminate();
    }
}

TEST_F(ApplicationTest, WithoutATrayAWindowShowsEvenWhenThePlayerHasSessions) {
    // The player's socket is there; whatever the sessions do later, a tray-less program shows a
    // window at once, and the first session to ask for a window takes it.
    TestSupport::TempDir folder("sonavel-app");
    platform.desktopPlayer.socketPath = folder.write("connect", "");
    // Both passes use the same file at the socket path.
    for (const bool tray : {false, true}) {
        platform.effects.trayAvailable = tray;
        makeDelegate();
        delegate->applicationDidFinishLaunching();
        // A tray-less launch shows a window at once even though the player socket is there; with a
        // tray, none shows yet.
        EXPECT_EQ(delegate->transferControllers().size(), tray ? 0u : 1u) << "tray " << tray;
        if (!tray) {
            auto launchWindow = delegate->transferControllers().front();
            TransferSyncManager manager(*delegate, queue, Noise::KeyPair{});
            SonavelConnect::SyncSessionDetails session(SonavelConnect::SyncSessionType::interactive, {});
            delegate->transferSyncManager(manager, session, [](auto) {});
            // The session takes the launch window instead of making another.
            EXPECT_EQ(delegate->transferControllers(),
                      std::vector<std::shared_ptr<TransferWindowController>>{launchWindow});
        }
        // The check fails (nothing listens): the launch-window rule still leaves one window.
        queue->runUntil([] { return false; }, std::chrono::milliseconds(300));
        // After the 300 ms both passes end with one window.
        EXPECT_EQ(delegate->transferControllers().size(), 1u) << "tray " << tray;
        delegate->applicationWillTerminate();
    }
}

TEST_F(ApplicationTest, TheOutdatedAppAnswerWaitsUntilTheAlertIsDismissed) {
    platform.effects.holdAlerts = true;
    makeDelegate();
    TransferSyncManager manager(*delegate, queue, Noise::KeyPair{});
    SonavelConnect::SyncSessionDetails session(SonavelConnect::SyncSessionType::interactive, {});
    session.items = {SyncItem{SyncItemType::albumCollection, "c1", "C", ""}};
    std::optional<std::shared_ptr<TransferItemConsumer>> answer;
    delegate->transferSyncManager(manager, session, [&](auto consumer) { answer = consumer; });
    auto window = delegate->transferControllers().back();
    // Version 7817 with a collection is the refused case, so the held alert appears.
    pick(window, std::make_shared<FakeDevice>("Kitchen iPhone", "k", phoneInfo("co.quillstream.sonavel-ios", 7817)));
    auto& effects = platform.effects.effectsOf(window);
    ASSERT_EQ(effects.alerts.size(), 1u);
    // While the held alert is up, the session has no answer. Dismissing it answers with null.
    EXPECT_FALSE(answer.has_value()) << "answered while the alert is up";
    effects.dismissAlert();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, nullptr);
}

TEST_F(ApplicationTest, QuittingCancelsThePhonesRequestsAndLetsGoOfEveryWindow) {
    makeDelegate({"-NoWindow"});
    delegate->applicationDidFinishLaunching();
    auto phone = std::make_shared<FakeDevice>("iPhone", "phone-1");
    auto first = delegate->startTransfer();
    pick(first, phone);
    // Kept weakly to see the phone's manager go after quitting.
    std::weak_ptr<SonavelConnect::TransferManager> manager = first->deviceState().manager();
    // A window whose phone's requests may still be ending has closed before the quit (the last
    // window of a tray-less desktop does).
    auto pad = std::make_shared<FakeDevice>("iPad", "pad-1");
    auto closed = delegate->startTransfer();
    pick(closed, pad);
    closed->windowWillClose();
    delegate->startTransfer(); // a window still choosing
    ASSERT_EQ(delegate->transferControllers().size(), 2u);

    // The clients come in the order the phones were picked, including the phone of a window closed
    // before the quit. The windows are let go and the first window's device is reset.
    auto clients = delegate->applicationWillTerminate();
    EXPECT_TRUE(delegate->isTerminating());
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0], phone->client());
    EXPECT_EQ(clients[1], pad->client());
    EXPECT_TRUE(delegate->transferControllers().empty());
    EXPECT_EQ(first->deviceState().kind(), DeviceState::Kind::noDevice);
    // Waits until isQuiescent holds for the returned clients, then runs the queue so the manager
    // can be released.
    EXPECT_TRUE(queue->runUntil([&] { return ApplicationDelegate::isQuiescent(clients); }));
    queue->runUntilIdle();
    // The manager must be gone by now, while the queue still runs.
    EXPECT_TRUE(manager.expired()) << "the manager goes while the loop still runs";
    // Nothing opens a window any more.
    const auto windowsMade = std::ranges::count(platform.calls, "make window");
    // After quitting, the launch-window rule makes no window, and a second terminate returns no
    // clients.
    delegate->showTransferWindowAtLaunchIfNeeded();
    EXPECT_EQ(std::ranges::count(platform.calls, "make window"), windowsMade);
    EXPECT_TRUE(delegate->applicationWillTerminate().empty()) << "once";
}
