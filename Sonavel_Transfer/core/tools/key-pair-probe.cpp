// Loads the computer's key pair the way the application does and prints its public key in hex
// (never the private key), for the tests that check the stores from outside.
// Exit status: 0 with "public=<hex>", 2 with "error=<code>: <message>".

#include <cstdio>
#include <string>

#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "SystemLog/SystemLog.hpp"

int main() {
    SystemLog::enableStandardError(SystemLog::Level::info);
    auto pair = Sonavel_Transfer::KeyPair::current();
    if (!pair) {
        std::printf("error=%d: %s\n", static_cast<int>(pair.error().code), pair.error().message.c_str());
        return 2;
    }
    std::printf("public=%s\n", pair->publicKey.hexString().c_str());
    return 0;
}
