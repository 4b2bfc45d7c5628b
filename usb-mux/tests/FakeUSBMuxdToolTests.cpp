// The fake-usbmuxd command-line tool, driven through its stdin as a script would.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "TestSupport.hpp"
#include "USBMux/DeviceConnection.hpp"
#include "USBMux/DeviceListener.hpp"

extern char** environ;

// GCC 12 mistakes the deallocation of Asio coroutine frames for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;

using namespace USBMux;

namespace {

class Tool {
public:
    explicit Tool(const std::string& socketPath) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string path = FAKE_USBMUXD_PATH;
        char* argv[] = {path.data(), const_cast<char*>("--socket"), const_cast<char*>(socketPath.c_str()), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = ::fdopen(in[1], "w");
        output_ = ::fdopen(out[0], "r");
    }
    ~Tool() {
        if (input_) std::fclose(input_);
        if (output_) std::fclose(output_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    std::string readLine() {
        char buffer[512];
        if (!std::fgets(buffer, sizeof buffer, output_)) return "<end>";
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    std::string command(const std::string& text) {
        std::fputs((text + "\n").c_str(), input_);
        std::fflush(input_);
        return readLine();
    }
    int quit() {
        command("quit");
        std::fclose(input_);
        input_ = nullptr;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
};

asio::awaitable<void> connect(asio::local::stream_protocol::socket& socket, std::string path, std::uint32_t deviceId,
                              std::optional<std::expected<Foundation::Data, DeviceConnectionError>>& outcome) {
    auto opened = co_await asyncOpenDaemonSocket(socket, path);
    EXPECT_TRUE(opened.has_value());
    outcome = co_await asyncConnectToDevice(socket, deviceId, 12418);
}

TEST(FakeUSBMuxdTool, Help) {
    int status = 0;
    const std::string out = USBMuxTest::runCommand(std::string(FAKE_USBMUXD_PATH) + " --help", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("usage: fake-usbmuxd --socket PATH"), std::string::npos);
    USBMuxTest::runCommand(std::string(FAKE_USBMUXD_PATH) + " --bogus 2>/dev/null", &status);
    EXPECT_NE(status, 0);
}

TEST(FakeUSBMuxdTool, ScriptedAttachAndDetach) {
    USBMuxTest::TempDir dir;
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
