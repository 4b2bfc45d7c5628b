// The transfer window's controller without a window: the device choice and its outcomes, the
// connection strip, the reconnect button, progress, the stop-transfers check and closing.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "Foundation/ManualMainQueue.hpp"
#include "SystemLog/SystemLog.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "transfer-window/model/DeviceConnectionStatusViewModel.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"
#include "TransferWindowFixtures.hpp"

using namespace Sonavel_Transfer::AppFixtures;
using SonavelConnect::ConnectionStatus;
using SonavelConnect::SyncItemType;
using SonavelConnect::TransferTask;
using Status = SonavelConnect::TransferTask::Status;

namespace {

class ControllerTest : public ::testing::Test {
protected:
    // SetUp runs after the default member initializers below, so `main`, `scope`, `effects` and
    // `shell` already exist when the window is built from them; every test starts from a loaded
    // window that has no phone and has not yet become key.
    void SetUp() override { controller = loadedWindow(main, effects, shell); }
    // What the test left posted (a manager's last status turn) runs while the queue is there.
    void TearDown() override {
        // The controller goes first so that anything its destruction posts is also run by the
        // drain below, while `scope` still makes `main` the queue that posts land on.
        controller.reset();
        main->runUntilIdle();
    }

    // The user picks `device` in this window's picker.
    void choose(const std::shared_ptr<SonavelConnect::TransferDevice>& device) {
        // On a window without a phone, becoming key is what begins the picker. The assertion stops
        // the helper, but not the calling test, when no picker is up to receive the choice.
        controller->windowDidBecomeKey();
        ASSERT_TRUE(controller->isShowingDevicePicker());
        controller->selectDeviceDidSelect(device);
        // Draining here lets the status turn that follows the choice reach the strip, the subtitle
        // and the progress before the caller looks at them.
        main->runUntilIdle();
    }

    // Another window, its effects recorded in `windowEffects`, on which the user picks `device`.
    std::shared_ptr<TransferWindowController>
    windowShowing(const std::shared_ptr<SonavelConnect::TransferDevice>& device,
                  const std::shared_ptr<RecordingEffects>& windowEffects) {
        // The second window shares the fixture's queue and shell, so `shell->calls` collects what
        // both windows tell the shell, while each window's own effects stay separate.
        auto window = loadedWindow(main, windowEffects, shell);
        window->windowDidBecomeKey();
        window->selectDeviceDidSelect(device);
        main->runUntilIdle();
        return window;
    }

    // A connected phone, so that selecting it starts no connection attempt.
    std::shared_ptr<OfflineDevice> connectedPhone(bool wifi = false) {
        // The status is set before the phone reaches any picker, so the manager made for it
        // already reads connected and no connection attempt starts.
        auto device = wifi ? wifiPhone() : usbPhone();
        device->setStatus(ConnectionStatus::connected);
        return device;
    }

    static std::shared_ptr<TransferTask> task(Status status) {
        // Each call makes a new task even though every one has the id "id" and an empty provider;
        // only the status set next matters to the counts these tasks feed.
        auto t = std::make_shared<TransferTask>("id", "Song", "Artist", TransferTask::ErasedDataProvider{});
        t->setStatus(status);
        return t;
    }

