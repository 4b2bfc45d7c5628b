// The picker's Wi-Fi section fed by a real Avahi daemon. The test process runs inside a network
// and mount namespace of its own (scripts/avahi-netns.sh: loopback only, a private message bus
// and Avahi daemon), so no mDNS packet leaves it. Two phones are announced: the phone app, and
// a service that answers as another app, which must not show. Where no namespace can be made,
// the test skips and says why.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "Foundation/ManualMainQueue.hpp"
#include "HTTPServer/HTTPServer.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "picker/model/SelectDeviceViewModel.hpp"
#include "TestSupport/AvahiCrowd.hpp"
#include "TestSupport/AvahiNamespace.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;

namespace {

// Drives the main queue until `done`, moving its virtual time on as it goes, so that the picker's
// updates (at most one per interval) fall due while the network answers in real time.
bool driveUntil(Foundation::ManualMainQueue& main, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (main.runUntil(done, std::chrono::milliseconds(50))) return true;
        main.advance(SelectDeviceViewModel::updateInterval);
    }
    return done();
}

// The picker on the system's sources, shown, with no usbmuxd (its socket path holds nothing).
std::shared_ptr<SelectDeviceViewModel> shownPicker(const TestSupport::TempDir& dir, const Noise::KeyPair& key) {
    SystemSelectDeviceOptions options;
    options.usbmuxSocketPath = dir.path("no-usbmuxd");
    options.keyPair = [&key]() -> std::expected<Noise::KeyPair, Foundation::Error> { return key.clone(); };
    auto viewModel = SelectDeviceViewModel::make(systemSelectDeviceSources(options));
    viewModel->viewDidLoad();
    viewModel->viewWillAppear();
    return viewModel;
}

