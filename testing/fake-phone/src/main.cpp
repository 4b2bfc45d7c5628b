// fake-phone: a stand-in for the phone app, for tests. See --help.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "Announcer.hpp"
#include "FakePhone.hpp"
#include "SystemLog/SystemLog.hpp"

namespace {

// Printed to standard output by --help or -h with exit status 0; the test only looks for the
// "--listen HOST:PORT" text in it.
const char* usage = "usage: fake-phone --listen HOST:PORT [--plaintext] [--store DIR] [--key-file FILE] [options]\n"
                    "\n"
                    "Plays the phone app's side of the device protocol: GET /v0/info, POST /v0/token, and the\n"
                    "bearer-protected GET /v0/exists, GET /v0/resolve-albums and POST /v0/transfer, over Noise IX\n"
                    "with its own static key (or plain HTTP with --plaintext). Uploads are stored under the store\n"
                    "folder with their records. Prints \"listening on HOST:PORT\" (the real port when 0 is given),\n"
                    "then \"public key <hex>\", and runs until interrupted.\n"
                    "\n"
                    "  --listen HOST:PORT     address to listen on ([::1]:PORT for IPv6)\n"
                    "  --plaintext            plain HTTP/1.1, no Noise\n"
                    "  --store DIR            where uploads go (default: a new temporary folder)\n"
                    "  --key-file FILE        the static key (64 hex digits); created 0600 when absent\n"
                    "  --name NAME            the device name /v0/info reports (default \"Fake Phone\")\n"
                    "  --name-file FILE       the device name, read from FILE byte for byte (up to 4 MiB): for\n"
                    "                         names no command line carries (long, many lines, controls)\n"
                    "  --fail-transfers N     answer the next N transfers with 503\n"
                    "  --cut-transfers N      cut the next N transfer answers off mid-body and close\n"
                    "  --delay-ms MS          wait MS milliseconds before every answer\n"
                    "  --idle-timeout S       close connections idle for S seconds (default 60)\n"
                    "  --announce NAME        announce the phone on Bonjour as NAME (service \"_snvl-connect._tcp\"\n"
                    "                         in \"local\", the real port) through the Avahi daemon, then print\n"
                    "                         \"announced NAME\"; fails when the daemon refuses or is not there\n"
                    "  --help                 this text\n";

// Every argument or start-up error goes through here, so each one exits with status 2, while
// --help and an interrupted run exit with 0.
int fail(const std::string& message) {
    std::cerr << "fake-phone: " << message << "\n";
    return 2;
}

// Accepts only a whole non-negative decimal argument: "12" gives 12, while "", "12ms" and "-1"
// give nothing. Because strtol skips leading blanks and takes a sign, " 5" and "+5" both give 5.
std::optional<long> number(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!text[0] || *end || v < 0) return std::nullopt;
    return v;
}

// The whole file, or nothing when it cannot be read or is larger than `limit` bytes.
std::optional<std::string> readName(const char* path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[65536];
    // read() fails on the last partial block, but gcount() still holds its bytes, so the tail is
    // appended too. A 70000-byte file takes two rounds, of 65536 and 4464 bytes.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // The size is checked after each append, so a file of exactly `limit` bytes passes and one
        // byte more is refused. Reading stops at the first block that crosses the limit instead of
        // taking in the rest of the file.
        if (text.size() > limit) return std::nullopt;
    }
    // Reaching the end of the file sets eof and fail but not bad, so only a real read error is
    // refused here.
    if (in.bad()) return std::nullopt;
    return text;
}

} // namespace