    // Posted work runs only when a test drains this queue with runUntilIdle or runUntil, so a test
    // can look at the state both before and after "the next turn".
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    // Declared after `main` so that it is built from an existing queue, and destroyed before it;
    // it is held for the fixture's whole life.
    Foundation::MainQueue::ScopedCurrent scope{main};
    std::shared_ptr<RecordingEffects> effects = std::make_shared<RecordingEffects>();
    std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
    std::shared_ptr<TransferWindowController> controller;
};

TEST_F(ControllerTest, ANewWindowWaitsForAPhoneAndShowsThePickerOnceWhenItBecomesKey) {
    // The strip is read through a reference, so it must be the live accessory that the controller
    // keeps for its whole life.
    const auto& strip = *controller->connectionStatusAccessory();
    EXPECT_EQ(strip.deviceLabel(), "Selecting Device");
    EXPECT_EQ(strip.statusLabel(), "Waiting for selection...");
    EXPECT_TRUE(strip.isSpinnerHidden());
    EXPECT_FALSE(strip.isSpinnerAnimating());
    EXPECT_TRUE(strip.isWarningHidden());
    EXPECT_EQ(controller->windowTitle(), "Sonavel Transfer");
    EXPECT_EQ(controller->windowSubtitle(), "No device selected");
    EXPECT_EQ(controller->windowSubtitle(), "No device selected");
    EXPECT_EQ(controller->deviceState().kind(), DeviceState::Kind::noDevice);
    EXPECT_EQ(controller->progress(), (std::pair{0, 0}));

    // Two key events in a row must begin only one picker: the second one finds the picker already
    // showing.
    controller->windowDidBecomeKey();
    controller->windowDidBecomeKey();
    EXPECT_EQ(std::ranges::count(effects->calls, "beginPicker"), 1);
    EXPECT_TRUE(controller->isShowingDevicePicker());
    // The effects hold the picker delegate weakly as a SelectDeviceDelegate, so the controller is
    // upcast before the raw pointers are compared.
    EXPECT_EQ(effects->pickerDelegate.lock().get(), static_cast<SelectDeviceDelegate*>(controller.get()));
}

TEST_F(ControllerTest, ChoosingAPhoneGivesTheWindowItsManagerAndTellsTheOneShotObserver) {
    std::vector<std::string> seen;
    // The observer marks whether the window it is handed is this one; with the shell's default
    // answer the phone stays here, so the single entry expected is "USBDevice_1 here".
    controller->setOnDeviceSelection([&](const auto& device, const auto& shownIn) {
        seen.push_back(device->identifier() + (shownIn == controller ? " here" : " elsewhere"));
    });
    controller->setOnCancelDeviceSelection([&](const auto&) { seen.push_back("cancelled"); });
    auto device = connectedPhone();
    choose(device);

    EXPECT_EQ(seen, std::vector<std::string>{"USBDevice_1 here"});
    // Both observers are one-shot: once a choice is made, both are cleared, and the cancel
    // observer never runs.
    EXPECT_FALSE(controller->onDeviceSelection());
    EXPECT_FALSE(controller->onCancelDeviceSelection());
    // The shell is asked exactly once, with the phone's identifier, which window should show the
    // phone.
    EXPECT_EQ(shell->calls, std::vector<std::string>{"controllerFor USBDevice_1"});
    EXPECT_EQ(effects->pickerEndedWith, SheetResponse::ok);
    EXPECT_FALSE(controller->isShowingDevicePicker());
    EXPECT_EQ(effects->closes, 0);

    ASSERT_EQ(controller->deviceState().kind(), DeviceState::Kind::deviceSelected);
    EXPECT_EQ(controller->selectedDevice(), device);
    // The list's view model holds the same manager as the window, so whatever the manager counts
    // reaches both.
    EXPECT_EQ(controller->contentViewModel()->deviceState().manager(), controller->deviceState().manager());
    EXPECT_EQ(controller->connectionStatusAccessory()->deviceLabel(), "Kitchen");
    EXPECT_EQ(controller->windowSubtitle(), "Kitchen");
    // The status follows the manager, which follows the phone.
    EXPECT_EQ(controller->connectionStatus(), ConnectionStatus::connected);
    EXPECT_EQ(controller->connectionStatusAccessory()->statusLabel(), "Connected");
}

TEST_F(ControllerTest, APhoneThatAnotherWindowShowsGoesThereAndThisWindowClosesWithoutAManager) {
    // There are three ways a choice can end without this window keeping the phone. In every case
    // the choice observer runs once, the picker ends with cancel, the window stays without a
    // device and it closes on the next turn.
    struct Case {
        const char* name;
        bool otherWindow; // the shell answers with another window
        bool noAnswer;    // the shell answers with nothing
        bool noDelegate;  // there is no shell
    };
    for (const auto& c : {Case{"another window", true, false, false}, Case{"no answer", false, true, false},
                          Case{"no delegate", false, false, true}}) {
        SCOPED_TRACE(c.name);
        auto effects = std::make_shared<RecordingEffects>();
        auto shell = std::make_shared<ScriptedShell>();
        auto window = loadedWindow(main, effects, c.noDelegate ? nullptr : shell);
        // This window has no effects and is never shown; it serves only as an identity that the
        // shell can answer with.
        auto other = TransferWindowController::make(nullptr, main);
        if (c.otherWindow) shell->answer = other;
        shell->answerNothing = c.noAnswer;

        std::shared_ptr<TransferWindowController> shownIn;
        window->setOnDeviceSelection([&](const auto&, const auto& controller) { shownIn = controller; });
        window->setOnCancelDeviceSelection([](const auto&) { ADD_FAILURE() << "not cancelled"; });
        window->windowDidBecomeKey();
        // There is no drain before the checks: the outcome of the choice is settled synchronously,
        // and only the close waits for a turn.
        window->selectDeviceDidSelect(connectedPhone());

        // Only when the shell names another window is that window reported; when the shell answers
        // nothing, or there is no shell, the observer is handed this window.
        EXPECT_EQ(shownIn, c.otherWindow ? other : window);
        EXPECT_FALSE(window->onDeviceSelection());
        EXPECT_FALSE(window->onCancelDeviceSelection());
        EXPECT_EQ(effects->pickerEndedWith, SheetResponse::cancel);
        EXPECT_EQ(window->deviceState().kind(), DeviceState::Kind::noDevice);
        // The close comes a turn later.
        EXPECT_EQ(effects->closes, 0);
        main->runUntilIdle();
        EXPECT_EQ(effects->closes, 1);
        if (!c.noDelegate) {
            EXPECT_EQ(shell->calls.back(), "willClose");
        }
        // Becoming key on the way out asks nothing more.
        window->windowDidBecomeKey();
        EXPECT_EQ(std::ranges::count(effects->calls, "beginPicker"), 1);
    }
}

TEST_F(ControllerTest, CancellingThePickerOfANewWindowClosesIt) {
    std::shared_ptr<TransferWindowController> cancelledIn;
    controller->setOnDeviceSelection([](const auto&, const auto&) { ADD_FAILURE() << "nothing chosen"; });
    controller->setOnCancelDeviceSelection([&](const auto& window) { cancelledIn = window; });
    controller->windowDidBecomeKey();
    // Cancelling a fresh window reports this window to the cancel observer, ends the picker with
    // cancel and tells the shell only `willClose`, once the close runs a turn later.
    controller->selectDeviceDidCancel();

    EXPECT_EQ(cancelledIn, controller);
    EXPECT_FALSE(controller->onDeviceSelection());
    EXPECT_FALSE(controller->onCancelDeviceSelection());
    EXPECT_EQ(effects->pickerEndedWith, SheetResponse::cancel);
    EXPECT_EQ(effects->closes, 0);
    main->runUntilIdle();
    EXPECT_EQ(effects->closes, 1);
    EXPECT_EQ(shell->calls, std::vector<std::string>{"willClose"});
}

TEST_F(ControllerTest, CancellingThePickerOverAPhoneKeepsThePhoneAndTheWindow) {
    auto device = connectedPhone();
    choose(device);
    const auto manager = controller->deviceState().manager();
    // For a USB phone, reconnecting means picking again, so a second picker begins while the first
    // manager is still in place.
    controller->reconnectDevice(); // a USB phone is picked again
    EXPECT_EQ(std::ranges::count(effects->calls, "beginPicker"), 2);
    // Cancelling this second picker must not end the window or replace the manager, because the
    // window already has a phone.
    controller->selectDeviceDidCancel();
    main->runUntilIdle();
    EXPECT_EQ(effects->closes, 0);
    EXPECT_EQ(controller->deviceState().manager(), manager);
    EXPECT_FALSE(controller->isShowingDevicePicker());
}

TEST_F(ControllerTest, ReconnectingAWiFiPhoneConnectsAgainAndAUSBPhoneIsPickedAgain) {
    auto wifi = connectedPhone(true);
    choose(wifi);
    wifi->setStatus(ConnectionStatus::disconnected);
    main->runUntilIdle();
    // A Wi-Fi phone is reconnected directly, without a picker, so the phone moves to connecting
    // and the picker count stays at 1.
    controller->reconnectDevice();
    EXPECT_EQ(wifi->status(), ConnectionStatus::connecting);
    EXPECT_EQ(std::ranges::count(effects->calls, "beginPicker"), 1);
    // The phone cannot be reached: the attempt ends at once.
    ASSERT_TRUE(main->runUntil([&] { return wifi->status() == ConnectionStatus::disconnected; }));

    // Picking the USB phone again gives the window a new manager without tasks.
    auto effects2 = std::make_shared<RecordingEffects>();
    auto usb = connectedPhone();
    auto window = windowShowing(usb, effects2);
    const auto first = window->deviceState().manager();
    // setTasks alone does not recount; the status-change call posts a recount for the next turn,
    // hence the drain. One success and one pending task make (1, 2).
    first->setTasks({task(Status::success), task(Status::pending)});
    first->transferTaskDidChangeStatus(first->tasks().front());
    main->runUntilIdle();
    EXPECT_EQ(window->progress(), (std::pair{1, 2}));

    // On a USB phone, reconnecting disconnects the phone and shows the picker again; choosing the
    // same phone gives the window a new manager with an empty task list.
    window->reconnectDevice();
    EXPECT_EQ(usb->status(), ConnectionStatus::disconnected);
    EXPECT_EQ(std::ranges::count(effects2->calls, "beginPicker"), 2);
    window->selectDeviceDidSelect(usb);
    main->runUntilIdle();
    const auto second = window->deviceState().manager();
    ASSERT_NE(second, first);
    EXPECT_TRUE(second->tasks().empty());
    // A single skipped task counts as done, so the new manager's progress is (1, 1) and the old
    // manager's (1, 2) is gone.
    second->setTasks({task(Status::skipped)});
    second->transferTaskDidChangeStatus(second->tasks().front());
    main->runUntilIdle();
    EXPECT_EQ(window->progress(), (std::pair{1, 1}));
    EXPECT_EQ(effects2->closes, 0);
    // Choosing the phone again started a connection attempt; waiting for it to fail leaves nothing
    // in flight for teardown.
    ASSERT_TRUE(main->runUntil([&] { return usb->status() == ConnectionStatus::disconnected; }));
}

TEST_F(ControllerTest, ChoosingTheUSBPhoneAgainEndsWhatTheOldManagerHadNotFinishedSoThatRetryTakesIt) {
    // 300 rows on a phone that is away: the first ones are prepared and wait for the phone,
    // holding the room the rest wait for. Choosing the phone again must leave none of them
    // waiting for a manager that is gone: each ends failed, and Retry hands it to the new one.
    struct Preparations {
        // The mutex guards `waiting`, because providers may be called off the main thread. The
        // struct is held by shared_ptr so that provider lambdas that outlive this scope still
        // point at live storage.
        std::mutex mutex;
        std::vector<TransferTask::ProviderReply> waiting;
    };
    auto preparations = std::make_shared<Preparations>();
    const auto rowTask = [&](int i) {
        // The provider stores its reply instead of answering, so each prepared row stays waiting
        // until `failWaitingPreparations` answers it.
        return std::make_shared<TransferTask>("R" + std::to_string(i), "Row", "", [preparations](auto reply) {
            std::lock_guard lock(preparations->mutex);
            preparations->waiting.push_back(std::move(reply));
        });
    };
    const auto failWaitingPreparations = [&] {
        std::vector<TransferTask::ProviderReply> replies;
        {
            std::lock_guard lock(preparations->mutex);
            // The replies are swapped out under the lock and answered after it is released, so a
            // reply that leads to another provider call cannot block on the same mutex.
            replies.swap(preparations->waiting);
        }
        for (auto& reply : replies) reply(std::unexpected(Foundation::Error(Foundation::NSError("test", 1, "gone"))));
        // The result tells whether any reply was answered; the drain loop at the end uses it to
        // decide whether another pass is needed.
        return !replies.empty();
    };

    // This phone is left unconnected, so the manager made for it keeps its prepared rows waiting
    // for the phone.
    auto usb = usbPhone();
    choose(usb);
    const auto first = controller->deviceState().manager();
    std::vector<std::shared_ptr<TransferTask>> rows;
    for (int i = 0; i < 300; ++i) rows.push_back(rowTask(i));
    const auto sent = task(Status::success);
    // The rows reach the manager through the list's view model. The already sent task is then
    // appended to the manager's own list, so the stop can be checked not to touch a finished row.
    controller->contentViewModel()->addItems(rows);
    first->setTasks([&] {
        auto all = first->tasks();
        all.push_back(sent);
        return all;
    }());
    // Only the 300 rows are counted, not `sent`, by projecting each task to its status.
    const auto countWith = [&](Status s) {
        return std::ranges::count(rows, s, [](const auto& t) { return t->status(); });
    };
    // The first tasksInFlightLimit rows are in flight and the rest stay pending; with a limit of L
    // that means L rows in flight and 300 - L rows pending.
    EXPECT_EQ(first->tasksInFlight(), SonavelConnect::TransferManager::tasksInFlightLimit);
    EXPECT_EQ(countWith(Status::pending), 300 - static_cast<long>(SonavelConnect::TransferManager::tasksInFlightLimit));

    // Reconnecting a USB phone shows the picker; the same phone is chosen again.
    controller->reconnectDevice();
    // With no drain in between, the new choice itself stops the old manager and fails every
    // unfinished row, both those in flight and those still pending, with the stopped domain.
    controller->selectDeviceDidSelect(usb);
    const auto second = controller->deviceState().manager();
    ASSERT_NE(second, first);
    EXPECT_TRUE(first->isStopped());
    EXPECT_EQ(countWith(Status::failure), 300);
    for (const auto& row : rows) {
        ASSERT_TRUE(row->error());
        EXPECT_EQ(row->error()->nsError().domain, "SonavelConnect.TransferStopped");
    }
    EXPECT_EQ(sent->status(), Status::success) << "a row already sent stays sent";
    // The old preparations end without changing a row.
    failWaitingPreparations();
    main->runUntilIdle();
    EXPECT_EQ(countWith(Status::failure), 300);

    // The menu for the first row with rows 0 to 2 selected must exist and be enabled while the
    // rows are failed.
    const auto menu = controller->contentViewModel()->contextMenu(0, {0, 1, 2});
    ASSERT_TRUE(menu && menu->enabled);
    controller->contentViewModel()->handleRetryFailedItems(rows);
    // Retrying hands the rows to the new manager: its list is exactly the 300 rows, none stays
    // failed, and it fills its in-flight limit again.
    EXPECT_EQ(second->tasks(), rows) << "every row is the new manager's own";
    EXPECT_EQ(countWith(Status::failure), 0);
    EXPECT_EQ(second->tasksInFlight(), SonavelConnect::TransferManager::tasksInFlightLimit);

    // Nothing is left running when the test ends: a preparation still queued starts on the pool
    // and asks its provider later, and its answer is posted to this queue before the operation
    // counts as finished. So both managers' queues are seen empty before the last draining.
    controller->windowWillClose();
    // This is true while either manager's processing queue still has operations, which may post
    // answers to `main` later.
    const auto preparing = [&] {
        return first->processTaskQueue()->operationCount() + second->processTaskQueue()->operationCount() > 0;
    };
    for (;;) {
        // `busy` is sampled before answering and draining, so an operation that finishes during
        // this pass still forces one more pass. The loop ends only when a pass saw no queued
        // operations, answered nothing and ran nothing.
        const bool busy = preparing();
        bool worked = failWaitingPreparations();
        worked = main->runUntilIdle() > 0 || worked;
        if (!busy && !worked) break;
        // Yielding lets the pool threads move their operations on between passes instead of the
        // loop spinning.
        std::this_thread::yield();
    }
}

TEST_F(ControllerTest, ThePhoneChosenAgainCountsOnlyTheNewManagerFromTheNextTurnOn) {
    // 3 rows, 1 sent, while something (a drop on its way) still holds the old manager: neither
    // the rows its stop fails nor a count posted just before the choice reach the status line,
    // which shows the new manager's empty count at once and after the next turn.
    for (const bool changedJustBefore : {false, true}) {
        // The old manager starts with 1 success among 3 tasks, so the status line reads "Imported
        // 1 of 3" before the phone is chosen again.
        SCOPED_TRACE(changedJustBefore ? "a row changed just before the choice" : "the rows the choice stops");
        auto windowEffects = std::make_shared<RecordingEffects>();
        auto usb = connectedPhone();
        auto window = windowShowing(usb, windowEffects);
        const auto old = window->deviceState().manager();
        old->setTasks({task(Status::success), task(Status::pending), task(Status::awaitingSchedule)});
        old->transferTaskDidChangeStatus(old->tasks().front());
        main->runUntilIdle();
        ASSERT_EQ(window->progress(), (std::pair{1, 3}));
        ASSERT_EQ(window->contentViewModel()->statusText(), "Imported 1 of 3");

        window->reconnectDevice(); // a USB phone is picked again
        // The phone is set connected again so that the new choice starts no connection attempt.
        usb->setStatus(ConnectionStatus::connected);
        // In the second pass a recount from the old manager is already posted when the choice is
        // made; after the drain it must not replace the new manager's count.
        if (changedJustBefore) old->transferTaskDidChangeStatus(old->tasks().front());
        window->selectDeviceDidSelect(usb);
        ASSERT_NE(window->deviceState().manager(), old);
        EXPECT_TRUE(old->isStopped());
        // The new manager's empty count must show straight after the choice as well as after the
        // next turn; the rows failed by the stop must not be counted.
        EXPECT_EQ(window->progress(), (std::pair{0, 0})) << "at once";
        main->runUntilIdle();
        EXPECT_EQ(window->progress(), (std::pair{0, 0}));
        EXPECT_EQ(window->contentViewModel()->transferProgress(), (std::pair{0, 0}));
        EXPECT_EQ(window->contentViewModel()->statusText(), "Waiting for files...");
        // Each pass closes its own window and drains, so the old manager's posts cannot spill into
        // the next pass.
        window->windowWillClose();
        main->runUntilIdle();
    }
}

TEST_F(ControllerTest, ProgressCountsSuccessAndSkippedOverAllTasks) {
    struct Case {
        std::vector<Status> statuses;
        std::pair<int, int> progress;
    };
    // Only success and skipped count as done, and every task counts toward the total. For example,
    // success, success, transferring, pending, skipped gives 3 done of 5.
    const std::vector<Case> cases = {
        {{Status::pending}, {0, 1}},
        {{Status::preparing}, {0, 1}},
        {{Status::awaitingSchedule}, {0, 1}},
        {{Status::scheduling}, {0, 1}},
        {{Status::awaitingTransfer}, {0, 1}},
        {{Status::transferring}, {0, 1}},
        {{Status::success}, {1, 1}},
        {{Status::skipped}, {1, 1}},
        {{Status::failure}, {0, 1}},
        {{Status::success, Status::skipped, Status::failure}, {2, 3}},
        {{Status::success, Status::success, Status::transferring, Status::pending, Status::skipped}, {3, 5}},
    };
    choose(connectedPhone());
    const auto manager = controller->deviceState().manager();
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<TransferTask>> tasks;
        for (auto s : c.statuses) tasks.push_back(task(s));
        // Each case replaces the whole task list and announces a change on its last task; the
        // recount then runs over the whole list.
        manager->setTasks(tasks);
        manager->transferTaskDidChangeStatus(tasks.back());
        main->runUntilIdle();
        // The failure message names the case by its first status.
        EXPECT_EQ(controller->progress(), c.progress) << TransferTask::statusName(c.statuses.front());
        EXPECT_EQ(controller->contentViewModel()->transferProgress(), c.progress);
    }
}

