// fake-usbmuxd: a scripted USB multiplexing daemon for tests, driven by commands on stdin.

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "FakeUSBMuxd/Daemon.hpp"
#include "SystemLog/SystemLog.hpp"

namespace {

constexpr const char* usage = R"(usage: fake-usbmuxd --socket PATH

A scripted stand-in for the USB multiplexing daemon. It listens on the Unix socket PATH
(a socket file already there is replaced), answers Listen with Result 0 and the listed
phones, answers ListDevices, and on Connect to a routed phone opens a TCP connection to the
phone's address and relays bytes both ways. Connect to an unlisted phone answers 2; to a
listed phone with no route, or whose address refuses, 3.

It prints "ready" once it listens, then reads one command per line on stdin and answers
each with "ok" (or "error: ..."):
  attach ID           list phone ID and report it to every Listen connection
  detach ID           unlist phone ID and report it
  route ID HOST PORT  Connect to phone ID goes to the TCP address HOST:PORT
  result ID NUMBER    answer Connect to phone ID with Result NUMBER
  chunk N             write to Listen connections N bytes at a time (0: whole messages)
  close-listeners     close every Listen connection
  quit                stop (so does the end of stdin)

options:
  --socket PATH   the socket to listen on (required)
  --help          this text
)";

// Accepts only plain decimal digits, at most ten, so a sign, a space or a hex prefix is refused
// rather than handed to stoul. Ten digits cover the largest 32-bit value, 4294967295. `out` is
// written even when the value is over `max`: "70000" against 0xFFFF sets out to 70000 and returns
// false.
bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return false;
    out = std::stoul(text);
    return out <= max;
}

} // namespace

int main(int argc, char** argv) {
    // Diagnostic lines of the libraries show on the terminal; standard output stays this tool's own.
    SystemLog::enableStandardError();
    std::string socketPath;
    // Arguments are read in order and a later --socket replaces an earlier one. A --socket with
    // nothing after it falls to the unknown-argument branch and exits 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        }
        if (arg == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else {
            std::cerr << "fake-usbmuxd: unknown argument " << arg << "\n" << usage;
            return 2;
        }
    }
    if (socketPath.empty()) {
        std::cerr << "fake-usbmuxd: --socket PATH is required\n" << usage;
        return 2;
    }
    // A start failure exits 1, which keeps it apart from the usage errors above that exit 2.
    auto daemon = FakeUSBMuxd::Daemon::start(socketPath);
    if (!daemon) {
        std::cerr << "fake-usbmuxd: " << daemon.error() << "\n";
        return 1;
    }
    // std::endl flushes, so a test reading this pipe sees "ready" before it sends any command or
    // connects to the socket.
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, a, b, c;
        in >> command >> a >> b >> c;
        unsigned long id = 0, number = 0;
        // A blank line gets no reply at all. Every other line except quit gets exactly one line
        // back: "ok" or an "error: ..." line.
        if (command.empty()) continue;
        if (command == "quit") break;
        if (command == "attach" && parseNumber(a, 0xFFFFFFFF, id)) {
            (*daemon)->attach(static_cast<std::uint32_t>(id));
        } else if (command == "detach" && parseNumber(a, 0xFFFFFFFF, id)) {
            (*daemon)->detach(static_cast<std::uint32_t>(id));
        } else if (command == "route" && parseNumber(a, 0xFFFFFFFF, id) && parseNumber(c, 0xFFFF, number)) {
            // The host text is checked only by route itself. The continue skips the "ok" below, so
            // the caller sees the error line instead.
            if (!(*daemon)->route(static_cast<std::uint32_t>(id), b, static_cast<std::uint16_t>(number))) {
                std::cout << "error: not an IP address: " << b << std::endl;
                continue;
            }
        } else if (command == "result" && parseNumber(a, 0xFFFFFFFF, id) && parseNumber(b, 0xFFFFFFFF, number)) {
            (*daemon)->setConnectResult(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(number));
        } else if (command == "chunk" && parseNumber(a, 1 << 20, number)) {
            (*daemon)->setChunkSize(number);
        } else if (command == "close-listeners") {
            (*daemon)->closeListenConnections();
        } else {
            std::cout << "error: cannot understand: " << line << std::endl;
            continue;
        }
        std::cout << "ok" << std::endl;
    }
    // Both quit and the end of stdin leave the loop and exit 0.
    return 0;
}
