// fake-phone-pairing: the phone app's side of pairing over the Unix-socket peer-to-peer
// stand-in, for tests and for trying the pairing by hand.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "FakePhonePairing/FakePhone.hpp"
#include "PeerConnectivity/UnixSocketNetwork.hpp"
#include "SystemLog/SystemLog.hpp"

namespace {

void usage(std::ostream& out) {
    out << "Usage: fake-phone-pairing [options]\n"
           "Advertises the pairing service \"snvl-discover\" like the phone app, accepts the\n"
           "computer's invitation, answers its pairing request with an identifier and a token\n"
           "pair and checks its acknowledgement. Lines describing each step go to standard output.\n"
           "\n"
           "Options:\n"
           "  --rendezvous DIR   rendezvous directory (default: " << PeerConnectivity::UnixSocketNetwork::defaultRendezvousDirectory() << ")\n"
           "  --name NAME        display name (default: Fake Phone)\n"
           "  --identifier UUID  the phone's identifier (default: a new one)\n"
           "  --user TEXT        the token pair's user token (default: fake-user-token)\n"
           "  --device TEXT      the token pair's device token (default: fake-device-token)\n"
           "  --ack TEXT         the acknowledgement value (default: fake-ack)\n"
           "  --decline          decline invitations\n"
           "  --once             exit after one pairing (status 0 when it succeeded)\n"
           "  --help             show this text\n"
           "Without --once it runs until interrupted.\n";
}

std::mutex outputMutex;
void printLine(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // Diagnostic lines of the libraries show on the terminal; standard output stays this tool's own.
    SystemLog::enableStandardError();
    FakePhonePairing::Options options;
    std::string rendezvous = PeerConnectivity::UnixSocketNetwork::defaultRendezvousDirectory();
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "fake-phone-pairing: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else if (arg == "--rendezvous") {
            rendezvous = value();
        } else if (arg == "--name") {
            options.displayName = value();
        } else if (arg == "--identifier") {
            auto text = value();
            auto id = Foundation::UUID::fromString(text);
            if (!id) {
                std::cerr << "fake-phone-pairing: not a UUID: " << text << "\n";
                return 2;
            }
            options.identifier = *id;
        } else if (arg == "--user") {
            options.token.user = value();
        } else if (arg == "--device") {
            options.token.device = value();
        } else if (arg == "--ack") {
            options.ackValue = value();
        } else if (arg == "--decline") {
            options.declineInvitations = true;
        } else if (arg == "--once") {
            once = true;
        } else {
            std::cerr << "fake-phone-pairing: unknown option " << arg << "\n";
            usage(std::cerr);
            return 2;
        }
    }

    // Signals are taken through a descriptor, before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    const int doneFd = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd < 0 || doneFd < 0) {
        std::perror("fake-phone-pairing");
        return 1;
    }

    int status = 1;
    {
        // Destroyed last, on this thread: that stops and joins its thread before the
        // descriptors below are closed.
        std::atomic<int> result{-1};
        PeerConnectivity::UnixSocketNetwork network(rendezvous);
        auto phone = FakePhonePairing::FakePhone::create(network, options, printLine, [&](bool paired) {
            result = paired ? 0 : 1;
            if (once || !paired) {
                const std::uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(doneFd, &one, sizeof one);
            }
        });
        phone->start();
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {doneFd, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (fds[0].revents) {
            printLine("interrupted");
            status = result == 0 ? 0 : 1;
        } else {
            status = result.load();
        }
        phone->stop();
        phone.reset();
    }
    ::close(signalFd);
    ::close(doneFd);
    return status;
}