TEST_F(ControllerTest, ABurstOfStatusChangesIsCountedOnceOnTheNextTurn) {
    choose(connectedPhone());
    const auto manager = controller->deviceState().manager();
    std::vector<std::shared_ptr<TransferTask>> tasks;
    // 40 successes and 60 tasks awaiting transfer, so a full count gives (40, 100).
    for (int i = 0; i < 100; ++i) tasks.push_back(task(i < 40 ? Status::success : Status::awaitingTransfer));
    manager->setTasks(tasks);
    std::vector<std::pair<int, int>> seen;
    // The observer records a value only when it differs from the last one, so a single entry means
    // the burst produced a single visible count.
    auto watch = controller->observe([&] {
        if (seen.empty() || seen.back() != controller->progress()) seen.push_back(controller->progress());
    });
    // 100 announcements in one turn must lead to one recount on the next turn, not 100.
    for (const auto& t : tasks) manager->transferTaskDidChangeStatus(t);
    EXPECT_TRUE(seen.empty()) << "counted on the next turn";
    main->runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{40, 100}}));
    EXPECT_EQ(controller->contentViewModel()->transferProgress(), (std::pair{40, 100}));
}

TEST_F(ControllerTest, TheStripAndTheReconnectButtonFollowTheConnectionState) {
    struct Case {
        ConnectionStatus status;
        const char* statusLabel;
        bool spinning;
        bool warning;
        bool reconnectShown;
    };
    // Only disconnected shows the warning and the reconnect button, and only connecting shows the
    // spinner. The last row checks that leaving disconnected hides the warning and the button
    // again.
    const Case cases[] = {
        {ConnectionStatus::connecting, "Connecting...", true, false, false},
        {ConnectionStatus::connected, "Connected", false, false, false},
        {ConnectionStatus::disconnected, "Disconnected", false, true, true},
        {ConnectionStatus::connecting, "Connecting...", true, false, false},
    };
    EXPECT_TRUE(controller->isReconnectButtonHidden());
    for (const auto& c : cases) {
        SCOPED_TRACE(SonavelConnect::toString(c.status));
        // The status is set directly on a window with no phone, and it is also passed on to the
        // list's view model.
        controller->setConnectionStatus(c.status);
        const auto& strip = *controller->connectionStatusAccessory();
        EXPECT_EQ(strip.statusLabel(), c.statusLabel);
        EXPECT_EQ(strip.isSpinnerAnimating(), c.spinning);
        EXPECT_EQ(strip.isSpinnerHidden(), !c.spinning);
        EXPECT_EQ(strip.isWarningHidden(), !c.warning);
        EXPECT_EQ(controller->isReconnectButtonHidden(), !c.reconnectShown);
        EXPECT_EQ(controller->contentViewModel()->connectionStatus(), c.status);
    }
}

