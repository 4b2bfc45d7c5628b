// crowd-bench: the release application with its device picker open on a crowded, hostile
// network, measured from outside as its user would see it. See --help.
//
// Everything runs in a network and mount namespace of its own (scripts/avahi-netns.sh: loopback
// only, a private message bus and Avahi daemon), so no packet reaches the machine's interfaces.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HTTPServer/HTTPServer.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "TestSupport/AvahiNamespace.hpp"
#include "TestSupport/KeyPairs.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* usage =
    "usage: crowd-bench [--services N] [--answer-mb MB] [--long-name] [--seconds S] [--probe-ms MS] [--app PATH]\n"
    "                   [--keep DIR] [--limit-mib MIB]\n"
    "\n"
    "Starts the application (the release sonavel-transfer, offscreen, without a tray, so its launch\n"
    "window opens with the device picker) in a network namespace of its own with a private Avahi\n"
    "daemon, with its own home and XDG folders. Announces one hostile phone whose \"/v0/info\"\n"
    "answer is a JSON object of MB megabytes, waits until the application asks it, then (with\n"
    "--long-name) one phone that names itself with about 500 KB of lines, then announces N phones\n"
    "that answer as the phone app (one Noise HTTP server each, on loopback). For S seconds\n"
    "it samples /proc/<pid>/status (VmHWM, VmRSS, Threads) every 100 ms and, every MS ms, asks the\n"
    "running application to come forward through its single-instance socket, as a second launch\n"
    "does; the request is handled on the main thread, which logs it, and the time from sending to\n"
    "that log line is how long the main loop kept the request waiting. Prints\n"
    "  crowd: N services + MB MB answer: peak <MiB> MiB, peak <n> threads, longest main-loop stall <ms> ms\n"
    "and how many services the application polled (the ones it listed). Needs root for the namespace.\n"
    "\n"
    "  --services N     phones that answer (default 200; 0: none, for a quiet baseline)\n"
    "  --answer-mb MB   size of the hostile info answer in MB, 10^6 bytes (default 120; 0: no hostile phone)\n"
    "  --long-name      add one phone, announced as \"Long Name\", whose well-formed info answer names it\n"
    "                   with about 500 KB of lines that look like log lines, behind a right-to-left\n"
    "                   override (U+202E): under the answer limit, so the application takes it\n"
    "  --seconds S      how long the crowd is measured (default 60)\n"
    "  --probe-ms MS    interval of the main-loop probe (default 100)\n"
    "  --app PATH       the program to measure (default: the build's sonavel-transfer)\n"
    "  --keep DIR       keep the application's home (log, output) in DIR\n"
    "  --limit-mib MIB  end the run early once the application holds more (default 8192), so that\n"
    "                   a build without bounds cannot take the machine's memory\n"
    "  --help           this text\n";

struct Options {
    int services = 200;
    long answerMB = 120;
    bool longName = false;
    int seconds = 60;
    int probeMs = 100;
    std::string app = CROWD_APP_BINARY;
    std::string keep;
    long limitMiB = 8192;
};

// ---- Announcing services through the namespace's Avahi daemon ----

class Announcer {
public:
    // Starts the poll thread only after the client exists, so the client is made without the lock;
    // when the client cannot be made, the error is kept for run() to report and announce() later
    // returns false.
    Announcer() {
        poll_ = avahi_threaded_poll_new();
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &error);
        if (!client_) error_ = std::string("no Avahi client: ") + avahi_strerror(error);
        avahi_threaded_poll_start(poll_);
    }
    // Stops the poll thread before freeing the client, so no Avahi callback runs while the client
    // is torn down.
    ~Announcer() {
        avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }
    const std::string& error() const { return error_; }
    // Publishes one "_snvl-connect._tcp" service under the given name and port in an entry group
    // of its own; each call adds a group, so N phones give N groups.
    bool announce(const std::string& name, std::uint16_t port) {
        if (!client_) return false;
        // The threaded poll is already running, so every call into the client from this thread
        // must hold its lock.
        avahi_threaded_poll_lock(poll_);
        auto* group = avahi_entry_group_new(client_, nullptr, nullptr);
        const bool ok =
            group &&
            avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                          name.c_str(), "_snvl-connect._tcp", nullptr, nullptr, port, nullptr) == 0 &&
            avahi_entry_group_commit(group) == 0;
        // Keeps the first failing step's reason from the client's last error; run() prints it and
        // stops.
        if (!ok) error_ = "cannot announce " + name + ": " + avahi_strerror(avahi_client_errno(client_));
        avahi_threaded_poll_unlock(poll_);
        return ok;
    }

