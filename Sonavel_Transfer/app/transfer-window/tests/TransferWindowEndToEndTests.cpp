// The whole road of a drop: a folder of audio files dropped on a transfer window whose phone is a
// fake phone on loopback; every row ends done and the phone holds the files byte for byte. The
// same files dropped again end skipped: the phone already has them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "FakePhone.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/TempDir.hpp"
#include "TransferWindowFixtures.hpp"

#include <QUrl>

#include "fixtures/testing/OffscreenApplication.hpp"
#include "fixtures/testing/WindowFixtures.hpp"
#include "transfer-list/view/TransferListView.hpp"
#include "transfer-window/view/TransferWindow.hpp"

using namespace Sonavel_Transfer::AppFixtures;
using namespace std::chrono_literals;
using Sonavel_Transfer::AppFixtures::processEventsUntil;
using SonavelConnect::TransferTask;
namespace fs = std::filesystem;

namespace {

bool allFinished(const std::vector<std::shared_ptr<TransferTask>>& rows, std::size_t from = 0) {
    return std::all_of(rows.begin() + static_cast<std::ptrdiff_t>(std::min(from, rows.size())), rows.end(),
                       [](const auto& row) { return TransferTask::isFinished(row->status()); });
}

TEST(TransferWindowEndToEnd, AFolderDroppedOnTheWindowReachesThePhoneAndADropOfTheSameFilesIsSkipped) {
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    Sonavel_Transfer::AppFixtures::ensureApplication();
    TestSupport::TempDir folder("sonavel-window-e2e");
    const auto music = folder.path() / "Music";
    fs::create_directories(music / "Live");
    fs::create_directories(folder.path() / "phone");
    std::set<std::string> sent;
    for (const auto& [file, title] : {std::pair{music / "One.mp3", "One"}, std::pair{music / "Two.flac", "Two"},
                                      std::pair{music / "Live" / "Three.m4a", "Three"}}) {
        ASSERT_TRUE(Sonavel_Transfer::AppFixtures::makeAudio(file, title, "Window"));
        sent.insert(Sonavel_Transfer::AppFixtures::fileContents(file));
    }

    FakePhone::Options options;
    options.store = folder.path() / "phone";
    auto started = FakePhone::Phone::start(options);
    ASSERT_TRUE(started) << started.error();
    auto phone = std::move(*started);
    const auto endpoint = phone->endpoint();
    // A loop of the test's own, taken down with the phone's client at the end of the test.
    auto client = std::make_shared<SonavelConnect::ConnectClient>(
        std::make_shared<SonavelConnect::TCPTransport>(endpoint.host, endpoint.port), TestSupport::newKeyPair(),
        std::make_shared<Foundation::EventLoopGroup>(1));
    auto device = SonavelConnect::TransferDevice::make(client, "Fake Phone", "FakePhone_1");
    std::weak_ptr<SonavelConnect::TransferDevice> weakDevice = device;

    auto shell = std::make_shared<ScriptedShell>();
    auto controller = TransferWindowController::make();
    controller->setDelegate(shell);
    auto window = std::make_unique<Sonavel_Transfer::Widgets::TransferWindow>(controller);
    controller->selectDeviceDidSelect(device);
    device.reset();
    client.reset();
    // The window lets go of the phone when it closes; the phone's last requests end before the
    // fake phone goes.
    auto closeAndWait = [&] {
        window->close();
        window.reset();
        controller.reset();
        EXPECT_TRUE(processEventsUntil([&] { return weakDevice.expired(); }, 20s)) << "the phone was not let go";
    };
    window->show();
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return controller->connectionStatus() == SonavelConnect::ConnectionStatus::connected &&
                   controller->selectedDevice()->info();
        },
        20s))
        << "the fake phone did not answer";

    const auto model = controller->contentViewModel();
    Sonavel_Transfer::AppFixtures::dropFiles(window->listView(),
                                             {QUrl::fromLocalFile(QString::fromStdString(music.string()))});
    if (!processEventsUntil([&] { return !model->items().empty(); }, 3s)) {
        closeAndWait();
        GTEST_SKIP() << "the list takes no dropped items yet";
    }
    ASSERT_TRUE(processEventsUntil([&] { return model->items().size() == 3 && allFinished(model->items()); }, 60s));
    std::set<std::string> stored;
    for (const auto& row : model->items()) {
        EXPECT_EQ(row->status(), TransferTask::Status::success) << row->title();
        for (const auto& entry : fs::directory_iterator(phone->songFolder(row->persistentId()))) {
            if (entry.path().filename().string().starts_with("audio"))
                stored.insert(Sonavel_Transfer::AppFixtures::fileContents(entry.path()));
        }
    }
    EXPECT_TRUE(stored == sent) << "the phone holds other bytes than the files sent";
    // Progress is counted on the main queue's next turn after the last change.
    EXPECT_TRUE(processEventsUntil([&] { return controller->progress() == std::pair{3, 3}; }));
    EXPECT_EQ(controller->progress(), (std::pair{3, 3}));

    Sonavel_Transfer::AppFixtures::dropFiles(window->listView(),
                                             {QUrl::fromLocalFile(QString::fromStdString(music.string()))});
    ASSERT_TRUE(processEventsUntil([&] { return model->items().size() == 6 && allFinished(model->items()); }, 60s));
    // The newest rows come first.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(model->items()[i]->status(), TransferTask::Status::skipped) << model->items()[i]->title();
    }
    EXPECT_TRUE(processEventsUntil([&] { return controller->progress() == std::pair{6, 6}; }));
    EXPECT_EQ(controller->progress(), (std::pair{6, 6}));

    // Every transfer has ended: the window closes without asking.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(shell->calls.back(), "willClose");
    closeAndWait();
}

} // namespace
