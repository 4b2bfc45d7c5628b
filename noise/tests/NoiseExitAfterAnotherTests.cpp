// A program in which a library loaded with it used OpenSSL first, so that OpenSSL's own exit
// handler is armed before this module's initialisation can leave it out. That handler was
// registered before Foundation's, so it runs after it: the clean-up still follows the end of
// Foundation's threads. Each case ends a process of its own.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/ThreadPool.hpp"
#include "Noise/CryptoFunctions.hpp"

extern "C" int openSSLUsedFirstElsewhere();

namespace {

void say(std::string_view what) {
    if (::write(STDERR_FILENO, what.data(), what.size()) < 0) std::abort();
}
void saidCleanup() { say("openssl cleanup\n"); }

[[noreturn]] void exitWhileThePoolHashes() {
    if (openSSLUsedFirstElsewhere() != 1 || OPENSSL_atexit(&saidCleanup) != 1) std::abort();
    std::promise<void> running;
    Foundation::ThreadPool::shared().post([&running] {
        running.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto digest = Noise::Hashes::SHA256{}.hash({});
        say(digest.hexString() == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" ? "hashed\n"
                                                                                                     : "wrong hash\n");
    });
    running.get_future().wait();
    std::exit(0);
}

// A loop nobody stops: OpenSSL's own handler cleans up all the same (this is how the program
// can tell that handler is armed), after waiting for Foundation's threads as long as the exit
// allows.
std::shared_ptr<Foundation::EventLoopGroup>* neverStopped = nullptr;
[[noreturn]] void exitWithALoopStillRunning() {
    if (openSSLUsedFirstElsewhere() != 1 || OPENSSL_atexit(&saidCleanup) != 1) std::abort();
    neverStopped = new std::shared_ptr<Foundation::EventLoopGroup>(std::make_shared<Foundation::EventLoopGroup>(1));
    std::promise<void> ran;
    boost::asio::post((*neverStopped)->executor(), [&ran] { ran.set_value(); });
    ran.get_future().wait();
    std::exit(0);
}

} // namespace

TEST(OpenSSLInitialisedFirstElsewhere, CleansUpOnceThePoolsWorkHasEnded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileThePoolHashes(), ::testing::ExitedWithCode(0), "^hashed\nopenssl cleanup\n$");
}

TEST(OpenSSLInitialisedFirstElsewhere, ItsOwnHandlerIsArmed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithALoopStillRunning(), ::testing::ExitedWithCode(0), "^openssl cleanup\n$");
}
