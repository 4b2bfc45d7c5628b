// The application's socket: the message form and what each message asks, the private folder and
// socket, one application per user, refusals of other users and of oversized messages.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/PropertyList.hpp"
#include "SonavelConnect/SonavelConnectBridgeInfo.hpp"
#include "Sonavel_Transfer/shell/SyncRequestServer.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/Wait.hpp"

using namespace Sonavel_Transfer;

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> bridgeInfoXML(const std::string& path) {
    Foundation::PropertyList plist(Foundation::PropertyList::Dictionary{{"socketPath", path}});
    return bytes(*Foundation::encodeXMLPropertyList(plist));
}

std::vector<std::uint8_t> bridgeInfoBinary(const std::string& path) {
    Foundation::PropertyList plist(Foundation::PropertyList::Dictionary{{"socketPath", path}});
    auto data = *Foundation::encodeBinaryPropertyList(plist);
    return {data.begin(), data.end()};
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

} // namespace

TEST(SyncRequestMessage, EachMessageAsksForWhatItCarries) {
    struct Case {
        const char* name;
        AppMessage message;
        AppRequest expected;
    };
    const std::vector<Case> cases = {
        {"XML bridge info",
         {connectBridgeEventClass, connectBridgeEventID, bridgeInfoXML("/run/p/connect")},
         SyncRequest{"/run/p/connect"}},
        {"binary bridge info",
         {connectBridgeEventClass, connectBridgeEventID, bridgeInfoBinary("/x/connect")},
         SyncRequest{"/x/connect"}},
        {"no payload", {connectBridgeEventClass, connectBridgeEventID, {}}, IgnoredMessage{}},
        {"not a property list",
         {connectBridgeEventClass, connectBridgeEventID, bytes("socketPath=/x")},
         IgnoredMessage{}},
        {"no socketPath",
         {connectBridgeEventClass, connectBridgeEventID,
          bytes(*Foundation::encodeXMLPropertyList(
              Foundation::PropertyList(Foundation::PropertyList::Dictionary{{"path", "/x"}})))},
         IgnoredMessage{}},
        {"reopen", {coreEventClass, reopenApplicationEventID, {}}, ReopenRequest{}},
        {"another event", {connectBridgeEventClass, reopenApplicationEventID, bridgeInfoXML("/x")}, IgnoredMessage{}},
    };
    for (const auto& c : cases) EXPECT_EQ(interpret(c.message), c.expected) << c.name;
}

TEST(SyncRequestMessage, HeadCarriesCodesAndLengthAndRefusesOversizedPayloads) {
    const AppMessage message{connectBridgeEventClass, connectBridgeEventID, bytes("abc")};
    const auto encoded = encodeAppMessage(message);
    ASSERT_EQ(encoded.size(), 15u);
    EXPECT_EQ(std::string(encoded.begin(), encoded.begin() + 8), "SnvTSnvB");
    auto head = decodeAppMessageHead(std::span<const std::uint8_t, 12>(encoded.data(), 12));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->payloadSize, 3u);

    for (std::uint32_t size : {std::uint32_t(maxAppMessagePayload), std::uint32_t(maxAppMessagePayload + 1)}) {
        std::vector<std::uint8_t> big = {'S', 'n', 'v', 'T', 'S', 'n', 'v', 'B'};
        for (int shift = 24; shift >= 0; shift -= 8) big.push_back(static_cast<std::uint8_t>(size >> shift));
        EXPECT_EQ(decodeAppMessageHead(std::span<const std::uint8_t, 12>(big.data(), 12)).has_value(),
                  size <= maxAppMessagePayload)
            << size;
    }
}

class SyncRequestServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<SyncRequestServer>(root.path() / "app");
        auto role = server->claim();
        ASSERT_TRUE(role) << role.error();
        ASSERT_EQ(*role, SyncRequestServer::Role::primary);
        ASSERT_TRUE(server->listen(queue, [this](const AppMessage& message) { received.push_back(message); }));
    }

    TestSupport::TempDir root{"sonavel-sock"};
    std::shared_ptr<Foundation::ManualMainQueue> queue = std::make_shared<Foundation::ManualMainQueue>();
    std::unique_ptr<SyncRequestServer> server;
    std::vector<AppMessage> received;
};

