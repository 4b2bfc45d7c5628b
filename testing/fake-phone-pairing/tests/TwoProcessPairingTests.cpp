// The computer's discovery session in this process pairs with fake-phone-pairing running as a
// second process, over the Unix-socket peer-to-peer layer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "DeviceDiscovery/DeviceDiscovery.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "PeerConnectivity/UnixSocketNetwork.hpp"

extern char** environ;

namespace {

using DD = DeviceDiscovery::DeviceDiscovery;
using namespace std::chrono_literals;

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/dd-pairing-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

struct Recorder : DeviceDiscovery::DeviceDiscoveryDelegate {
    std::vector<std::tuple<std::string, Foundation::UUID, DeviceDiscovery::PushToken>> pairings;
    void deviceDiscovery(const PeerConnectivity::PeerID& peer, const Foundation::UUID& id,
                         const DeviceDiscovery::PushToken& token) override {
        pairings.emplace_back(peer.displayName(), id, token);
    }
};

// A child process whose standard output is read through a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string output;

    explicit Child(std::vector<std::string> args) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = fds[0];
    }
    // Reads its output to the end and reaps it; the exit status, or -1 on a time-out.
    int wait(std::chrono::seconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return -1;
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const auto n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            output.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

TEST(TwoProcessPairing, TheDelegateReceivesThePhonesIdentifierAndTokenPair) {
    TempDir dir;
    const std::string rendezvous = dir.path + "/rendezvous";
    const std::string phoneId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    Child phone({FAKE_PHONE_PAIRING, "--rendezvous", rendezvous, "--name", "Test Phone", "--identifier", phoneId,
                 "--user", "user-token-1", "--device", "device-token-2", "--ack", "ack-3", "--once"});

    // The main queue of this test: work posted from the network's strand, run by the test thread.
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    std::mutex consoleMutex;
    std::vector<std::string> console;
    auto network = std::make_shared<PeerConnectivity::UnixSocketNetwork>(rendezvous);
    auto defaults = std::make_shared<DeviceDiscovery::FileDefaults>(dir.path + "/defaults.json");
    auto discovery = DD::create("Test Mac", DD::pairingServiceType,
                                {network, defaults, main,
                                 [&](const std::string& line) {
                                     std::lock_guard lock(consoleMutex);
                                     console.push_back(line);
                                 },
                                 std::chrono::seconds(60)});
    auto delegate = std::make_shared<Recorder>();
    discovery->setDelegate(delegate);
    discovery->startBrowsing();

    ASSERT_TRUE(main->runUntil([&] { return !delegate->pairings.empty(); })) << "no pairing";
    const auto& [name, id, token] = delegate->pairings[0];
    EXPECT_EQ(name, "Test Phone");
    EXPECT_EQ(id.uuidString(), phoneId);
    EXPECT_EQ(token, (DeviceDiscovery::PushToken{"user-token-1", "device-token-2"}));
    ASSERT_EQ(discovery->devices.value().size(), 1u);
    EXPECT_EQ(discovery->devices.value()[0]->displayName(), "Test Phone");

    // The phone checked the acknowledgement, said so and left.
    EXPECT_EQ(phone.wait(), 0) << phone.output;
    EXPECT_NE(phone.output.find("pairing request from " + discovery->deviceId().uuidString()), std::string::npos)
        << phone.output;
    EXPECT_NE(phone.output.find("paired with " + discovery->deviceId().uuidString() + " ack=ack-3"), std::string::npos)
        << phone.output;

    // Its leaving ends the session and takes it off the list.
    ASSERT_TRUE(main->runUntil([&] { return discovery->devices.value().empty(); }));
    EXPECT_EQ(delegate->pairings.size(), 1u);
    EXPECT_EQ(DeviceDiscovery::FileDefaults(dir.path + "/defaults.json").string(DD::defaultsKey),
              discovery->deviceId().uuidString());
    discovery.reset();
    network.reset();
    std::lock_guard lock(consoleMutex);
    EXPECT_NE(std::find(console.begin(), console.end(), "connected"), console.end());
}

TEST(TwoProcessPairing, APhoneThatDeclinesIsNeverListed) {
    TempDir dir;
    const std::string rendezvous = dir.path + "/rendezvous";
    Child phone({FAKE_PHONE_PAIRING, "--rendezvous", rendezvous, "--decline"});

    // The main queue of this test: work posted from the network's strand, run by the test thread.
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    std::mutex consoleMutex;
    std::vector<std::string> console;
    auto network = std::make_shared<PeerConnectivity::UnixSocketNetwork>(rendezvous);
    auto discovery =
        DD::create("Test Mac", DD::pairingServiceType,
                   {network, std::make_shared<DeviceDiscovery::FileDefaults>(dir.path + "/defaults.json"), main,
                    [&](const std::string& line) {
                        std::lock_guard lock(consoleMutex);
                        console.push_back(line);
                    },
                    std::chrono::seconds(60)});
    discovery->startBrowsing();
    auto declined = [&] {
        std::lock_guard lock(consoleMutex);
        return std::find(console.begin(), console.end(), "notConnected") != console.end();
    };
    ASSERT_TRUE(main->runUntil(declined));
    EXPECT_TRUE(discovery->devices.value().empty());
    ::kill(phone.pid, SIGTERM);
    EXPECT_EQ(phone.wait(), 1) << phone.output;
    EXPECT_NE(phone.output.find("declined"), std::string::npos) << phone.output;
    EXPECT_NE(phone.output.find("interrupted"), std::string::npos) << phone.output;
}

} // namespace
