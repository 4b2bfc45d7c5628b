// The fake-usbmuxd command-line tool, driven through its stdin as a script would.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "TestSupport/ChildProcess.hpp"
#include "USBMuxFixtures.hpp"
#include "USBMux/DeviceConnection.hpp"
#include "USBMux/DeviceListener.hpp"

// GCC 12 mistakes the deallocation of Asio coroutine frames for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;

using namespace USBMux;

namespace {

// The tool with its standard input and output in the test's hands.
class Tool {
public:
    explicit Tool(const std::string& socketPath)
        : process_({FAKE_USBMUXD_PATH, "--socket", socketPath},
                   TestSupport::ChildProcess::Options{.standardInput = true}) {}

    // The next line it prints, or what went wrong (so that a comparison shows it).
    std::string readLine() {
        const auto line = process_.readLine();
        return line ? *line : "<no line: " + line.error() + ">";
    }
    std::string command(const std::string& text) {
        process_.write(text + "\n");
        return readLine();
    }
    // The exit code after "quit" and the end of its input; -1 when it did not exit normally.
    int quit() {
        command("quit");
        process_.closeInput();
        const auto status = process_.wait();
        EXPECT_TRUE(status) << status.error();
        return status ? status->code : -1;
    }

private:
    TestSupport::ChildProcess process_;
};

asio::awaitable<void> connect(asio::local::stream_protocol::socket& socket, std::string path, std::uint32_t deviceId,
                              std::optional<std::expected<Foundation::Data, DeviceConnectionError>>& outcome) {
    auto opened = co_await asyncOpenDaemonSocket(socket, path);
    EXPECT_TRUE(opened.has_value());
    outcome = co_await asyncConnectToDevice(socket, deviceId, 12418);
}

TEST(FakeUSBMuxdTool, Help) {
    int status = 0;
    const std::string out = USBMuxFixtures::runCommand(std::string(FAKE_USBMUXD_PATH) + " --help", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("usage: fake-usbmuxd --socket PATH"), std::string::npos);
    USBMuxFixtures::runCommand(std::string(FAKE_USBMUXD_PATH) + " --bogus 2>/dev/null", &status);
    EXPECT_NE(status, 0);
}

TEST(FakeUSBMuxdTool, ScriptedAttachAndDetach) {
    USBMuxFixtures::TempDir dir;
    Tool tool(dir / "usbmuxd");
    ASSERT_EQ(tool.readLine(), "ready");
    EXPECT_EQ(tool.command("attach 3"), "ok");
    EXPECT_EQ(tool.command("attach x"), "error: cannot understand: attach x");

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint32_t> latest;
    DeviceListener listener(dir / "usbmuxd");
    auto subscription = listener.attachedDevices.subscribe([&](const std::vector<Device>& devices) {
        std::lock_guard lock(mutex);
        latest.clear();
        for (const auto& d : devices) latest.push_back(d.id);
        changed.notify_all();
    });
    const auto waitFor = [&](std::vector<std::uint32_t> expected) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return latest == expected; });
    };
    ASSERT_TRUE(listener.start().has_value());
    EXPECT_TRUE(waitFor({3}));
    EXPECT_EQ(tool.command("attach 8"), "ok");
    EXPECT_TRUE(waitFor({3, 8}));
    EXPECT_EQ(tool.command("detach 3"), "ok");
    EXPECT_TRUE(waitFor({8}));

    // Connect answers as scripted.
    EXPECT_EQ(tool.command("route 8 phone.local 5"), "error: not an IP address: phone.local");
    EXPECT_EQ(tool.command("result 8 5"), "ok");
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io);
    std::optional<std::expected<Foundation::Data, DeviceConnectionError>> outcome;
    asio::co_spawn(io, connect(socket, dir / "usbmuxd", 8, outcome), asio::detached);
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    ASSERT_NE(outcome->error().usb(), nullptr);
    EXPECT_EQ(*outcome->error().usb(), Error::unknown(5));
    EXPECT_EQ(tool.quit(), 0);
}

} // namespace
