// send-files: sends files to a phone through the transfer engine (device, manager, one task per
// file) and prints every status of every item. See --help.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/AsioMainQueue.hpp"
#include "Foundation/MainQueue.hpp"
#include "Foundation/Text.hpp"
#include "Foundation/ThreadPool.hpp"
#include "Foundation/UUID.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/RequestError.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "SonavelConnectModels/Song_V0.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TagReader/TagReader.hpp"

namespace {

namespace SC = SonavelConnect;
namespace M = SonavelConnectModels;

const char* usage = "usage: send-files (--to HOST:PORT | --unix PATH) [options] FILE...\n"
                    "\n"
                    "Sends each FILE to the phone app at the address through the transfer engine: the phone is\n"
                    "asked whether it has each song (\"/v0/exists\") and the others are uploaded (\"/v0/transfer\").\n"
                    "Prints one line per status change of each item (\"FILE: STATUS\", with the error text after\n"
                    "a failure), then \"N succeeded, M failed, K skipped\". Exits 0 only when nothing failed.\n"
                    "\n"
                    "Each song record is read from the file's tags when they can be read, else it carries the\n"
                    "file name as its title. A name's bytes that are not UTF-8 are shown and sent as U+FFFD,\n"
                    "one each; the file is still read by its own name. Every song gets a new identifier; the\n"
                    "phone recognises a song it already holds by its content, so sending the same files again\n"
                    "skips them.\n"
                    "\n"
                    "  --to HOST:PORT          the phone over TCP ([::1]:PORT for IPv6)\n"
                    "  --unix PATH             the phone over a Unix-domain socket\n"
                    "  --connect-timeout S     give up when the phone has not answered within S seconds (default 15),\n"
                    "                          with the last request's error as the reason\n"
                    "  --quiet                 print only the summary line\n"
                    "  --help                  this text\n";

// Usage errors exit 2, which sets them apart from the exit 1 of failed items or a time-out at the
// end of main.
int fail(const std::string& message) {
    std::cerr << "send-files: " << message << "\n";
    return 2;
}

M::Song_V0 songRecord(const std::string& identifier, const std::string& fileName, const Foundation::URL& url) {
    M::Song_V0 song;
    song.identifier = identifier;
    song.title = fileName;
    const auto read = TagReader::TagReader::readMetadata(url);
    const auto& tags = read.tags;
    if (auto t = tags.title(); t && !t->empty()) song.title = *t;
    song.artist = tags.artist();
    song.albumArtist = tags.albumArtist();
    song.albumTitle = tags.album();
    song.trackNumber = tags.trackNumber();
    song.discNumber = tags.discNumber();
    song.genre = tags.genre();
    song.isrc = tags.isrc();
    song.label = tags.releaseLabel();
    const double duration = tags.duration();
    song.duration = std::isfinite(duration) && duration >= 0 ? duration : 0;
    return song;
}

// Why a request failed, in a line: a request error with its cause, or any other error's text.
std::string describe(const Foundation::Error& error) {
    if (const auto* request = error.as<SC::RequestError>()) return request->debugDescription();
    return error.localizedDescription();
}

// Ends every request of the client and waits until each has reported, running the main queue
// meanwhile (completions hand their results over to it). Nothing of the client may still be at
// work while the program tears down.
void endRequests(Foundation::AsioMainQueue& main, const std::shared_ptr<SC::ConnectClient>& client) {
    if (!client) return;
    client->cancelAll();
    // Nothing pending means nothing to wait for: only the timer below stops the loop, so running
    // it here would have no end.
    if (client->requestsPending() == 0) return;
    // The timer checks every 10 ms. Capturing `main` by reference holds because the timer is
    // cancelled before this function returns.
    auto poll = main.scheduleRepeatingTimer(std::chrono::milliseconds(10), [&main, client] {
        // A device still alive may start one more poll: cancel that too.
        client->cancelAll();
        if (client->requestsPending() == 0) main.stop();
    });
    main.run();
    // Cancelled so that the later run of ready handlers at the end of main does not fire it again.
    poll.cancel();
}

} // namespace