TEST_F(ControllerTest, ClosingWithUnfinishedTasksAsksFirstAndCancelKeepsEverything) {
    auto device = connectedPhone();
    choose(device);
    const auto manager = controller->deviceState().manager();
    // The transferring task is unfinished, so closing must ask first. setTasks is enough here,
    // with no recount, because the close check reads the manager's tasks.
    manager->setTasks({task(Status::success), task(Status::transferring)});

    EXPECT_FALSE(controller->windowShouldClose());
    ASSERT_TRUE(effects->stopAlert);
    EXPECT_EQ(effects->stopAlert->messageText, "Stop current transfers?");
    EXPECT_EQ(effects->stopAlert->informativeText,
              "There are still transfers waiting or in progress. Closing the window will stop all transfers.");
    EXPECT_EQ(effects->stopAlert->stopButtonTitle, "Stop Current Transfers");
    EXPECT_EQ(effects->stopAlert->cancelButtonTitle, "Cancel");
    // Asked again while the alert is up: no second alert.
    EXPECT_FALSE(controller->windowShouldClose());
    EXPECT_EQ(std::ranges::count(effects->calls, "beginStopAlert"), 1);

    // Cancel keeps the manager, its two tasks and the connection, and no close runs even after
    // draining.
    effects->answerStopAlert(StopTransfersAlertResponse::cancel);
    main->runUntilIdle();
    EXPECT_EQ(effects->closes, 0);
    EXPECT_EQ(controller->deviceState().manager(), manager);
    EXPECT_EQ(manager->tasks().size(), 2u);
    EXPECT_EQ(device->status(), ConnectionStatus::connected);

    EXPECT_FALSE(controller->windowShouldClose());
    // Answering stop closes the window synchronously: the phone is disconnected, the window loses
    // its device and the shell's last call is `willClose`.
    effects->answerStopAlert(StopTransfersAlertResponse::stopTransfers);
    EXPECT_EQ(effects->closes, 1);
    EXPECT_EQ(device->status(), ConnectionStatus::disconnected);
    EXPECT_EQ(controller->deviceState().kind(), DeviceState::Kind::noDevice);
    EXPECT_EQ(shell->calls.back(), "willClose");
}

