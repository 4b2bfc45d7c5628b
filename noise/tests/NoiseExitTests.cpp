// OpenSSL's clean-up at the process's exit, each case in a process of its own: it runs once
// Foundation's threads have ended, and is left undone while one still runs (OpenSSL's own exit
// handler is left out, this module's initialisation being OpenSSL's first in the program).

#include <cstdlib>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include "ExitScenes.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "Noise/CryptoFunctions.hpp"

namespace {

using NoiseExitScenes::hashingWhenTheExitBegins;
using NoiseExitScenes::saidCleanup;

// Code of the program that hashes in a static initialiser of its own, which the linker places
// before the Noise module's: the module's initialisation of OpenSSL still comes first.
[[maybe_unused]] const bool hashedWhileStarting = !Noise::Hashes::SHA256{}.hash({}).empty();

// The ordinary case: the clean-up is Foundation's to run.
[[noreturn]] void exitWhileHashing() {
    if (OPENSSL_atexit(&saidCleanup) != 1) std::abort();
    hashingWhenTheExitBegins();
    std::exit(0);
}

// A loop nobody stops (kept where a leak checker sees it): its thread still runs at the end.
std::shared_ptr<Foundation::EventLoopGroup>* neverStopped = nullptr;
[[noreturn]] void exitWithALoopStillRunning() {
    if (OPENSSL_atexit(&saidCleanup) != 1) std::abort();
    neverStopped = new std::shared_ptr<Foundation::EventLoopGroup>(std::make_shared<Foundation::EventLoopGroup>(1));
    std::promise<void> ran;
    boost::asio::post((*neverStopped)->executor(), [&ran] {
        (void)Noise::Hashes::SHA256{}.hash({});
        ran.set_value();
    });
    ran.get_future().wait();
    std::exit(0);
}

} // namespace

TEST(OpenSSLAtExit, CleansUpOnceThePoolsWorkHasEnded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileHashing(), ::testing::ExitedWithCode(0), "^hashed\nopenssl cleanup\n$");
}

// The option to leave OpenSSL's exit handler out held: the clean-up is not run behind the back
// of a thread that may still use the library.
TEST(OpenSSLAtExit, IsLeftUndoneWhileAThreadStillRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithALoopStillRunning(), ::testing::ExitedWithCode(0), "^$");
}