TEST(PickerWithAvahi, OnlyThePhoneAppShowsInTheWiFiSection) {
    if (const auto why = TestSupport::whyNoAvahiNamespace(); !why.empty()) GTEST_SKIP() << why;
    TestSupport::TempDir dir{"picker-avahi"};
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope(main);

    // The phone app, announced by the fake phone itself.
    TestSupport::ChildProcess phone({FAKE_PHONE_BINARY, "--listen", "127.0.0.1:0", "--store", dir.path("store"),
                                     "--name", "Kitchen iPad", "--announce", "Kitchen"});
    const auto announced = phone.waitForLineStartingWith("announced ");
    ASSERT_TRUE(announced) << announced.error();

    // Another app on the same service type: its "/v0/info" names another app.
    HTTPServer::HTTPServer speaker(TestSupport::newKeyPair());
    speaker.get("/v0/info", [](const std::shared_ptr<HTTPServer::Request>&) {
        SonavelConnectModels::DeviceInfo info;
        info.name = "Living Room Speaker";
        info.appName = "co.example.speaker";
        info.availableDiskSpace = 1000;
        return HTTPServer::HTTPServerResponse::json(200, info);
    });
    ASSERT_TRUE(speaker.start({{"127.0.0.1", 0}}));
    TestSupport::ChildProcess publisher(
        {"avahi-publish", "-s", "Speaker", "_snvl-connect._tcp", std::to_string(speaker.localEndpoints().at(0).port)});
    ASSERT_TRUE(publisher.started()) << publisher.error();
    // Avahi's own browser sees both services before the picker looks.
    std::string browsed;
    for (int i = 0; i < 20 && browsed.find(";Speaker;") == std::string::npos; ++i) {
        browsed = TestSupport::run("timeout 5 avahi-browse -pt _snvl-connect._tcp").output;
    }
    ASSERT_NE(browsed.find(";Speaker;"), std::string::npos) << browsed;
    ASSERT_NE(browsed.find(";Kitchen;"), std::string::npos) << browsed;

    const auto key = TestSupport::newKeyPair();
    auto viewModel = shownPicker(dir, key);
    // The listener is asked without waiting for the daemon; there is none here, so the USB
    // section stays empty.

    ASSERT_TRUE(driveUntil(
        *main, [&] { return viewModel->savedDevices().size() == 1; }, std::chrono::seconds(30)))
        << "the phone app was not listed";
    auto listed = viewModel->savedDevices()[0];
    EXPECT_EQ(listed->identifier(), "WiFiDevice_Kitchen._snvl-connect._tcp.local");
    ASSERT_TRUE(driveUntil(
        *main,
        [&] {
            const auto* cell = viewModel->cell(DeviceIdentifier::wifi(listed->identifier()));
            return cell && cell->title == "Kitchen iPad" && !cell->subtitleHidden;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(viewModel->cell(DeviceIdentifier::wifi(listed->identifier()))->subtitle.ends_with(" available"));

    // The speaker has been found and has answered by now (its device polls every second);
    // it never shows.
    driveUntil(
        *main, [] { return false; }, std::chrono::seconds(3));
    ASSERT_EQ(viewModel->savedDevices().size(), 1u);
    EXPECT_NE(viewModel->usbDaemon(), DaemonAvailability::available) << "no usbmux daemon here, and it is said";
    EXPECT_EQ(viewModel->rows().size(), 3u);
    viewModel->selectionDidChange(2);
    EXPECT_TRUE(viewModel->confirmEnabled());

    viewModel->viewDidDisappear();
    viewModel.reset();
    main->runUntilIdle();
    speaker.stop();
}

// A picker opened while the namespace's Avahi daemon is stopped says that Wi-Fi phones cannot
// be found and how to start the daemon (which is installed here); the line goes once the daemon
// is back, and comes again when it is stopped under the open picker.
TEST(PickerWithAvahi, AStoppedDaemonIsSaidUntilItIsBack) {
    if (const auto why = TestSupport::whyNoAvahiNamespace(); !why.empty()) GTEST_SKIP() << why;
    const std::string netns = std::string(SONAVEL_SOURCE_DIR) + "/scripts/avahi-netns.sh";
    TestSupport::TempDir dir{"picker-avahi-gone"};
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope(main);
    const auto key = TestSupport::newKeyPair();
    // The suite's other tests need the daemon: it comes back however this one ends.
    struct Restart {
        std::string command;
        bool stopped = false;
        ~Restart() {
            if (stopped) TestSupport::run(command);
        }
    } restart{netns + " --start-avahi"};
    const auto stopAvahi = [&] {
        restart.stopped = true;
        return TestSupport::run(netns + " --stop-avahi").status == 0;
    };
    const auto startAvahi = [&] {
        restart.stopped = false;
        return TestSupport::run(netns + " --start-avahi").status == 0;
    };
    const auto saysWiFiIsMissing = [](const std::string& text) {
        return text.find("Wi-Fi phones cannot be found") != std::string::npos &&
               text.find("sudo systemctl start avahi-daemon") != std::string::npos;
    };

    // Each state the test waits for differs from the one before it, so only the browser's own
    // reports (never the picker's starting value) can bring it about.
    ASSERT_TRUE(stopAvahi());
    auto viewModel = shownPicker(dir, key);
    ASSERT_TRUE(driveUntil(
        *main, [&] { return viewModel->avahiDaemon() == DaemonAvailability::notRunning; }, std::chrono::seconds(20)))
        << "a picker opened without the daemon says so";
    EXPECT_TRUE(saysWiFiIsMissing(viewModel->daemonStatusText())) << viewModel->daemonStatusText();

    ASSERT_TRUE(startAvahi());
    ASSERT_TRUE(driveUntil(
        *main, [&] { return viewModel->avahiDaemon() == DaemonAvailability::available; }, std::chrono::seconds(30)));
    EXPECT_EQ(viewModel->daemonStatusText().find("Wi-Fi"), std::string::npos) << viewModel->daemonStatusText();

    ASSERT_TRUE(stopAvahi());
    ASSERT_TRUE(driveUntil(
        *main, [&] { return viewModel->avahiDaemon() == DaemonAvailability::notRunning; }, std::chrono::seconds(20)));
    EXPECT_TRUE(saysWiFiIsMissing(viewModel->daemonStatusText())) << viewModel->daemonStatusText();

    ASSERT_TRUE(startAvahi());
    ASSERT_TRUE(driveUntil(
        *main, [&] { return viewModel->avahiDaemon() == DaemonAvailability::available; }, std::chrono::seconds(30)));
    EXPECT_EQ(viewModel->daemonStatusText().find("Wi-Fi"), std::string::npos) << viewModel->daemonStatusText();

    viewModel->viewDidDisappear();
    viewModel.reset();
    main->runUntilIdle();
}

using TestSupport::AvahiCrowd;
using TestSupport::threadCount;

TEST(PickerWithAvahi, ACrowdOfAnsweringPhonesShowsAtMostTheLimitAndCostsNoThreads) {
    if (const auto why = TestSupport::whyNoAvahiNamespace(); !why.empty()) GTEST_SKIP() << why;
    TestSupport::TempDir dir{"picker-crowd"};
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope(main);

    // One server answers as the phone app for every service of the crowd.
    HTTPServer::HTTPServer phones(TestSupport::newKeyPair());
    phones.get("/v0/info", [](const std::shared_ptr<HTTPServer::Request>&) {
        SonavelConnectModels::DeviceInfo info;
        info.name = "Crowd Phone";
        info.appName = std::string(listedPhoneAppNames[0]);
        info.availableDiskSpace = 1000;
        return HTTPServer::HTTPServerResponse::json(200, info);
    });
    ASSERT_TRUE(phones.start({{"127.0.0.1", 0}}));
    AvahiCrowd crowd;

    const auto key = TestSupport::newKeyPair();
    auto viewModel = shownPicker(dir, key);
    driveUntil(
        *main, [] { return false; }, std::chrono::milliseconds(500));
    const auto before = threadCount();

    constexpr int announced = 200;
    ASSERT_TRUE(crowd.announce("Crowd", announced, phones.localEndpoints().at(0).port));
    std::size_t most = before;
    const auto shown = [&] {
        most = std::max(most, threadCount());
        return viewModel->savedDevices().size();
    };
    ASSERT_TRUE(driveUntil(
        *main, [&] { return shown() == 64; }, std::chrono::seconds(60)))
        << shown() << " shown";
    // Seconds of polling by every listed device: the list stays at the limit.
    driveUntil(
        *main, [&] { return shown() > 64; }, std::chrono::seconds(4));
    EXPECT_EQ(viewModel->savedDevices().size(), 64u);
    EXPECT_EQ(viewModel->rows().size(), 2u + 64u); // two section headers
    EXPECT_LE(most, before + 24) << "threads before the crowd: " << before;
    RecordProperty("threadsBeforeTheCrowd", static_cast<int>(before));
    RecordProperty("mostThreadsWithTheCrowd", static_cast<int>(most));

    viewModel->viewDidDisappear();
    viewModel.reset();
    main->runUntilIdle();
    phones.stop();
}

} // namespace

int main(int argc, char** argv) { return TestSupport::runTestsInAvahiNamespace(argc, argv); }