TEST_F(ControllerTest, AWindowMayCloseAtOnceWithoutAPhoneOrWithEveryTaskFinished) {
    EXPECT_TRUE(controller->windowShouldClose());
    choose(connectedPhone());
    const auto manager = controller->deviceState().manager();
    EXPECT_TRUE(controller->windowShouldClose());
    // Success, failure and skipped are all finished states, so the window may close with no alert;
    // the same holds with no tasks at all.
    manager->setTasks({task(Status::success), task(Status::failure), task(Status::skipped)});
    EXPECT_TRUE(controller->windowShouldClose());
    EXPECT_FALSE(effects->stopAlert);
}

TEST_F(ControllerTest, ClosingDisconnectsTellsTheShellAndLetsGoOfThePhone) {
    auto device = connectedPhone();
    std::vector<std::string> order;
    choose(device);
    std::weak_ptr<SonavelConnect::TransferManager> manager = controller->deviceState().manager();
    // The subscription records the disconnect so that its order can be compared with the shell's
    // calls; the shell's earlier calls are cleared, so only those made by the close follow.
    auto statusWatch = device->statusPublisher().subscribe([&](ConnectionStatus s) {
        if (s == ConnectionStatus::disconnected) order.push_back("disconnected");
    });
    shell->calls.clear();

    controller->windowWillClose();
    order.insert(order.end(), shell->calls.begin(), shell->calls.end());
    // The phone must be disconnected before the shell hears `willClose`.
    EXPECT_EQ(order, (std::vector<std::string>{"disconnected", "willClose"}));
    EXPECT_EQ(controller->deviceState().kind(), DeviceState::Kind::noDevice);
    EXPECT_EQ(controller->contentViewModel()->deviceState().kind(), DeviceState::Kind::noDevice);
    EXPECT_EQ(controller->connectionStatusAccessory()->deviceLabel(), "Selecting Device");
    main->runUntilIdle();
    // After the close and a drain, the weak pointer shows that neither the window nor the posts it
    // left keep the manager alive.
    EXPECT_TRUE(manager.expired()) << "nothing in the window holds the manager";
    // The subscriptions are gone: the phone's later state reaches the window no more.
    const auto before = controller->connectionStatus();
    device->setStatus(ConnectionStatus::connecting);
    main->runUntilIdle();
    EXPECT_EQ(controller->connectionStatus(), before);

    // Nothing but its owner keeps a closed window alive.
    std::weak_ptr<TransferWindowController> weak = controller;
    controller.reset();
    // The recording effects keep their own handle to the window; it is dropped too before expiry
    // is checked.
    effects->window.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(ControllerTest, TheOutdatedAppAlertNamesThePhoneAndTheKind) {
    // Without a phone there is nothing to name, so no alert is recorded.
    controller->showOutdatedAppAlert(SyncItemType::albumCollection);
    EXPECT_TRUE(effects->outdatedAlerts.empty()) << "no phone, no alert";

    choose(connectedPhone());
    struct Case {
        SyncItemType kind;
        const char* message;
    };
    // The message names the phone ("Kitchen") and the kind in the plural; the informative text and
    // the button are the same for every kind.
    const Case cases[] = {
        {SyncItemType::albumCollection,
         "Kitchen is using an old version of Sonavel that doesn't support transferring Collections"},
        {SyncItemType::playlist,
         "Kitchen is using an old version of Sonavel that doesn't support transferring Playlists"},
        {SyncItemType::song, "Kitchen is using an old version of Sonavel that doesn't support transferring Songs"},
    };
    for (const auto& c : cases) {
        effects->outdatedAlerts.clear();
        controller->showOutdatedAppAlert(c.kind);
        ASSERT_EQ(effects->outdatedAlerts.size(), 1u);
        EXPECT_EQ(effects->outdatedAlerts[0].messageText, c.message);
        EXPECT_EQ(effects->outdatedAlerts[0].informativeText,
                  "Update Sonavel from the App Store on Kitchen and then try again.");
        EXPECT_EQ(effects->outdatedAlerts[0].buttonTitle, "Dismiss");
    }
    // The list's outdated-app rule shows the same alert through the window.
    effects->outdatedAlerts.clear();
    controller->contentViewModel()->showOutdatedAppAlert(SyncItemType::albumCollection);
    ASSERT_EQ(effects->outdatedAlerts.size(), 1u);
    EXPECT_EQ(effects->outdatedAlerts[0].messageText, cases[0].message);
}

TEST_F(ControllerTest, BecomingKeyWithAPhoneTriesToConnectAgain) {
    auto device = connectedPhone();
    choose(device);
    device->setStatus(ConnectionStatus::disconnected);
    main->runUntilIdle();
    ASSERT_EQ(controller->connectionStatus(), ConnectionStatus::disconnected);
    // A window that has a phone reconnects on becoming key instead of showing the picker, so the
    // picker count stays at 1.
    controller->windowDidBecomeKey();
    EXPECT_EQ(device->status(), ConnectionStatus::connecting);
    EXPECT_EQ(std::ranges::count(effects->calls, "beginPicker"), 1);
    // The offline phone cannot be reached, so the attempt falls back to disconnected and the
    // reconnect button is shown.
    ASSERT_TRUE(main->runUntil([&] { return device->status() == ConnectionStatus::disconnected; }));
    EXPECT_FALSE(controller->isReconnectButtonHidden());
}

} // namespace

