#pragma once

// What the exit tests' child processes do before they exit, and how they say what happened:
// shared by the programs whose OpenSSL is first initialised by this module or by another library.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string_view>
#include <thread>

#include "Foundation/ThreadPool.hpp"
#include "Noise/CryptoFunctions.hpp"

namespace NoiseExitScenes {

// Written straight to standard error, which the parent reads once the process has ended.
inline void say(std::string_view what) {
    if (::write(STDERR_FILENO, what.data(), what.size()) < 0) std::abort();
}
// Registered with OPENSSL_atexit: says when OpenSSL's clean-up runs.
inline void saidCleanup() { say("openssl cleanup\n"); }

// Work on the process-wide pool that is still hashing when the exit begins.
inline void hashingWhenTheExitBegins() {
    std::promise<void> running;
    Foundation::ThreadPool::shared().post([&running] {
        running.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto digest = Noise::Hashes::SHA256{}.hash({});
        say(digest.hexString() == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" ? "hashed\n"
                                                                                                     : "wrong hash\n");
    });
    running.get_future().wait();
}

} // namespace NoiseExitScenes