TEST_F(SyncRequestServerTest, FolderAndSocketArePrivateAndMessagesReachTheMainQueue) {
    EXPECT_EQ(modeOf(server->directory()), 0700u);
    EXPECT_EQ(modeOf(server->socketPath()) & 0777, 0600u);
    const AppMessage message{connectBridgeEventClass, connectBridgeEventID, bridgeInfoXML("/tmp/connect")};
    ASSERT_TRUE(sendAppMessage(server->socketPath(), message));
    ASSERT_TRUE(queue->runUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], message);
}

TEST_F(SyncRequestServerTest, ASecondClaimIsASecondLaunchThatAsksTheFirstToComeForward) {
    SyncRequestServer second(server->directory());
    auto role = second.claim();
    ASSERT_TRUE(role);
    EXPECT_EQ(*role, SyncRequestServer::Role::secondary);
    ASSERT_TRUE(second.forwardReopen());
    ASSERT_TRUE(queue->runUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(interpret(received[0]), AppRequest(ReopenRequest{}));
}

TEST_F(SyncRequestServerTest, AFolderOfOthersIsRefused) {
    TestSupport::TempDir other("sonavel-open");
    ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
    SyncRequestServer open(other.path());
    auto role = open.claim();
    ASSERT_FALSE(role);
    EXPECT_NE(role.error().find(other.path().string()), std::string::npos) << role.error();
}

TEST_F(SyncRequestServerTest, OversizedAndUnfinishedMessagesAreRefusedAndTheServerGoesOn) {
    auto connectRaw = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, server->socketPath().c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return fd;
    };
    int oversized = connectRaw();
    const std::uint8_t head[] = {'S', 'n', 'v', 'T', 'S', 'n', 'v', 'B', 0x7F, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(::send(oversized, head, sizeof(head), MSG_NOSIGNAL), 12);
    std::uint8_t answer = 0;
    EXPECT_LE(::recv(oversized, &answer, 1, 0), 0); // closed without an answer
    ::close(oversized);

    int unfinished = connectRaw();
    ASSERT_EQ(::send(unfinished, head, 5, MSG_NOSIGNAL), 5);
    ::close(unfinished);

    const AppMessage message{coreEventClass, reopenApplicationEventID, {}};
    ASSERT_TRUE(sendAppMessage(server->socketPath(), message));
    ASSERT_TRUE(queue->runUntil([&] { return received.size() == 1 && server->refusedConnections() >= 2; }));
    EXPECT_EQ(received, std::vector<AppMessage>{message});
}

namespace {

// A connected client socket that sends only what the test writes.
int rawClient(const std::filesystem::path& socketPath, bool connectNow = true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    if (!connectNow) return fd;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

void connectClient(int fd, const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
}

void sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The answer byte, or -1 when the server closed without one.
int answerOf(int fd) {
    std::uint8_t answer = 0xFF;
    return ::recv(fd, &answer, 1, 0) == 1 ? answer : -1;
}

} // namespace

// Connections that never send their message take at most the server's limit of places; the
// rest wait to be accepted, and a genuine message gets through once places free up.
TEST_F(SyncRequestServerTest, ConnectionsBeyondTheLimitWaitToBeAccepted) {
    std::vector<int> idle;
    for (std::size_t i = 0; i < SyncRequestServer::maxConnections + 4; ++i)
        idle.push_back(rawClient(server->socketPath()));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return server->openConnections() == SyncRequestServer::maxConnections; }));

    const AppMessage message{coreEventClass, reopenApplicationEventID, {}};
    const int genuine = rawClient(server->socketPath());
    sendAll(genuine, encodeAppMessage(message));
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(answerOf(genuine), 0);
    ::close(genuine);
    ASSERT_TRUE(queue->runUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], message);
    EXPECT_EQ(server->mostConnectionsAtOnce(), SyncRequestServer::maxConnections);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return server->openConnections() == 0; }));
}

