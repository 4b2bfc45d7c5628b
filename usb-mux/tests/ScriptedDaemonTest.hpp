#pragma once
// A test against the scripted daemon of testing/fake-usbmuxd, listening in a private folder,
// with the client name and version our requests carry set for the test and cleared after it.

#include <gtest/gtest.h>

#include <memory>

#include "FakeUSBMuxd/Daemon.hpp"
#include "USBMux/Protocol.hpp"
#include "USBMuxFixtures.hpp"

namespace USBMux::USBMuxFixtures {

class ScriptedDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        USBMux::setProgName("usb-connect");
        USBMux::setClientVersionString("1");
        auto started = FakeUSBMuxd::Daemon::start(dir / "usbmuxd");
        ASSERT_TRUE(started.has_value()) << started.error();
        daemon = std::move(*started);
    }
    void TearDown() override {
        USBMux::setProgName("");
        USBMux::setClientVersionString("");
    }

    TempDir dir;
    std::unique_ptr<FakeUSBMuxd::Daemon> daemon;
};

} // namespace USBMux::USBMuxFixtures