int main(int argc, char** argv) {
    // Diagnostic lines of the libraries show on the terminal; standard output stays this tool's own.
    SystemLog::enableStandardError();
    std::string host;
    std::uint16_t port = 0;
    std::string unixPath;
    bool quiet = false;
    long connectTimeout = 15;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The lambda moves `i` past the value it consumes and yields null when the option is the
        // last argument, so the loop never reads past argv.
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--to") {
            const char* v = value();
            if (!v) return fail("--to needs HOST:PORT");
            std::string text = v;
            // rfind splits at the last colon so that IPv6 colons stay in the host: "[::1]:8080"
            // gives "[::1]", which the next line strips to "::1", and port 8080.
            const auto colon = text.rfind(':');
            if (colon == std::string::npos) return fail("--to needs HOST:PORT");
            host = text.substr(0, colon);
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            char* end = nullptr;
            // `*end` refuses trailing text such as "80x". An empty port ("host:") parses as 0 and
            // is refused by p <= 0.
            const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
            if (host.empty() || *end || p <= 0 || p > 65535) return fail("bad --to address: " + text);
            port = static_cast<std::uint16_t>(p);
        } else if (arg == "--unix") {
            const char* v = value();
            if (!v || !*v) return fail("--unix needs a PATH");
            unixPath = v;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--connect-timeout") {
            const char* v = value();
            char* end = nullptr;
            // -1 marks a missing value. "0" and "-5" fail the positive check, and "15s" fails on
            // `*end`.
            connectTimeout = v ? std::strtol(v, &end, 10) : -1;
            if (!v || *end || connectTimeout <= 0) return fail("--connect-timeout needs a number of seconds");
        } else if (arg == "--") {
            // After "--" every remaining argument is a file, even one that starts with "--".
            for (++i; i < argc; ++i) files.emplace_back(argv[i]);
        } else if (arg.starts_with("--")) {
            return fail("unknown option " + arg + " (see --help)");
        } else {
            files.push_back(arg);
        }
    }
    // Exactly one transport is required: giving neither, or both, is an error.
    if (host.empty() == unixPath.empty()) return fail("give one of --to HOST:PORT or --unix PATH (see --help)");
    if (files.empty()) return fail("no files to send (see --help)");

    // A new key pair is made on every run; it is moved into the client when the client is built.
    auto keyPair = Noise::DHFunctions::C25519().generateKeyPair();
    if (!keyPair) return fail("cannot make a key pair");

    auto main = std::make_shared<Foundation::AsioMainQueue>();
    // Installs this queue as the current main queue for the rest of main, so code that posts to
    // the main queue finds this one.
    Foundation::MainQueue::ScopedCurrent scope(main);

    std::shared_ptr<SC::ConnectTransport> transport;
    if (!unixPath.empty())
        transport = std::make_shared<SC::UnixSocketTransport>(unixPath);
    else
        transport = std::make_shared<SC::TCPTransport>(host, port);

    // These live outside the posted lambda because it captures them by reference and the summary
    // and teardown read them after run returns.
    std::shared_ptr<SC::ConnectClient> client;
    std::shared_ptr<SC::TransferDevice> device;
    std::shared_ptr<SC::TransferManager> manager;
    std::vector<std::shared_ptr<SC::TransferTask>> tasks;
    Foundation::CancellableSet subscriptions;
    Foundation::Cancellable connectTimer;
    bool everConnected = false, timedOut = false;
    std::size_t finished = 0;

    // The setup is posted, so it runs on the loop once main->run starts, with this queue current.
    main->post([&] {
        client = std::make_shared<SC::ConnectClient>(transport, std::move(*keyPair));
        device = SC::TransferDevice::make(client, "send-files",
                                          unixPath.empty() ? host + ":" + std::to_string(port) : unixPath);
        manager = SC::TransferManager::make(device);
        // everConnected is set on the first connected status and never cleared, so a later drop
        // does not bring back the time-out.
        subscriptions.insert(manager->statusPublisher().subscribe([&](const SC::ConnectionStatus& s) {
            if (s == SC::ConnectionStatus::connected) everConnected = true;
        }));
        for (const auto& file : files) {
            const std::filesystem::path path(file);
            // Names become text (the record's title, the item's title, the lines below): bytes
            // that are not UTF-8 go as U+FFFD. The file is still opened by its own bytes.
            const std::string name = Foundation::fileNameDisplayText(path.filename().string());
            // `name` is the bare file name used for the record and the item. `shown` is the
            // argument as given and prefixes each printed line, so two files with the same name in
            // different folders stay apart.
            const std::string shown = Foundation::fileNameDisplayText(file);
            // Each file gets a fresh identifier on each run. The usage text explains how repeats
            // are recognised without it.
            const std::string identifier = Foundation::UUID().uuidString();
            const auto url = Foundation::URL::fileURL(std::filesystem::absolute(path).string());
            auto task = SC::TransferTask::makeWithSyncProvider<M::Song_V0>(
                identifier, name, "",
                [identifier, name, url]() -> std::expected<SC::DataProvider<M::Song_V0>, Foundation::Error> {
                    auto song = songRecord(identifier, name, url);
                    return SC::DataProvider<M::Song_V0>{url, std::string(M::Song_V0::containerType), song, std::nullopt,
                                                        std::nullopt};
                });
            // The closure is stored in the task's own status publisher, so it holds the task only
            // weakly.
            std::weak_ptr<SC::TransferTask> weak = task;
            subscriptions.insert(task->statusPublisher().subscribe([&, weak, shown](const SC::TransferTask::Status& s) {
                auto t = weak.lock();
                if (!quiet) {
                    std::string line = shown + ": " + SC::TransferTask::statusName(s);
                    // The error is stored right after the status: read it on the next turn.
                    if (s == SC::TransferTask::Status::failure) {
                        // Because the print is posted, a failure line can appear after lines that
                        // other items print in the same turn.
                        main->post([line, weak] {
                            auto t2 = weak.lock();
                            std::cout << line << (t2 && t2->error() ? ": " + t2->error()->localizedDescription() : "")
                                      << std::endl;
                        });
                    } else {
                        std::cout << line << std::endl;
                    }
                }
                // Each item counts once when it reaches a finished status; the count is assumed to
                // reach files.size() only after every item has finished. Stop is posted rather
                // than called, so a failure line posted earlier is queued ahead of it.
                if (SC::TransferTask::isFinished(s) && ++finished == files.size()) main->post([&] { main->stop(); });
            }));
            tasks.push_back(std::move(task));
        }
        // The timer fires once. If the phone was ever connected it does nothing, and the run goes
        // on until every item finishes, however long that takes.
        connectTimer = main->scheduleTimer(std::chrono::seconds(connectTimeout), [&] {
            if (everConnected) return;
            timedOut = true;
            std::string why;
            // The reason is the device's last connection error, if it has one; otherwise only the
            // time-out is reported.
            if (device && device->lastConnectionError()) why = ": " + describe(*device->lastConnectionError());
            std::cerr << "send-files: the phone did not answer within " << connectTimeout << " s" << why << std::endl;
            main->stop();
        });
        // Tasks are added last, after every subscription and the timer are in place, so their
        // first status changes are already observed.
        manager->addTasks(tasks);
    });
    // run returns once a posted stop runs after the last item finishes, or once the time-out stops
    // it.
    main->run();

    std::size_t succeeded = 0, failed = 0, skipped = 0;
    for (const auto& t : tasks) {
        switch (t->status()) {
        case SC::TransferTask::Status::success: ++succeeded; break;
        case SC::TransferTask::Status::skipped: ++skipped; break;
        // Unfinished items count as failed, so a time-out always reports at least one failure when
        // any item was left.
        default: ++failed; break; // failures, and items left unfinished by a time-out
        }
    }
    std::cout << succeeded << " succeeded, " << failed << " failed, " << skipped << " skipped" << std::endl;
    // The timer and the subscriptions are cancelled before the locals they capture by reference
    // are torn down. Manager, tasks and device are dropped before the client's requests are ended.
    connectTimer.cancel();
    subscriptions.cancelAll();
    manager.reset();
    tasks.clear();
    device.reset();
    endRequests(*main, client);
    // Decoding and file work of the ended requests finishes before the program does.
    Foundation::ThreadPool::shared().join();
    // Cancelled timers and work posted by the ended requests still sit in the loop, holding the
    // client (which holds the loop): run them once so that everything is released.
    main->context().restart();
    // The context was stopped, so restart is needed before poll. poll runs the handlers that are
    // ready and does not block.
    main->context().poll();
    // A time-out exits 1 even when the summary counts no failure. Otherwise the exit is 0 only
    // when no item failed.
    return failed == 0 && !timedOut ? 0 : 1;
}