private:
    // Owned here; freed in the destructor after the loop has stopped.
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    std::string error_;
};

// ---- The application's process ----

struct Status {
    // Values as /proc reports them, in KiB for the two memory fields and a count for threads.
    long hwmKiB = 0, rssKiB = 0, threads = 0;
};

// Returns nullopt once the process's /proc entry can no longer be opened, which the sampling loop
// takes as the application having ended.
std::optional<Status> readStatus(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return std::nullopt;
    Status s;
    std::string line;
    while (std::getline(in, line)) {
        // Only called on lines that start with a prefix ending in ':', so the find always
        // succeeds; strtol skips the spaces and stops at " kB".
        const auto value = [&] { return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10); };
        if (line.starts_with("VmHWM:")) s.hwmKiB = value();
        if (line.starts_with("VmRSS:")) s.rssKiB = value();
        if (line.starts_with("Threads:")) s.threads = value();
    }
    return s;
}

// Gives the application a fresh home and XDG folders under `home`, so nothing of the user's own
// settings, keys or logs is read or written.
pid_t startApp(const Options& o, const fs::path& home) {
    for (const auto* folder : {"run", "state", "config", "data", "Desktop"}) fs::create_directories(home / folder);
    ::chmod((home / "run").c_str(), 0700);
    // The child gets only this environment, nothing inherited from the bench.
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_DATA_DIRS=" + (home / "data").string(),
        "QT_QPA_PLATFORM=offscreen",
        "SONAVEL_NO_TRAY=1",
        // No session bus: the key pair goes to its file and nothing reaches a desktop. The
        // system bus is the namespace's own, where its Avahi daemon is.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
        "PATH=/usr/bin:/bin",
    };
    const auto output = (home / "output.txt").string();
    // Returns -1 when fork fails, which run() checks; the child never returns from this function.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The application's stdout and stderr go to output.txt, which run() prints when the launch
        // fails.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // Pointers into the strings copied into the child's memory; they stay valid until execve
        // replaces the image.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(o.app.c_str()), nullptr};
        ::execve(o.app.c_str(), argv, envp.data());
        // Reached only when execve failed; 127 is the status shells use for a program that could
        // not be run.
        std::perror("cannot start the application");
        ::_exit(127);
    }
    return pid;
}

// A second launch's reopen message: 'aevt' 'rapp', no payload. True once the application's
// socket took it (its one-byte answer comes from the network loop, not the main thread).
bool sendReopen(const fs::path& socketPath) {
    // SOCK_CLOEXEC keeps the descriptor out of any program later started by exec.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte of sun_path stays zero from the value initialisation, so the copied path is
    // always terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Twelve bytes: the two four-letter codes, then four zero bytes.
    const std::uint8_t head[12] = {'a', 'e', 'v', 't', 'r', 'a', 'p', 'p', 0, 0, 0, 0};
    // A five-second receive bound, so a silent application makes read fail instead of blocking the
    // prober.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::write(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
    // Starts non-zero so that a failed or short read never counts; only a zero byte is taken as
    // accepted.
    std::uint8_t answer = 1;
    ok = ok && ::read(fd, &answer, 1) == 1 && answer == 0;
    ::close(fd);
    return ok;
}

