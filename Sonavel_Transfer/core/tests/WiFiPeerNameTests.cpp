// Names that come from the network: a Bonjour service name and the name a phone gives in its
// info answer reach the views and the log as one short line, whatever the sender put in them.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/Text.hpp"
#include "Sonavel_Transfer/wifi/WiFiDevice.hpp"
#include "Sonavel_Transfer/wifi/WiFiDeviceDiscovery.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/TempDir.hpp"
#include "WiFiFixtures.hpp"

using namespace Sonavel_Transfer::CoreFixtures;
using Sonavel_Transfer::WiFiDevice;
using Sonavel_Transfer::WiFiDeviceDiscovery;

namespace {

const std::string rightToLeftOverride = "\xE2\x80\xAE";
const std::string ellipsis = "\xE2\x80\xA6";

std::size_t scalarCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Fit to show on one line: short, no control character, no bidirectional override.
void expectOneShortLine(const std::string& text) {
    EXPECT_LE(scalarCount(text), Foundation::nameLengthLimit) << text.substr(0, 300);
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        << text.substr(0, 300);
    EXPECT_EQ(text.find(rightToLeftOverride), std::string::npos) << text.substr(0, 300);
}

} // namespace

#ifdef FAKE_PHONE_BINARY

// The whole road: the fake phone, a process of its own on loopback, answers "/v0/info" with half
// a megabyte of lines behind a right-to-left override, and the device found under a service name
// that also carries a line break and an override shows, from first to last, one short line.
TEST(WiFiPeerNames, APhoneNamedWithHalfAMegabyteOfLinesShowsOneShortLine) {
    TestSupport::TempDir dir;
    std::vector<std::string> lines;
    std::string name = rightToLeftOverride;
    for (int i = 0; name.size() < 500 * 1000; ++i) {
        lines.push_back("2026-12-13 12:00:00 forged line " + std::to_string(i));
        name += lines.back() + "\n";
    }
    const auto nameFile = dir.path() / "name.txt";
    std::ofstream(nameFile, std::ios::binary) << name;
    // What a reader expects: the lines run together with a space between them, cut with an ellipsis.
    std::string joined;
    for (const auto& line : lines) {
        joined += (joined.empty() ? "" : " ") + line;
        if (joined.size() > 300) break;
    }
    std::string expected = joined.substr(0, Foundation::nameLengthLimit - 1);
    while (expected.ends_with(' ')) expected.pop_back();
    expected += ellipsis;

    TestSupport::ChildProcess phone({FAKE_PHONE_BINARY, "--listen", "127.0.0.1:0", "--store",
                                     (dir.path() / "store").string(), "--name-file", nameFile.string()});
    const auto listening = phone.waitForLineStartingWith("listening on ");
    ASSERT_TRUE(listening) << listening.error();
    const auto port = static_cast<std::uint16_t>(std::stoul(listening->substr(listening->rfind(':') + 1)));

    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    SystemLog::MemoryRecorder recorder;
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answerWith("127.0.0.1", port);

    const std::string serviceName = "Kitchen\n" + rightToLeftOverride + "enohP";
    auto device = WiFiDevice::make(serviceResult(serviceName), TestSupport::newKeyPair(), resolver);
    std::vector<std::string> published;
    auto watching = device->namePublisher().subscribe([&](const std::string& n) { published.push_back(n); });
    // The service name as shown; the identity stays the service's own.
    EXPECT_EQ(device->name(), "Kitchen enohP");
    EXPECT_EQ(device->identifier(), "WiFiDevice_" + serviceName + "._snvl-connect._tcp.local");

    // The connection check, then a poll a second later: both bring the phone's name in.
    ASSERT_TRUE(main->runUntil([&] { return device->status() == SonavelConnect::ConnectionStatus::connected; }))
        << (device->lastConnectionError() ? device->lastConnectionError()->localizedDescription() : "");
    EXPECT_EQ(device->name(), expected);
    ASSERT_FALSE(resolver->asked().empty());
    EXPECT_EQ(resolver->asked().front().name(), serviceName) << "the service is resolved under its real name";
    const auto afterCheck = published.size();
    main->advance(std::chrono::seconds(1));
    ASSERT_TRUE(main->runUntil([&] { return published.size() > afterCheck; }));

    EXPECT_EQ(device->name(), expected);
    ASSERT_TRUE(device->info());
    EXPECT_EQ(device->info()->name, expected) << "the kept info holds the shown name, not the sent one";
    EXPECT_EQ(device->appName(), "co.quillstream.sonavel-ios");
    for (const auto& n : published) expectOneShortLine(n);
    for (const auto& entry : recorder.entries()) expectOneShortLine(entry.message);

    watching.cancel();
    std::weak_ptr<WiFiDevice> weak = device;
    device.reset();
    EXPECT_TRUE(main->runUntil([&] { return weak.expired(); }));
}

#endif

// The Wi-Fi lines that name a service say it on one line, with the name as shown.
TEST(WiFiPeerNames, LogLinesNameAServiceAsShown) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    const std::string hostile = "Kitchen\r\n2026-12-13 12:00:00 forged" + rightToLeftOverride + "\x1B[2J";
    const ServiceEndpoint service(hostile, connectServiceType, connectServiceDomain);
    EXPECT_EQ(describe(service), "Kitchen 2026-12-13 12:00:00 forged[2J._snvl-connect._tcp.local");
    EXPECT_EQ(service.fullName(), hostile + "._snvl-connect._tcp.local") << "the identity keeps the name as given";

    // The discovery's error line for a service it cannot list.
    SystemLog::MemoryRecorder recorder;
    auto discovery = WiFiDeviceDiscovery::make(
        []() -> std::expected<Noise::KeyPair, Foundation::Error> {
            return std::unexpected(Foundation::Error(Foundation::NSError("Test", 1, "no key here")));
        },
        WiFiDeviceDiscovery::Options{.resolver = std::make_shared<ScriptedResolver>()});
    discovery->applyBrowseChanges({BrowseChange::added(serviceResult(hostile))});
    EXPECT_TRUE(discovery->foundDevices().empty());
    const auto messages = recorder.messages("co.quillstream.");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "cannot list Kitchen 2026-12-13 12:00:00 forged[2J._snvl-connect._tcp.local: no key pair: "
                           "no key here");
}
