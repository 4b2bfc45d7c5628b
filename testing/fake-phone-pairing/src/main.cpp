// fake-phone-pairing: the phone app's side of pairing over the Unix-socket peer-to-peer
// stand-in, for tests and for trying the pairing by hand.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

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
           "  --rendezvous DIR   rendezvous directory (default: "
        << PeerConnectivity::UnixSocketNetwork::defaultRendezvousDirectory()
        << ")\n"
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

// Lines come from network threads and the main thread; the mutex keeps each line whole, and the
// flush hands it over at once to a script reading the pipe.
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
        // Takes the next argument as this option's value; a missing value ends the tool with
        // status 2.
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
            // A text that does not parse as a UUID ends the tool with status 2.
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

    // The main thread waits on its own loop for the end of the pairing or a signal; the
    // network runs on the shared loop group.
    boost::asio::io_context mainLoop(1);
    // The signal set delivers SIGINT and SIGTERM as a completion on mainLoop instead of ending the
    // process.
    boost::asio::signal_set signals(mainLoop, SIGINT, SIGTERM);
    // Stays 1 unless the outcome below says otherwise.
    int status = 1;
    {
        // -1 until the phone finishes; atomic because Finished is called from the network's
        // threads and read here.
        std::atomic<int> result{-1};
        bool interrupted = false;
        // Declared before the phone, which uses it, in the same block; the phone is stopped and
        // released before the network goes away.
        PeerConnectivity::UnixSocketNetwork network(rendezvous);
        // The callback captures locals by reference, so the phone is stopped and released before
        // the block ends.
        auto phone = FakePhonePairing::FakePhone::create(network, options, printLine, [&](bool paired) {
            result = paired ? 0 : 1;
            // A failure always ends the wait; a success ends it only with --once, otherwise the
            // phone keeps advertising. The stop is posted onto mainLoop itself.
            if (once || !paired) boost::asio::post(mainLoop, [&] { mainLoop.stop(); });
        });
        signals.async_wait([&](const boost::system::error_code& error, int) {
            // An error means the wait was cancelled, not that a signal arrived.
            if (error) return;
            interrupted = true;
            mainLoop.stop();
        });
        phone->start();
        mainLoop.run();
        if (interrupted) {
            printLine("interrupted");
            // After an interruption the status is 0 only if a pairing had already succeeded.
            status = result == 0 ? 0 : 1;
        } else {
            // Only a finished pairing stops the loop here, so the result is 0 for a success under
            // --once and 1 for a failure.
            status = result.load();
        }
        // Advertising ends and the session disconnects before the phone is released.
        phone->stop();
        phone.reset();
    }
    return status;
}