// A file that does not exist yet, such as the log before the first line, gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The "time" of every log line holding `what`, in order (milliseconds since the epoch).
std::vector<long long> logTimes(const std::string& log, const std::string& what) {
    std::vector<long long> times;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(what) == std::string::npos) continue;
        const auto at = line.find("\"time\":\"");
        if (at == std::string::npos) continue;
        std::tm parts{};
        int milli = 0;
        // The offset 8 skips `"time":"`; a line whose time does not parse all seven fields is
        // skipped rather than counted.
        if (std::sscanf(line.c_str() + at + 8, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon,
                        &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &milli) != 7)
            continue;
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        // timegm reads the parts as UTC, matching the trailing Z; e.g. seconds 1,700,000,000 and
        // ".250" give 1,700,000,000,250.
        times.push_back(static_cast<long long>(::timegm(&parts)) * 1000 + milli);
    }
    return times;
}

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Exit status 1 for every setup failure, the same as when the application ends early.
int fail(const std::string& message) {
    std::cerr << "crowd-bench: " << message << "\n";
    return 1;
}

int run(const Options& o) {
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/crowd-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return fail("cannot make a temporary folder");
    const fs::path work = pattern;
    // With --keep the home is outside `work`, so the final remove_all leaves it in place.
    const fs::path home = o.keep.empty() ? work / "home" : fs::path(o.keep);

    // The phones: every one answers "/v0/info" as the phone app on a port of its own, so that
    // the ports asked tell how many services the application keeps.
    std::vector<std::unique_ptr<std::atomic<long>>> asked;
    std::vector<std::unique_ptr<HTTPServer::HTTPServer>> phones;
    for (int i = 0; i < o.services; ++i) {
        // Each counter sits behind its own pointer because atomics cannot move when the vector
        // grows; the handler keeps that raw pointer.
        asked.push_back(std::make_unique<std::atomic<long>>(0));
        // Every phone has a key pair of its own, as distinct phones would.
        auto phone = std::make_unique<HTTPServer::HTTPServer>(TestSupport::newKeyPair());
        phone->get(
            "/v0/info",
            [count = asked.back().get()](const std::shared_ptr<HTTPServer::Request>&) {
                ++*count;
                SonavelConnectModels::DeviceInfo info;
                info.name = "Crowd Phone";
                info.appName = "co.quillstream.sonavel-ios";
                info.availableDiskSpace = 1000;
                return HTTPServer::HTTPServerResponse::json(200, info);
            },
            HTTPServer::HandlerBlocking::never);
        // Port 0 lets the kernel choose; localEndpoints() gives the chosen port when the phone is
        // announced.
        if (auto started = phone->start({{"127.0.0.1", 0}}); !started)
            return fail("cannot start a phone: " + started.error().localizedDescription());
        phones.push_back(std::move(phone));
    }

    // The hostile phone: its info answer is one JSON object of the given size, from a file.
    std::atomic<long> hostileAsked{0};
    std::unique_ptr<HTTPServer::HTTPServer> hostile;
    const auto answerPath = work / "answer.json";
    // 10^6 bytes per MB, so the default 120 gives 120,000,000 bytes, the exact size of the file
    // written below.
    const std::uint64_t answerBytes = static_cast<std::uint64_t>(o.answerMB) * 1000 * 1000;
    // The inner block closes the stream, flushing the file before any request can read it.
    if (o.answerMB > 0) {
        {
            std::ofstream out(answerPath, std::ios::binary);
            const std::string start = R"({"name":"Hostile Phone","appName":"co.quillstream.sonavel-ios",)"
                                      R"("availableDiskSpace":1000,"padding":")";
            const std::string end = "\"}";
            out << start;
            const std::string chunk(1 << 20, 'x');
            // What is left after the JSON head and tail is padding, so the file is exactly
            // answerBytes long; 120,000,000 bytes take 114 full 1 MiB chunks and one partial
            // chunk.
            std::uint64_t left = answerBytes - start.size() - end.size();
            while (left > 0) {
                const auto n = std::min<std::uint64_t>(left, chunk.size());
                out.write(chunk.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
            out << end;
            if (!out) return fail("cannot write the hostile answer");
        }
        hostile = std::make_unique<HTTPServer::HTTPServer>(TestSupport::newKeyPair());
        hostile->get("/v0/info",
                     [&](const std::shared_ptr<HTTPServer::Request>&)
                         -> std::expected<HTTPServer::HTTPServerResponse, Foundation::Error> {
                         ++hostileAsked;
                         const int fd = ::open(answerPath.c_str(), O_RDONLY | O_CLOEXEC);
                         // The body is served from the file region, so the bench never holds the
                         // hostile answer in its own memory.
                         auto region = std::make_shared<const HTTPServer::FileRegion>(fd, 0, answerBytes);
                         return HTTPServer::HTTPServerResponse(200, {{"Content-Type", "application/json"}},
                                                               HTTPServer::ResponseBody(region));
                     });
        if (auto started = hostile->start({{"127.0.0.1", 0}}); !started)
            return fail("cannot start the hostile phone: " + started.error().localizedDescription());
    }

    // The phone with a long name: a well-formed info answer of about half a megabyte, nearly all
    // of it the name.
    std::atomic<long> longNameAsked{0};
    std::unique_ptr<HTTPServer::HTTPServer> longNamed;
    if (o.longName) {
        SonavelConnectModels::DeviceInfo info;
        // The name grows line by line and stops at the first line that brings it to 500,000 bytes
        // or more.
        info.name = "\xE2\x80\xAE"; // U+202E RIGHT-TO-LEFT OVERRIDE
        for (int i = 0; info.name.size() < 500 * 1000; ++i)
            info.name += "2026-12-13 12:00:00 Long Name line " + std::to_string(i) + "\n";
        info.appName = "co.quillstream.sonavel-ios";
        info.availableDiskSpace = 1000;
        longNamed = std::make_unique<HTTPServer::HTTPServer>(TestSupport::newKeyPair());
        longNamed->get(
            "/v0/info",
            [&longNameAsked, info](const std::shared_ptr<HTTPServer::Request>&) {
                ++longNameAsked;
                return HTTPServer::HTTPServerResponse::json(200, info);
            },
            HTTPServer::HandlerBlocking::never);
        if (auto started = longNamed->start({{"127.0.0.1", 0}}); !started)
            return fail("cannot start the long-named phone: " + started.error().localizedDescription());
    }

    // Created after every phone is listening, so each announced port already answers.
    Announcer announcer;
    if (!announcer.error().empty()) return fail(announcer.error());

    const pid_t pid = startApp(o, home);
    if (pid <= 0) return fail("cannot fork");
    // Both paths follow from the XDG folders set in startApp().
    const auto socketPath = home / "run" / "sonavel-transfer" / "app.socket";
    const auto logPath = home / "state" / "sonavel-transfer" / "log" / "log.jsonl";

    Status peak;
    // Keeps the highest value of each field across samples and returns false once the process is
    // gone.
    const auto sample = [&] {
        if (const auto s = readStatus(pid)) {
            peak.hwmKiB = std::max(peak.hwmKiB, s->hwmKiB);
            peak.rssKiB = std::max(peak.rssKiB, s->rssKiB);
            peak.threads = std::max(peak.threads, s->threads);
            return true;
        }
        return false;
    };
    // Launched once its socket takes a message and its launch window's picker has been up a moment.
    const auto launchDeadline = Clock::now() + 30s;
    while (!fs::exists(socketPath)) {
        if (Clock::now() > launchDeadline || ::waitpid(pid, nullptr, WNOHANG) == pid)
            return fail("the application did not come up; its output:\n" + readFile(home / "output.txt"));
        std::this_thread::sleep_for(100ms);
    }
    // Gives the launch window's picker time to be up before the first reopen is sent.
    std::this_thread::sleep_for(3s);
    // This reopen's log line is the first "reopen:" line, which the wait below counts but matches
    // to no probe.
    while (!sendReopen(socketPath)) {
        if (Clock::now() > launchDeadline || ::waitpid(pid, nullptr, WNOHANG) == pid)
            return fail("the application did not come up; its output:\n" + readFile(home / "output.txt"));
        std::this_thread::sleep_for(100ms);
    }
    // The baseline is read a second after the launch reopen, before any phone is announced.
    std::this_thread::sleep_for(1s);
    sample();
    const Status before = *readStatus(pid);

    // The hostile phone first, so that it is among the services the application keeps.
    if (hostile) {
        if (!announcer.announce("Hostile", hostile->localEndpoints().at(0).port)) return fail(announcer.error());
        const auto deadline = Clock::now() + 20s;
        while (hostileAsked == 0 && Clock::now() < deadline) {
            sample();
            std::this_thread::sleep_for(100ms);
        }
        if (hostileAsked == 0) std::cerr << "crowd-bench: the hostile phone was not asked within 20 s\n";
    }
    if (longNamed) {
        if (!announcer.announce("Long Name", longNamed->localEndpoints().at(0).port)) return fail(announcer.error());
        const auto deadline = Clock::now() + 20s;
        while (longNameAsked == 0 && Clock::now() < deadline) {
            sample();
            std::this_thread::sleep_for(100ms);
        }
        if (longNameAsked == 0) std::cerr << "crowd-bench: the long-named phone was not asked within 20 s\n";
    }
    // Names "Crowd 0" to "Crowd N-1"; one failed announcement ends the run.
    for (int i = 0; i < o.services; ++i) {
        if (!announcer.announce("Crowd " + std::to_string(i), phones[i]->localEndpoints().at(0).port))
            return fail(announcer.error());
    }

    // The measured run: memory and threads every 100 ms, the main-loop probe every probe-ms.
    // Probes are sent one after another; the application's main queue handles them in order.
    std::vector<long long> sent;
    std::atomic<bool> probing{true};
    // Probes are sent one at a time, and each waits for its one-byte answer (up to 5 s), so the
    // real interval is probe-ms plus the send; only accepted probes are recorded.
    std::thread prober([&] {
        while (probing) {
            const auto at = nowMs();
            if (sendReopen(socketPath)) sent.push_back(at);
            std::this_thread::sleep_for(std::chrono::milliseconds(o.probeMs));
        }
    });
    const auto crowdStart = Clock::now();
    const auto end = crowdStart + std::chrono::seconds(o.seconds);
    bool alive = true;
    bool overLimit = false;
    long long overLimitAfter = 0;
    // Ends when the time is up, when the process is gone (alive becomes false) or when resident
    // memory passes the limit.
    while (Clock::now() < end && (alive = sample())) {
        // Compared in whole MiB: with the default 8192, 8,389,632 KiB is 8193 MiB and ends the
        // run.
        if ((overLimit = peak.rssKiB / 1024 > o.limitMiB)) {
            overLimitAfter = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - crowdStart).count();
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // `sent` is read only after the join, so the prober thread no longer touches it.
    probing = false;
    prober.join();

    // Every probe still waiting is counted up to when its answer shows, or the wait gives up.
    std::vector<long long> handled;
    const auto logDeadline = Clock::now() + 60s;
    // Skipped when the application died or went over the limit; otherwise reads the log until
    // every probe has a line or 60 s pass.
    while (alive && !overLimit && Clock::now() < logDeadline) {
        sample();
        handled = logTimes(readFile(logPath), "\"message\":\"reopen: ");
        if (handled.size() >= sent.size() + 1) break; // the launch probe is the first
        std::this_thread::sleep_for(100ms);
    }
    const auto finalStatus = readStatus(pid);
    const auto giveUp = nowMs();
    std::vector<long long> waits;
    std::size_t unanswered = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Probe i matches the (i+1)-th reopen line, the first being the launch's; e.g. 3 sent and
        // 3 lines give probes 0 and 1 their lines and probe 2 the give-up time, as unanswered.
        const auto at = i + 1 < handled.size() ? handled[i + 1] : giveUp;
        if (i + 1 >= handled.size()) ++unanswered;
        waits.push_back(at - sent[i]);
    }
    std::sort(waits.begin(), waits.end());
    // Index share × count, held to the last element; with 200 waits the median is waits[100] and
    // the 99th percentile waits[198].
    const auto waitAt = [&](double share) {
        return waits.empty() ? 0LL : waits[std::min(waits.size() - 1, static_cast<std::size_t>(share * waits.size()))];
    };
    const long long longest = waits.empty() ? 0 : waits.back();

    // A phone counts as listed once it was asked at least once; the answers are summed separately.
    std::size_t listed = 0;
    long crowdAsked = 0;
    for (const auto& count : asked) {
        listed += *count > 0 ? 1 : 0;
        crowdAsked += *count;
    }
    // The log is read before the process is signalled, so lines written during shutdown are not
    // counted.
    const auto log = readFile(logPath);
    ::kill(pid, SIGTERM);
    int status = 0;
    // Gives SIGTERM up to 5 s (50 × 100 ms) before SIGKILL, and reaps the process either way.
    for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }

    // The peak memory is the sampled VmHWM in MiB, the process's own high-water mark.
    std::printf("crowd: %d services + %ld MB answer%s: peak %ld MiB, peak %ld threads, longest main-loop stall %lld "
                "ms\n",
                o.services, o.answerMB, o.longName ? " + long name" : "", peak.hwmKiB / 1024, peak.threads, longest);
    std::printf("listed: %zu of %d services polled (%ld info answers), the hostile phone asked %ld times\n", listed,
                o.services, crowdAsked, hostileAsked.load());
    if (longNamed) std::printf("the long-named phone asked %ld times\n", longNameAsked.load());
    std::printf("before the crowd: %ld MiB resident, %ld threads; at the end: %ld MiB resident, %ld threads%s\n",
                before.rssKiB / 1024, before.threads, finalStatus ? finalStatus->rssKiB / 1024 : 0L,
                finalStatus ? finalStatus->threads : 0L, alive ? "" : " (the application ended early)");
    std::printf("main-loop probes: %zu sent every %d ms, %zu not handled by the end; wait median %lld ms, "
                "99th percentile %lld ms\n",
                sent.size(), o.probeMs, unanswered, waitAt(0.5), waitAt(0.99));
    if (overLimit)
        std::printf("ended early: more than %ld MiB resident after %lld s of the crowd\n", o.limitMiB, overLimitAfter);
    // Counts every occurrence of the phrase, overlapping positions included, in the log read
    // above.
    std::size_t leftOut = 0;
    for (auto at = log.find("services past them are left out"); at != std::string::npos;
         at = log.find("services past them are left out", at + 1))
        ++leftOut;
    std::printf("log: %zu \"left out\" line(s)%s\n", leftOut, o.keep.empty() ? "" : (", kept in " + o.keep).c_str());

    // The phones stop only after the application is gone, so none of its requests meets a closed
    // port during the run.
    for (auto& phone : phones) phone->stop();
    if (hostile) hostile->stop();
    if (longNamed) longNamed->stop();
    std::error_code ec;
    // A failed removal is ignored through `ec`.
    fs::remove_all(work, ec);
    // Status 1 when the application ended before the measured time was over, 0 otherwise,
    // including a run ended by the memory limit.
    return alive ? 0 : 1;
}

} // namespace

