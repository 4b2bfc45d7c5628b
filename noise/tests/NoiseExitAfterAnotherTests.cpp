// A program in which a library loaded with it used OpenSSL first, so that OpenSSL's own exit
// handler is armed before this module's initialisation can leave it out. That handler was
// registered before Foundation's, so it runs after it: the clean-up still follows the end of
// Foundation's threads. Each case ends a process of its own.

#include <cstdlib>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include "ExitScenes.hpp"
#include "Foundation/EventLoopGroup.hpp"

extern "C" int openSSLUsedFirstElsewhere();

namespace {

using NoiseExitScenes::hashingWhenTheExitBegins;
using NoiseExitScenes::saidCleanup;

[[noreturn]] void exitWhileThePoolHashes() {
    if (openSSLUsedFirstElsewhere() != 1 || OPENSSL_atexit(&saidCleanup) != 1) std::abort();
    hashingWhenTheExitBegins();
    std::exit(0);
}

// A loop nobody stops: OpenSSL's own handler cleans up all the same, with the loop's thread
// still running (this is how the program can tell that handler is armed); nothing of ours can
// hold it back.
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
