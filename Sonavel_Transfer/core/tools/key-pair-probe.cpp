// Loads the computer's key pair the way the application does (once, on a worker thread, within
// the read's time bound) and prints its public key in hex (never the private key), for the
// tests that check the stores from outside.
//
//   key-pair-probe [--timeout-ms N]
//
// Exit status: 0 with "public=<hex>", 2 with "error=<code name>: <message>" and a line
// "where=<where the key lives>", 64 for bad arguments.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Foundation/ThreadPool.hpp"
#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "SystemLog/SystemLog.hpp"

int main(int argc, char** argv) {
    using namespace Sonavel_Transfer;
    SystemLog::enableStandardError(SystemLog::Level::info);
    auto loader = KeyPair::loader();
    if (argc == 3 && std::string_view(argv[1]) == "--timeout-ms") {
        char* end = nullptr;
        const long milliseconds = std::strtol(argv[2], &end, 10);
        if (!end || *end != '\0' || milliseconds < 0) {
            std::fprintf(stderr, "key-pair-probe: --timeout-ms takes a number of milliseconds\n");
            return 64;
        }
        loader =
            KeyPairLoader::make([milliseconds] { return KeyPair::readNow(std::chrono::milliseconds(milliseconds)); },
                                Foundation::ThreadPool::blockingWork());
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: key-pair-probe [--timeout-ms N]\n");
        return 64;
    }
    auto pair = loader->waitForPair();
    if (!pair) {
        std::printf("error=%s: %s\nwhere=%s\n", std::string(name(pair.error().code)).c_str(),
                    pair.error().message.c_str(), pair.error().where.c_str());
        return 2;
    }
    std::printf("public=%s\n", pair->publicKey.hexString().c_str());
    return 0;
}