// Flags are read strictly from left to right, so a later flag overrides an earlier one; for
// example, the last of --name or --name-file sets the device name.
int main(int argc, char** argv) {
    // Diagnostic lines of the libraries show on the terminal; standard output stays this tool's own.
    SystemLog::enableStandardError();
    FakePhone::Options options;
    bool listenGiven = false;
    std::optional<std::string> announceName;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the flag's value by advancing i, so the loop does not read it again as a flag. It
        // gives nullptr when the flag is the last argument.
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--plaintext") {
            options.plaintext = true;
        } else if (arg == "--listen") {
            const char* v = value();
            if (!v) return fail("--listen needs HOST:PORT");
            std::string text = v;
            // The last colon splits host from port, so the colons of an IPv6 host stay with the
            // host: "[::1]:8080" gives "[::1]" and "8080".
            const auto colon = text.rfind(':');
            if (colon == std::string::npos) return fail("--listen needs HOST:PORT");
            auto host = text.substr(0, colon);
            // Only a bracketed host longer than "[]" is unwrapped: "[::1]" becomes "::1".
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            const auto port = number(text.c_str() + colon + 1);
            // Port 0 passes this check, and the real port is printed once the server is listening.
            if (!port || *port > 65535 || host.empty()) return fail("bad --listen address: " + text);
            options.host = host;
            options.port = static_cast<std::uint16_t>(*port);
            listenGiven = true;
        } else if (arg == "--announce") {
            const char* v = value();
            if (!v) return fail("--announce needs a NAME");
            announceName = v;
        } else if (arg == "--name-file") {
            const char* v = value();
            if (!v) return fail("--name-file needs a FILE");
            auto name = readName(v, 4 * 1024 * 1024);
            if (!name) return fail(std::string("cannot read a name of at most 4 MiB from ") + v);
            options.deviceName = std::move(*name);
        } else if (arg == "--store" || arg == "--key-file" || arg == "--name") {
            const char* v = value();
            if (!v) return fail(arg + " needs a value");
            if (arg == "--store")
                options.store = v;
            else if (arg == "--key-file")
                options.keyFile = std::filesystem::path(v);
            else
                options.deviceName = v;
        } else if (arg == "--fail-transfers" || arg == "--cut-transfers" || arg == "--delay-ms" ||
                   arg == "--idle-timeout") {
            const char* v = value();
            // A missing value and a bad number both give nothing here, so both fail with the same
            // message.
            const auto n = v ? number(v) : std::nullopt;
            if (!n) return fail(arg + " needs a number");
            if (arg == "--fail-transfers")
                options.failTransfers = static_cast<int>(*n);
            else if (arg == "--cut-transfers")
                options.cutTransfers = static_cast<int>(*n);
            else if (arg == "--delay-ms")
                options.delay = std::chrono::milliseconds(*n);
            else
                options.idleTimeout = std::chrono::seconds(*n);
        } else {
            return fail("unknown argument " + arg + " (see --help)");
        }
    }
    // Without --listen nothing is started.
    if (!listenGiven) return fail("--listen HOST:PORT is required (see --help)");

    // Printing to a pipe whose reader has gone must not end the phone.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the signal mask, so blocking SIGINT and SIGTERM before Phone::start means no
    // worker thread takes them. They then arrive only through sigwait below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // before any thread starts

    auto phone = FakePhone::Phone::start(options);
    if (!phone) return fail(phone.error());
    const auto ep = (*phone)->endpoint();
    // A host with a colon is IPv6 and is printed in brackets, so a reader can split the line at
    // its last colon.
    const bool v6 = ep.host.find(':') != std::string::npos;
    std::cout << "listening on " << (v6 ? "[" + ep.host + "]" : ep.host) << ":" << ep.port << "\n";
    // Prints "none" in plain HTTP mode, where no key is used.
    std::cout << "public key " << (options.plaintext ? std::string("none") : (*phone)->keyPair().publicKey.hexString())
              << "\n";
    // std::endl flushes, so a parent reading a pipe sees all three lines before the phone answers
    // its first request.
    std::cout << "store " << (*phone)->store().string() << std::endl;
    std::unique_ptr<FakePhone::Announcer> announcer;
    if (announceName) {
        // ep.port is the bound port, so a phone started with port 0 is announced on its real port.
        auto announced = FakePhone::Announcer::start(*announceName, ep.port);
        if (!announced) {
            // The phone is shut down before the error is reported, the same way it is at a normal
            // end.
            phone->reset();
            return fail("cannot announce: " + announced.error());
        }
        announcer = std::move(*announced);
        std::cout << "announced " << *announceName << std::endl;
    }

    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives; `received` is not used after that.
    sigwait(&signals, &received);
    // The announcement is withdrawn before the phone is torn down.
    announcer.reset();
    phone->reset();
    return 0;
}