// A head may announce up to 64 KiB; the server keeps what has arrived, not what was announced.
TEST_F(SyncRequestServerTest, ThePayloadIsKeptAsItArrives) {
    AppMessage message{connectBridgeEventClass, connectBridgeEventID, {}};
    for (std::size_t i = 0; i < 60000; ++i) message.payload.push_back(static_cast<std::uint8_t>(i * 7));
    const auto encoded = encodeAppMessage(message);
    const int client = rawClient(server->socketPath());
    sendAll(client, std::vector<std::uint8_t>(encoded.begin(), encoded.begin() + appMessageHeadSize + 10));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return server->heldPayloadBytes() >= 10; }));
    EXPECT_LT(server->heldPayloadBytes(), 1024u);

    sendAll(client, std::vector<std::uint8_t>(encoded.begin() + appMessageHeadSize + 10, encoded.end()));
    EXPECT_EQ(answerOf(client), 0);
    ::close(client);
    ASSERT_TRUE(queue->runUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], message);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return server->heldPayloadBytes() == 0; }));
}

// With no descriptor left, accepting fails; the server waits longer after each failure instead
// of trying again at once, and takes the waiting message once descriptors are back.
TEST_F(SyncRequestServerTest, AFailedAcceptIsTriedAgainAfterAPause) {
#ifdef SONAVEL_UBSAN
    // UBSan's vptr check opens a pipe to read a vtable it has not met before; with no descriptor
    // left that fails and a sound object is reported as broken. The ThreadSanitizer tree runs it.
    GTEST_SKIP() << "needs a build without UndefinedBehaviorSanitizer";
#endif
    const int client = rawClient(server->socketPath(), false);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) highest = std::max(highest, std::atoi(entry->d_name));
        ::closedir(fds);
    }
    // No new descriptor from here on: the limit sits above every open one, and the gaps below
    // it are filled.
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    const int exhausted = errno;
    connectClient(client, server->socketPath());
    const bool failedThrice = TestSupport::waitUntil([&] { return server->failedAccepts() >= 3; });
    const auto failuresAtRelease = server->failedAccepts();
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_EQ(exhausted, EMFILE);
    ASSERT_TRUE(failedThrice);

    const AppMessage message{coreEventClass, reopenApplicationEventID, {}};
    sendAll(client, encodeAppMessage(message));
    EXPECT_EQ(answerOf(client), 0);
    ::close(client);
    ASSERT_TRUE(queue->runUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], message);
    // Three pauses (50, 100 and 200 ms) came before the release; the next is 400 ms long.
    EXPECT_LE(failuresAtRelease, 4u);
    EXPECT_LE(server->failedAccepts(), 5u);
}

TEST_F(SyncRequestServerTest, AnotherUsersConnectionIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Let the other user reach the socket, so that only the peer check stands in the way.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(server->directory().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(server->socketPath().c_str(), 0666), 0);
    // A client of user "nobody": the sender refuses a listener of another user by itself, so it
    // sends raw bytes, and exits 0 when the server closes without an answer (an end of stream, a
    // reset for the unread bytes, or a closed pipe when the refusal comes before the bytes).
    const char* client = R"(
import os, socket, sys
os.setgid(65534)
os.setuid(65534)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
try:
    s.sendall(bytes.fromhex(sys.argv[2]))
    answer = s.recv(1)
except (BrokenPipeError, ConnectionResetError):
    answer = b""
sys.exit(5 if answer else 0)
)";
    std::string hex;
    for (const auto byte : encodeAppMessage({coreEventClass, reopenApplicationEventID, {}})) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    TestSupport::ChildProcess other({"python3", "-c", client, server->socketPath().string(), hex},
                                    TestSupport::ChildProcess::Options{.mergeStandardError = true});
    const auto status = other.wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, TestSupport::ExitStatus::exited(0)) << "the other user's message was answered\n"
                                                           << other.output();
    // The server refused it: whatever it would have handed over is on the queue by now.
    ASSERT_TRUE(queue->runUntil([&] { return server->refusedConnections() == 1; }));
    queue->runUntilIdle();
    EXPECT_TRUE(received.empty());
}