// Parses every option before entering the namespace, so a bad argument fails without needing root.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Consumes the next argument even when it is not a number, then returns false, which falls
        // through to "bad argument"; e.g. "--services 12x" stops strtol at 'x' and fails.
        const auto number = [&](long& out) {
            char* end = nullptr;
            if (!value) return false;
            out = std::strtol(value, &end, 10);
            ++i;
            return *value && !*end && out >= 0;
        };
        long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--services" && number(n) && n < 5000) {
            o.services = static_cast<int>(n);
        } else if (arg == "--answer-mb" && number(n) && n < 4000) {
            o.answerMB = n;
        } else if (arg == "--long-name") {
            o.longName = true;
        } else if (arg == "--seconds" && number(n) && n > 0) {
            o.seconds = static_cast<int>(n);
        } else if (arg == "--limit-mib" && number(n) && n > 0) {
            o.limitMiB = n;
        } else if (arg == "--probe-ms" && number(n) && n > 0) {
            o.probeMs = static_cast<int>(n);
        } else if ((arg == "--app" || arg == "--keep") && value) {
            (arg == "--app" ? o.app : o.keep) = value;
            ++i;
        } else {
            return fail("bad argument " + arg + " (see --help)");
        }
    }
    // Run again inside a namespace of our own; where none can be made, refuse rather than
    // announce on the machine's network.
    if (!TestSupport::enterAvahiNamespace(CROWD_SOURCE_DIR, argc, argv)) return 1;
    // A set SONAVEL_AVAHI_NETNS_SKIP ends the run with its value as the reason, rather than
    // announcing outside a private namespace.
    if (const char* skip = std::getenv("SONAVEL_AVAHI_NETNS_SKIP"))
        return fail(std::string("no private network namespace: ") + skip);
    return run(o);
}
