// The USB device and its client against Debian's usbmuxd at its default socket path. The test
// starts the daemon (as root) when none is running and stops it afterwards; a daemon it did
// not start is left alone. No phone is attached, so the daemon refuses every Connect.

#include <string>

#include <gtest/gtest.h>

#include "Foundation/ManualMainQueue.hpp"
#include "SonavelConnect/RequestError.hpp"
#include "Sonavel_Transfer/usb/USBDevice.hpp"
#include "Sonavel_Transfer/usb/USBDeviceClient.hpp"
#include "CoreFixtures.hpp"
#include "USBMux/DeviceConnectionError.hpp"
#include "TestSupport/RealDaemon.hpp"

using namespace Sonavel_Transfer::CoreFixtures;
using Sonavel_Transfer::USBDevice;
using Sonavel_Transfer::USBDeviceClient;

namespace {

class RealUSBMuxdDevice : public ::testing::Test {
protected:
    void SetUp() override {
        USBMux::setProgName("usb-connect");
        USBMux::setClientVersionString("1");
        const std::string problem = daemon.acquire();
        if (!problem.empty()) GTEST_SKIP() << "Debian's usbmuxd cannot be used here: " << problem;
    }
    void TearDown() override { daemon.release(); }
    TestSupport::RealDaemon daemon;
};

} // namespace

// An absent phone: the daemon's own code for an unknown device (2) fails the request.
TEST_F(RealUSBMuxdDevice, ConnectToAnAbsentPhoneFailsWithTheDaemonsCode) {
    auto client = std::make_shared<USBDeviceClient>(424242, 12418, makeKeyPair());
    ASSERT_EQ(client->socketPath(), "/var/run/usbmuxd");
    const auto outcome = sendAndWait(client, SonavelConnect::ClientRequest::info());
    ASSERT_FALSE(outcome.isSuccess());
    const auto& error = *outcome.error();
    ASSERT_EQ(error.kind(), SonavelConnect::RequestError::Kind::connectionError) << error.debugDescription();
    ASSERT_TRUE(error.cause());
    const auto* tunnel = error.cause()->as<USBMux::DeviceConnectionError>();
    ASSERT_NE(tunnel, nullptr) << error.cause()->localizedDescription();
    ASSERT_NE(tunnel->usb(), nullptr);
    EXPECT_EQ(*tunnel->usb(), USBMux::Error::unknown(2));
}

TEST_F(RealUSBMuxdDevice, DeviceOfAnAbsentPhoneEndsDisconnected) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    auto device = USBDevice::make(USBMux::Device{424242, {}}, makeKeyPair());
    EXPECT_EQ(device->identifier(), "USBDevice_424242");
    ASSERT_TRUE(main->runUntil([&] { return device->status() == SonavelConnect::ConnectionStatus::disconnected; }));
    device.reset();
    main->runUntilIdle();
}
