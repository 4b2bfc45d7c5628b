// The picker fed by Debian's usbmuxd at its default socket path (started by the test when none
// runs, stopped afterwards). No phone is attached: the USB section is empty and stays so, while
// the listener's connection stays open.

#include <gtest/gtest.h>

#include "Foundation/ManualMainQueue.hpp"
#include "picker/model/SelectDeviceViewModel.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/RealDaemon.hpp"
#include "USBMux/DeviceListener.hpp"

using namespace Sonavel_Transfer;

namespace {

TEST(PickerWithRealUSBMuxd, NoPhoneMeansAnEmptyUSBSectionOverAnOpenListenConnection) {
    TestSupport::RealDaemon daemon;
    const auto problem = daemon.acquire();
    if (!problem.empty()) GTEST_SKIP() << "Debian's usbmuxd cannot be used here: " << problem;

    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope(main);
    const auto key = TestSupport::newKeyPair();
    SystemSelectDeviceOptions options;
    options.keyPair = [&key]() -> std::expected<Noise::KeyPair, Foundation::Error> { return key.clone(); };
    auto viewModel = SelectDeviceViewModel::make(systemSelectDeviceSources(options));
    viewModel->viewDidLoad();
    viewModel->viewWillAppear();
    EXPECT_TRUE(viewModel->isListening()) << "the daemon took the Listen request";

    // Whatever the daemon says within a second, no phone shows.
    for (int i = 0; i < 10; ++i) {
        main->runUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_TRUE(viewModel->connectedDevices().empty());
    }
    EXPECT_EQ(viewModel->rows().size(), 2u);
    EXPECT_TRUE(viewModel->isListening());
    viewModel->viewDidDisappear();
    viewModel.reset();
    main->runUntilIdle();
}

} // namespace
