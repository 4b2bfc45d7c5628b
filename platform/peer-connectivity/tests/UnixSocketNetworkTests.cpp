/*
 * Two UnixSocketNetwork instances, each on a one-thread loop group of its own, share a rendezvous
 * folder under a fresh temporary directory, as two processes would. Callbacks arrive on those loop
 * threads, so tests block in Recorder::waitFor or waitForAll rather than running to idle. The
 * tests cover discovery, invitations, message boundaries, a raw client sending an oversized frame,
 * a network released while its objects live on, shutdown completion, and the checks on the
 * rendezvous folder and its default path.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Foundation/EventLoopGroup.hpp"
#include "PeerConnectivity/UnixSocketNetwork.hpp"
#include "Recorder.hpp"

using namespace PeerConnectivity;
using namespace PeerConnectivityTests;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the XXXXXX and creates the directory. The destructor removes it with
        // everything inside.
        char tmpl[] = "/tmp/pc-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

struct UnixPair : ::testing::Test {
    TempDir dir;
    // A subfolder that does not exist yet. The first test checks that it ends up with owner-only
    // permissions.
    std::string rendezvous = dir.path + "/rv";
    // Two networks on loop groups of their own, as two processes would have.
    std::unique_ptr<UnixSocketNetwork> macNet =
        std::make_unique<UnixSocketNetwork>(rendezvous, std::make_shared<Foundation::EventLoopGroup>(1));
    std::unique_ptr<UnixSocketNetwork> phoneNet =
        std::make_unique<UnixSocketNetwork>(rendezvous, std::make_shared<Foundation::EventLoopGroup>(1));
    PeerID mac{"Mac"};
    PeerID phone{"Phone"};
    std::shared_ptr<Recorder> macSide = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> phoneSide = std::make_shared<Recorder>();
    std::shared_ptr<NearbyServiceBrowser> browser = macNet->makeBrowser(mac, "snvl-discover");
    std::shared_ptr<NearbyServiceAdvertiser> advertiser =
        phoneNet->makeAdvertiser(phone, {{"k", "v"}}, "snvl-discover");
    std::shared_ptr<Session> macSession = macNet->makeSession(mac);
    std::shared_ptr<Session> phoneSession = phoneNet->makeSession(phone);

    void SetUp() override {
        browser->setDelegate(macSide);
        advertiser->setDelegate(phoneSide);
        macSession->setDelegate(macSide);
        phoneSession->setDelegate(phoneSide);
        phoneSide->acceptInto = phoneSession;
    }
    // Releases the browser, advertiser and sessions before the networks that made them.
    void TearDown() override {
        browser.reset();
        advertiser.reset();
        macSession.reset();
        phoneSession.reset();
        macNet.reset();
        phoneNet.reset();
    }
};

TEST_F(UnixPair, FindsAdvertiserPairsAndKeepsMessageBoundaries) {
    browser->startBrowsingForPeers();
    advertiser->startAdvertisingPeer();
    ASSERT_TRUE(macSide->waitFor("found Phone k=v"));
    struct stat st {};
    ASSERT_EQ(::stat(rendezvous.c_str(), &st), 0);
    // Only the permission bits are compared, and they must be exactly owner read, write and enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    browser->invitePeer(phone, macSession, Foundation::Data::fromString("ctx"), std::chrono::seconds(30));
    ASSERT_TRUE(phoneSide->waitFor("invited by Mac ctx=ctx"));
    ASSERT_TRUE(macSide->waitFor("Phone connected"));
    ASSERT_TRUE(phoneSide->waitFor("Mac connected"));

    // A message of exactly maximumMessageSize still goes through. The in-memory test shows one
    // byte more is refused.
    Foundation::Data big(Session::maximumMessageSize, 'b');
    ASSERT_TRUE(macSession->send(Foundation::Data::fromString("one"), {phone}, SessionSendDataMode::reliable));
    ASSERT_TRUE(macSession->send(Foundation::Data{}, {phone}, SessionSendDataMode::reliable));
    ASSERT_TRUE(macSession->send(big, {phone}, SessionSendDataMode::reliable));
    ASSERT_TRUE(macSession->send(Foundation::Data::fromString("four"), {phone}, SessionSendDataMode::reliable));
    // Only "four" is 4 bytes long ("one" is 3 bytes, then 0 bytes and the big message), so this
    // line proves all four messages arrived, in order.
    ASSERT_TRUE(phoneSide->waitFor("data from Mac 4"));
    ASSERT_EQ(phoneSide->received.size(), 4u);
    EXPECT_EQ(phoneSide->received[0].toString(), "one");
    EXPECT_EQ(phoneSide->received[1].size(), 0u);
    EXPECT_EQ(phoneSide->received[2], big);

    ASSERT_TRUE(phoneSession->send(Foundation::Data::fromString("back"), {mac}, SessionSendDataMode::reliable));
    // "back" is 4 bytes, which gives the line on the Mac side.
    ASSERT_TRUE(macSide->waitFor("data from Phone 4"));

    phoneSession->disconnect();
    ASSERT_TRUE(macSide->waitFor("Phone notConnected"));
    advertiser->stopAdvertisingPeer();
    // A disconnected session and an advertiser that stops are reported separately: first
    // notConnected, then lost.
    ASSERT_TRUE(macSide->waitFor("lost Phone"));
}

TEST_F(UnixPair, DeclineAndTimeOutEndNotConnected) {
    browser->startBrowsingForPeers();
    advertiser->startAdvertisingPeer();
    ASSERT_TRUE(macSide->waitFor("found Phone k=v"));
    phoneSide->acceptInto = nullptr;
    browser->invitePeer(phone, macSession, std::nullopt, std::chrono::seconds(30));
    ASSERT_TRUE(macSide->waitFor("Phone notConnected"));

    phoneSide->holdInvitations = true;
    // The phone holds the invitation, so only the 50 ms timeout can end it.
    browser->invitePeer(phone, macSession, std::nullopt, std::chrono::milliseconds(50));
    ASSERT_TRUE(phoneSide->waitFor("invited by Mac"));
    ASSERT_TRUE(macSide->waitFor("Phone notConnected"));
}

TEST_F(UnixPair, OversizeFrameClosesTheConnection) {
    advertiser->startAdvertisingPeer();
    browser->startBrowsingForPeers();
    ASSERT_TRUE(macSide->waitFor("found Phone k=v"));
    // A raw client announces a frame far beyond the limit; the advertiser hangs up.
    std::string path = rendezvous + "/snvl-discover." + phone.identity();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const unsigned char header[5] = {0x7f, 0xff, 0xff, 0xff, 3};
    ASSERT_EQ(::write(fd, header, 5), 5);
    char buf[16];
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A read of 0 is end of file: the advertiser closed the connection after reading that header.
    EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
}

TEST_F(UnixPair, ANetworkThatGoesAwayClosesEverythingAndFallsSilent) {
    browser->startBrowsingForPeers();
    advertiser->startAdvertisingPeer();
    ASSERT_TRUE(macSide->waitFor("found Phone k=v"));
    browser->invitePeer(phone, macSession, std::nullopt, std::chrono::seconds(30));
    ASSERT_TRUE(macSide->waitFor("Phone connected"));
    ASSERT_TRUE(phoneSide->waitFor("Mac connected"));
    const auto socket = rendezvous + "/snvl-discover." + phone.identity();
    ASSERT_TRUE(std::filesystem::exists(socket));

    // The phone's objects outlive its network, as a process's may at exit.
    phoneNet.reset();
    // The disconnect and the loss may come in either order.
    ASSERT_TRUE(macSide->waitForAll({"Phone notConnected", "lost Phone"}));
    // The advertiser's socket file is removed once its network has closed.
    EXPECT_FALSE(std::filesystem::exists(socket));
    auto sent = macSession->send(Foundation::Data::fromString("x"), {phone}, SessionSendDataMode::reliable);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, PeerConnectivityError::Code::notConnected);
    (void)phoneSession->send(Foundation::Data::fromString("y"), {mac}, SessionSendDataMode::reliable);
    advertiser->stopAdvertisingPeer();
    EXPECT_EQ(phoneSide->take(), std::vector<std::string>{});
}

// Released while its strand is busy (a delegate call that waits, say), the network returns at
// once instead of waiting for the strand, falls silent from that moment, and closes everything
// once the strand is free again.
TEST_F(UnixPair, ReleasedWhileItsStrandIsBusyReturnsAtOnceAndFallsSilent) {
    browser->startBrowsingForPeers();
    advertiser->startAdvertisingPeer();
    ASSERT_TRUE(macSide->waitFor("found Phone k=v"));
    browser->invitePeer(phone, macSession, std::nullopt, std::chrono::seconds(30));
    ASSERT_TRUE(macSide->waitFor("Phone connected"));
    ASSERT_TRUE(phoneSide->waitFor("Mac connected"));
    (void)phoneSide->take();

    std::promise<void> busy;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Occupies the phone's strand until release is set. busy signals that the task is running.
    boost::asio::post(phoneNet->callbackQueue(), [&busy, released] {
        busy.set_value();
        released.wait();
    });
    busy.get_future().wait();
    // The destructor runs off the strand, so it takes the shutdownAsync path and returns without
    // waiting.
    phoneNet.reset(); // with the strand held: waiting for it here would never end
    // Sent while the phone's strand is still held: the phone's session must not hear it.
    ASSERT_TRUE(macSession->send(Foundation::Data::fromString("late"), {phone}, SessionSendDataMode::reliable));
    release.set_value();
    // The closing only happens once the strand is free, and it is then seen on the Mac side.
    ASSERT_TRUE(macSide->waitForAll({"Phone notConnected", "lost Phone"}));
    EXPECT_EQ(phoneSide->take(), std::vector<std::string>{});
}

// The shutdown's completion comes once everything is closed: the advertiser's socket is gone.
TEST_F(UnixPair, ShutdownCompletesOnceClosed) {
    advertiser->startAdvertisingPeer();
    const auto socket = rendezvous + "/snvl-discover." + phone.identity();
    // Polls up to 3000 times 10 ms, that is 30 s, for the advertiser's socket to appear.
    for (int i = 0; i < 3000 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(socket));
    std::promise<void> done;
    // done runs only once everything is closed, so the socket file must already be gone when the
    // wait returns.
    phoneNet->shutdown([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(UnixSocketNetworkDirectory, RefusesDirectoriesOthersCanEnterOrThatAreLinks) {
    TempDir dir;
    auto open = dir.path + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    // Mode 0755 lets others enter the folder, so it is refused.
    EXPECT_FALSE(UnixSocketNetwork::prepareRendezvousDirectory(open));
    auto link = dir.path + "/link";
    auto target = dir.path + "/target";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // A symbolic link is refused even though its target is owner-only.
    EXPECT_FALSE(UnixSocketNetwork::prepareRendezvousDirectory(link));
    // A missing folder is accepted, while a relative path is refused.
    EXPECT_TRUE(UnixSocketNetwork::prepareRendezvousDirectory(dir.path + "/fresh"));
    EXPECT_FALSE(UnixSocketNetwork::prepareRendezvousDirectory("relative"));

    // A browser on a bad directory says it could not start.
    UnixSocketNetwork net(open);
    auto rec = std::make_shared<Recorder>();
    auto browser = net.makeBrowser(PeerID("Mac"), "snvl-discover");
    browser->setDelegate(rec);
    browser->startBrowsingForPeers();
    EXPECT_TRUE(rec->waitFor("browse failed 3"));
}

TEST(UnixSocketNetworkDirectory, DefaultFollowsXdgRuntimeDir) {
    // The variable is saved so it can be restored at the end. If it was unset before, it stays
    // unset.
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    // With the variable set, the default is a fixed subfolder of it. Without it, the default falls
    // back to /tmp with the effective user id as suffix.
    EXPECT_EQ(UnixSocketNetwork::defaultRendezvousDirectory(), "/run/user/4242/sonavel-peer-connectivity");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(UnixSocketNetwork::defaultRendezvousDirectory(),
              "/tmp/sonavel-peer-connectivity-" + std::to_string(::geteuid()));
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

} // namespace