TEST_F(ControllerTest, TheMenuBarCommandsGoToTheDelegate) {
    // Menu commands are passed to the shell in the order they are given, duplicates included, and
    // the window records no effect of its own for them.
    controller->manageDevices();
    controller->exportSupportInformation();
    controller->manageDevices();
    EXPECT_EQ(shell->calls, (std::vector<std::string>{"manageDevices", "exportSupportInformation", "manageDevices"}));
    EXPECT_TRUE(effects->calls.empty()) << "the window itself shows nothing for them";
    // Without a delegate they do nothing.
    shell.reset();
    controller->manageDevices();
    controller->exportSupportInformation();
}

TEST_F(ControllerTest, TheDeviceSelectedLineNamesTheKindAndAStableHashButNeverThePhone) {
    struct Case {
        std::string name;
        std::string identifier;
        bool wifi;
        std::string expected;
    };
    // The hashes are the first eight hex digits of the identifier's SHA-256: the same in every run.
    const std::vector<Case> cases = {
        {"Tom's iPhone", "WiFiDevice_Tom's iPhone._snvl-connect._tcp.local", true,
         "transfer window: device selected: Wi-Fi c01d0749"},
        {"Kitchen", "USBDevice_7", false, "transfer window: device selected: USB 3eec7363"},
        {"Kitchen", "ReportedDevice_Kitchen", false, "transfer window: device selected: other 7c9d7fb8"},
    };
    for (const auto& c : cases) {
        // A recorder per case, so lines from one case never mix with another's; each case chooses
        // its phone twice so that the hash can be checked to be the same both times.
        SystemLog::MemoryRecorder log;
        for (int time = 0; time < 2; ++time) {
            auto windowEffects = std::make_shared<RecordingEffects>();
            auto device = std::make_shared<OfflineDevice>(c.name, c.identifier, c.wifi);
            device->setStatus(ConnectionStatus::connected);
            auto window = windowShowing(device, windowEffects);
            ASSERT_EQ(window->selectedDevice(), device) << c.identifier;
        }
        std::vector<std::string> lines;
        for (const auto& line : log.messages("co.quillstream.SonavelTransfer-macOS")) {
            // No line logged under the app's subsystem may contain the phone's name, whatever the
            // line is about.
            EXPECT_EQ(line.find(c.name), std::string::npos) << line;
            if (line.starts_with("transfer window: device selected:")) lines.push_back(line);
        }
        EXPECT_EQ(lines, (std::vector<std::string>{c.expected, c.expected})) << c.identifier;
    }
}
TEST_F(ControllerTest, AWindowThatEndsWithoutAPhoneCancelsItsPendingChoiceExactlyOnce) {
    // However the window ends before a phone is chosen, the cancel observer runs once and the
    // choice observer never.
    struct Case {
        // Four ends are covered: closing with the picker up, closing before the window became key,
        // cancelling the picker, and dropping the controller with no close at all.
        const char* name;
        std::function<void()> end;
        bool pickerEnded; // the picker sheet is ended by the window
        // Only the second case sets this to false, so its window never begins a picker and has
        // none to end.
        bool becameKey = true;
    };
    const std::vector<Case> cases = {
        {"window closed while its picker is shown", [this] { controller->windowWillClose(); }, true},
        {"window closed before it became key", [this] { controller->windowWillClose(); }, false, false},
        {"picker cancelled, then the window closes", [this] { controller->selectDeviceDidCancel(); }, true},
        {"controller gone without a close", [this] { controller.reset(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh window in the fixture's own members, so the `[this]` lambdas
        // above act on the current case's controller.
        effects = std::make_shared<RecordingEffects>();
        controller = loadedWindow(main, effects, shell);
        int cancelled = 0;
        controller->setOnDeviceSelection([](const auto&, const auto&) { ADD_FAILURE() << "nothing chosen"; });
        controller->setOnCancelDeviceSelection([&](const auto&) { ++cancelled; });
        if (c.becameKey) controller->windowDidBecomeKey();

        c.end();
        main->runUntilIdle();
        EXPECT_EQ(cancelled, 1);
        // When the controller was dropped there is nothing left to inspect; otherwise it must be
        // closing, without a picker and without a cancel observer.
        if (controller) {
            EXPECT_FALSE(controller->onCancelDeviceSelection());
            EXPECT_FALSE(controller->isShowingDevicePicker());
            EXPECT_TRUE(controller->isClosing());
            // Closing again (the window's own close after its picker) cancels nothing more.
            controller->windowWillClose();
            main->runUntilIdle();
            EXPECT_EQ(cancelled, 1);
        }
        // The window ends its picker with cancel only when a picker was up, and at most once.
        EXPECT_EQ(std::ranges::count(effects->calls, "endPicker cancel"), c.pickerEnded ? 1 : 0);
    }
}

TEST_F(ControllerTest, AWindowWhosePickerWasCancelledIsClosingAtOnce) {
    EXPECT_FALSE(controller->isClosing());
    controller->windowDidBecomeKey();
    controller->selectDeviceDidCancel();
    // The close comes a turn later, but the window is not to be handed out in between.
    EXPECT_EQ(effects->closes, 0);
    // The window counts as closing straight after the cancel, even though its close runs a turn
    // later.
    EXPECT_TRUE(controller->isClosing());
    main->runUntilIdle();
    EXPECT_EQ(effects->closes, 1);
}

TEST_F(ControllerTest, AWindowTheShellKeepsStaysWithoutAPhoneAndOffersTheChoiceAgain) {
    // With this shell a window may stay open without a phone, so cancelling the picker keeps the
    // window open.
    shell->closeWithoutDevice = false;
    // While the first picker is pending, the button stays hidden.
    EXPECT_TRUE(controller->isReconnectButtonHidden()) << "no button while the picker asks";
    controller->windowDidBecomeKey();
    int cancelled = 0;
    controller->setOnCancelDeviceSelection([&](const auto&) { ++cancelled; });
    controller->selectDeviceDidCancel();
    main->runUntilIdle();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(effects->closes, 0);
    EXPECT_FALSE(controller->isClosing());
    EXPECT_EQ(controller->deviceState().kind(), DeviceState::Kind::noDevice);
    // The way back: the button chooses a phone; becoming key (as it does when the picker goes)
    // does not put the picker straight back.
    EXPECT_FALSE(controller->isReconnectButtonHidden());
    EXPECT_EQ(controller->reconnectButtonTitle(), "Choose Device\u2026");
    controller->windowDidBecomeKey();
    EXPECT_EQ(std::ranges::count(effects->calls, "beginPicker"), 1);
    // The button begins a second picker and hides itself while that picker asks.
    controller->reconnectDevice();
    EXPECT_EQ(std::ranges::count(effects->calls, "beginPicker"), 2);
    EXPECT_TRUE(controller->isReconnectButtonHidden());
    // Chosen this time: the window has its phone and the button is the reconnect button again.
    controller->selectDeviceDidSelect(connectedPhone());
    main->runUntilIdle();
    EXPECT_EQ(controller->deviceState().kind(), DeviceState::Kind::deviceSelected);
    // With a phone chosen the button is the reconnect button again, hidden because the phone is
    // connected.
    EXPECT_EQ(controller->reconnectButtonTitle(), "Reconnect");
    EXPECT_TRUE(controller->isReconnectButtonHidden());
}

TEST_F(ControllerTest, TheOutdatedAppAlertTellsWhenItHasBeenDismissed) {
    int dismissed = 0;
    controller->showOutdatedAppAlert(SyncItemType::albumCollection, [&] { ++dismissed; });
    // Without a phone no alert is shown and the completion runs at once.
    EXPECT_EQ(dismissed, 1) << "no phone: no alert, answered at once";
    choose(connectedPhone());
    controller->showOutdatedAppAlert(SyncItemType::albumCollection, [&] { ++dismissed; });
    ASSERT_EQ(effects->outdatedAlerts.size(), 1u);
    EXPECT_EQ(dismissed, 1) << "still up";
    // With a phone the completion waits for the recorded alert to be dismissed, and then runs
    // once.
    effects->dismissOutdatedAlert();
    EXPECT_EQ(dismissed, 2);
}

TEST_F(ControllerTest, SyncItemsThatCouldNotBeResolvedAreToldInTheWindow) {
    choose(connectedPhone());
    controller->showResolutionError("The desktop player refused the request.");
    ASSERT_EQ(effects->resolutionErrors.size(), 1u);
    // The text is a fixed heading, then the given reason after " | ", then a blank line and a note
    // that the songs already added are being sent.
    EXPECT_EQ(effects->resolutionErrors[0], "Some playlists or collections could not be added | The desktop player "
                                            "refused the request.\n\nThe songs already added are being sent.");
}
