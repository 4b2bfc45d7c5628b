// The crash and error reporting client: the events the logging facade's entries become, the
// spool they are kept in, the start options, and sending to an endpoint.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonavel_Transfer/diagnostics/EventReporter.hpp"
#include "Sonavel_Transfer/diagnostics/SentryMessageLogger.hpp"
#include "SonavelLogging/LogManager.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/TempDir.hpp"

namespace {

using namespace Sonavel_Transfer;
namespace fs = std::filesystem;
using nlohmann::json;
using Tags = std::map<std::string, std::string>;
using Fingerprint = std::optional<std::vector<std::string>>;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps the permission bits together with the setuid, setgid and sticky bits. A failed stat gives
// 0, so a missing file fails a 0600 or 0700 check instead of throwing.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The one JSON line of a spool file.
json readEvent(const fs::path& path) {
    // The first newline must be the last byte, so the file holds exactly one line that ends in a
    // newline. json::parse throws on malformed text, which gtest reports as a failure of the test.
    const auto text = readAll(path);
    EXPECT_TRUE(text.ends_with("\n")) << path;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only: " << path;
    return json::parse(text);
}

// A given configure replaces applicationOptions; it does not add to them. A failed start records
// the error and returns null, so callers ASSERT on the pointer.
std::shared_ptr<EventReporter> startIn(const fs::path& spool,
                                       std::function<void(EventReporterOptions&)> configure = {}) {
    auto started = EventReporter::start(spool, configure ? configure : EventReporter::applicationOptions);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return started ? *started : nullptr;
}

// Rules the table checks: domain and code become tags only when present, and the code is written
// in decimal even at the int64 minimum. The context becomes the fingerprint, which is absent when
// the context is empty. An empty domain still yields a tag.
TEST(CrashEventMapping, EachEntryBecomesOneEventAsTheTableSays) {
    const SonavelLogging::Extra extra{{"file", "song.mp3"}, {"attempt", 2}};
    struct Case {
        const char* what;
        EventLevel level;
        std::optional<std::string> domain;
        std::optional<std::int64_t> code;
        std::optional<SonavelLogging::Extra> extra;
        SonavelLogging::Context context;
        Tags tags;
        Fingerprint fingerprint;
    };
    const Case cases[] = {
        {"error with domain, code and context",
         EventLevel::error,
         "co.quilstream.sonavel-connect",
         3,
         std::nullopt,
         {"transfer-taskgroup", "prepare"},
         Tags{{"domain", "co.quilstream.sonavel-connect"}, {"code", "3"}},
         std::vector<std::string>{"transfer-taskgroup", "prepare"}},
        {"no domain, no code",
         EventLevel::error,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"a"},
         Tags{},
         std::vector<std::string>{"a"}},
        {"empty context: no fingerprint",
         EventLevel::error,
         "d",
         1,
         std::nullopt,
         {},
         Tags{{"domain", "d"}, {"code", "1"}},
         std::nullopt},
        {"debug entry",
         EventLevel::debug,
         "d",
         std::nullopt,
         extra,
         {"x", "y", "z"},
         Tags{{"domain", "d"}},
         std::vector<std::string>{"x", "y", "z"}},
        {"negative code in decimal",
         EventLevel::error,
         std::nullopt,
         -1123,
         std::nullopt,
         {},
         Tags{{"code", "-1123"}},
         std::nullopt},
        {"extreme code",
         EventLevel::debug,
         std::nullopt,
         std::numeric_limits<std::int64_t>::min(),
         extra,
         {},
         Tags{{"code", "-9223372036854775808"}},
         std::nullopt},
        {"empty domain is still a domain",
         EventLevel::error,
         std::string(),
         0,
         std::nullopt,
         {""},
         Tags{{"domain", ""}, {"code", "0"}},
         std::vector<std::string>{""}},
    };
    for (const auto& c : cases) {
        // Builds the event directly, with no reporter or spool involved, so the mapping is checked
        // on its own.
        const auto event = SentryMessageLogger::event(c.level, c.domain, c.code, "the message", c.extra, c.context);
        EXPECT_EQ(event.level, c.level) << c.what;
        EXPECT_EQ(event.message, "the message") << c.what;
        EXPECT_EQ(event.extra, c.extra) << c.what;
        EXPECT_EQ(event.tags, c.tags) << c.what;
        EXPECT_EQ(event.fingerprint, c.fingerprint) << c.what;
    }
}

TEST(CrashEventMapping, FacadeEntriesReachTheSpoolAsEvents) {
    TestSupport::TempDir folder;
    const auto spool = folder.path() / "reports";
    auto reporter = startIn(spool);
    ASSERT_TRUE(reporter);
    // The logger is set process-wide; other tests install the same kind again before logging.
    SonavelLogging::LogManager::setLogger(std::make_shared<SentryMessageLogger>());
    auto logger = SonavelLogging::LogManager::shared();
    logger->errorLog(std::string("co.quilstream.sonavel-connect"), 3, "upload failed",
                     SonavelLogging::Extra{{"bytes", 1024},
                                           {"ratio", 0.5},
                                           {"nan", std::nan("")},
                                           {"ok", false},
                                           {"list", Foundation::AnyValue::List{"a", 1}}},
                     {"transfer-taskgroup", "prepare"});
    // The error overload takes domain and code from the error. Its empty context leaves the event
    // without a fingerprint.
    logger->errorLog(Foundation::NSError("co.quillstream.usb-mux", -1123, "closed early"), {});

    const auto files = reporter->spooledEventFiles();
    ASSERT_EQ(files.size(), 2u);
    std::vector<json> events;
    for (const auto& file : files) {
        EXPECT_EQ(modeOf(file), 0600u) << file;
        events.push_back(readEvent(file));
    }
    // Sorted by message in descending order, so "upload failed" comes before "closed early"
    // whatever order the files were listed in.
    std::sort(events.begin(), events.end(),
              [](const json& a, const json& b) { return a["message"]["formatted"] > b["message"]["formatted"]; });
    const auto& first = events[0];
    EXPECT_EQ(first["level"], "error");
    EXPECT_EQ(first["message"], json({{"formatted", "upload failed"}}));
    EXPECT_EQ(first["tags"], json({{"domain", "co.quilstream.sonavel-connect"}, {"code", "3"}}));
    EXPECT_EQ(first["fingerprint"], json({"transfer-taskgroup", "prepare"}));
    // The NaN value comes out as JSON null, and the list keeps its mixed element types.
    EXPECT_EQ(first["extra"], json::parse(R"({"bytes":1024,"list":["a",1],"nan":null,"ok":false,"ratio":0.5})"));
    EXPECT_TRUE(first["event_id"].get<std::string>().size() == 32);
    // File names are "event-" + the 32-character id + ".json": 11 + 32 = 43 characters.
    EXPECT_EQ(files[0].filename().string().size(), std::string("event-.json").size() + 32);
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The timestamp is in seconds since the epoch and must be within a minute of now.
    EXPECT_NEAR(first["timestamp"].get<double>(), now, 60.0);

    const auto& second = events[1];
    EXPECT_EQ(second["message"]["formatted"], "closed early");
    EXPECT_EQ(second["tags"], json({{"domain", "co.quillstream.usb-mux"}, {"code", "-1123"}}));
    EXPECT_FALSE(second.contains("fingerprint"));
    EXPECT_EQ(second["extra"], json::object()); // the error's (empty) user info
    // Clears the shared reporter so the next test starts from nothing.
    EventReporter::stop();
}

TEST(EventReporter, StartOptionsAreTheApplicationsAndGoToTheSpool) {
    TestSupport::TempDir folder;
    const auto spool = folder.path() / "state" / "reports";
    auto reporter = startIn(spool);
    ASSERT_TRUE(reporter);
    // A successful start also makes the new reporter the shared one.
    EXPECT_EQ(EventReporter::shared(), reporter);
    const auto& options = reporter->options();
    EXPECT_EQ(options.endpoint, ""); // no endpoint unless the build sets one
    EXPECT_FALSE(options.enableAppHangTracking);
    EXPECT_EQ(options.failedRequestTargets.size(), 3u);
    EXPECT_FALSE(options.enableNetworkBreadcrumbs);

    // The missing parent folder "state" is created along with the spool, and the spool is private
    // to the owner.
    EXPECT_EQ(modeOf(spool), 0700u);
    EXPECT_EQ(modeOf(spool / "options.json"), 0600u);
    // The options file follows the same one-JSON-line form as the event files.
    const auto line = readEvent(spool / "options.json");
    EXPECT_EQ(line["endpoint"], "");
    EXPECT_EQ(line["enableAppHangTracking"], false);
    EXPECT_EQ(line["failedRequestTargets"], json(options.failedRequestTargets));
    EXPECT_EQ(line["enableNetworkBreadcrumbs"], false);

    // The client's own defaults where nothing is set.
    const EventReporterOptions defaults;
    EXPECT_TRUE(defaults.enableAppHangTracking);
    EXPECT_TRUE(defaults.enableNetworkBreadcrumbs);

    // An existing spool open to others is made private.
    const auto open = folder.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    ASSERT_TRUE(startIn(open));
    EXPECT_EQ(modeOf(open), 0700u);

    // A spool that is a link, or a file, is refused; the client before stays.
    fs::create_directory_symlink(open, folder.path() / "link");
    EXPECT_FALSE(EventReporter::start(folder.path() / "link", EventReporter::applicationOptions));
    folder.write("file", "x");
    EXPECT_FALSE(EventReporter::start(folder.path() / "file", EventReporter::applicationOptions));
    EXPECT_EQ(EventReporter::shared()->spoolDirectory(), open);

    // A malformed endpoint is refused at start.
    EXPECT_FALSE(EventReporter::start(folder.path() / "bad", [](EventReporterOptions& o) { o.endpoint = "nope"; }));

    // Stopped: events go nowhere.
    EventReporter::stop();
    // After stop, the static capture returns an empty id and writes nothing. reporter's own spool
    // has never received an event.
    EXPECT_EQ(EventReporter::captureEvent(Event{EventLevel::error, "dropped", {}, {}, {}}), "");
    EXPECT_EQ(reporter->spooledEventFiles().size(), 0u);
}

// Invalid bytes in the message, extra keys and values, tags and fingerprint must not stop the
// event from being written. The message shows how the bad bytes are replaced.
TEST(EventReporter, TextThatIsNotUTF8IsReplacedNotFatal) {
    TestSupport::TempDir folder;
    auto reporter = startIn(folder.path());
    ASSERT_TRUE(reporter);
    Event event{EventLevel::error, "bad \xC3\x28 name \xFF", Foundation::UserInfo{{"k\xFF", "v\xFE"}},
                Tags{{"domain", "d\xFF"}}, std::vector<std::string>{"f\xFF"}};
    // capture returns the event id, which also names the spool file.
    const auto id = reporter->capture(event);
    ASSERT_EQ(id.size(), 32u);
    const auto parsed = readEvent(folder.path() / ("event-" + id + ".json"));
    EXPECT_EQ(parsed["message"]["formatted"], "bad \xEF\xBF\xBD( name \xEF\xBF\xBD");
    EXPECT_EQ(parsed["event_id"], id);
    EventReporter::stop();
}

TEST(EventReporter, EventsFromManyThreadsAreEachWhole) {
    TestSupport::TempDir folder;
    auto reporter = startIn(folder.path());
    ASSERT_TRUE(reporter);
    SonavelLogging::LogManager::setLogger(std::make_shared<SentryMessageLogger>());
    // 6 × 25 = 150 events from concurrent threads.
    constexpr int threads = 6, perThread = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            auto logger = SonavelLogging::LogManager::shared();
            for (int i = 0; i < perThread; ++i) {
                logger->errorLog(std::string("d"), t, "thread " + std::to_string(t) + " event " + std::to_string(i),
                                 std::nullopt, {"thread", std::to_string(t)});
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // More events than the spool keeps: exactly its bound stay, each one whole and distinct.
    static_assert(threads * perThread > EventReporter::maximumSpooledEvents);
    const auto files = reporter->spooledEventFiles();
    ASSERT_EQ(files.size(), EventReporter::maximumSpooledEvents);
    std::set<std::string> messages;
    for (const auto& file : files) messages.insert(readEvent(file)["message"]["formatted"].get<std::string>());
    // Distinct messages show that no file holds another event's content and no event is
    // duplicated.
    EXPECT_EQ(messages.size(), files.size());
    // Files whose names start with a dot count as leftovers of an unfinished write; none may
    // remain once all threads have joined.
    for (const auto& item : fs::directory_iterator(folder.path())) {
        EXPECT_FALSE(item.path().filename().string().starts_with(".")) << "a temporary file left: " << item.path();
    }
    EventReporter::stop();
}

// Rules the table checks: the key accepted here has 32 lowercase characters, and the same key in
// upper case or a 3-character key is refused. Plain http is accepted only for loopback hosts. The
// project must be a non-empty number, the port must be 1 to 65535, and the host must not be empty.
// A port of 0 in the result means none was given. IPv6 brackets are stripped from the host.
TEST(ReportingEndpoint, OnlyWellFormedEndpointsParse) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        std::uint16_t port;
        std::string project;
    };
    const Case cases[] = {
        {"https://" + key + "@reports.example.com/42", true, "reports.example.com", 0, "42"},
        {"https://" + key + "@reports.example.com:8443/7", true, "reports.example.com", 8443, "7"},
        {"http://" + key + "@127.0.0.1:9000/1", true, "127.0.0.1", 9000, "1"},
        {"http://" + key + "@[::1]:9000/1", true, "::1", 9000, "1"},
        {"http://" + key + "@reports.example.com/42", false, "", 0, ""}, // plain HTTP off the machine
        {"https://" + key + "@reports.example.com/", false, "", 0, ""},
        {"https://" + key + "@reports.example.com/4x", false, "", 0, ""},
        {"https://0123456789ABCDEF0123456789ABCDEF@h/1", false, "", 0, ""},
        {"https://abc@h/1", false, "", 0, ""},
        {"https://h/1", false, "", 0, ""},
        {"https://" + key + "@h:0/1", false, "", 0, ""},
        {"https://" + key + "@h:65536/1", false, "", 0, ""},
        {"https://" + key + "@:443/1", false, "", 0, ""},
        {key + "@h/1", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = ReportingEndpoint::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
        EXPECT_EQ(parsed->projectId, c.project) << c.text;
        EXPECT_EQ(parsed->publicKey, key);
        // The store path is built from the project id alone.
        EXPECT_EQ(parsed->storeTarget(), "/api/" + c.project + "/store/");
        EXPECT_NE(parsed->authorization().find("sentry_key=" + key), std::string::npos);
    }
}

// A loopback HTTP peer that answers each request with the given status and keeps what it got.
class ReportReceiver {
public:
    // head holds everything before the blank line and excludes it; body holds exactly
    // Content-Length bytes, or fewer if the peer stopped early.
    struct Request {
        std::string head;
        std::string body;
    };

    // Binding port 0 on loopback lets the system pick a free port, which getsockname then reads
    // back.
    explicit ReportReceiver(int status) : status_(status) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down and closing the listener makes accept4 fail, which ends serve so the join can
    // finish.
    ~ReportReceiver() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // One request per connection: read it, answer it, close.
    void serve() {
        for (;;) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            // A 10-second receive timeout keeps a stalled client from blocking the thread forever.
            timeval patience{10, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            std::string data;
            char buffer[4096];
            std::size_t headEnd = std::string::npos, bodyLength = 0;
            while (true) {
                // Looks for the header once the head is complete. Lowercasing makes the header
                // name match in any case. 15 is the length of "content-length:", and stoul skips
                // the space. Example: "Content-Length: 37" gives 37.
                if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                    auto lower = data.substr(0, headEnd);
                    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    const auto at = lower.find("content-length:");
                    if (at != std::string::npos) bodyLength = std::stoul(lower.substr(at + 15));
                }
                // Stops once the head, the 4-byte separator and the whole body have arrived.
                if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLength) break;
                const auto n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                data.append(buffer, static_cast<std::size_t>(n));
            }
            // A request is recorded only when a full head arrived.
            if (headEnd != std::string::npos) {
                std::lock_guard lock(mutex_);
                requests_.push_back({data.substr(0, headEnd), data.substr(headEnd + 4, bodyLength)});
            }
            // The reply is sent even for an incomplete request, with reason phrase "X" and a
            // 2-byte "{}" body.
            const auto answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\n\r\n{}";
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int status_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

// Turns the callback into a blocking wait of up to 60 seconds; a time-out comes back as an error
// text.
std::expected<std::size_t, std::string> sendAndWait(const EventReporter& reporter) {
    std::promise<std::expected<std::size_t, std::string>> promise;
    auto future = promise.get_future();
    reporter.sendSpooledEvents([&](std::expected<std::size_t, std::string> result) { promise.set_value(result); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        return std::unexpected(std::string("no answer in time"));
    }
    return future.get();
}

TEST(EventReporter, WithoutAnEndpointEventsStayInTheSpool) {
    TestSupport::TempDir folder;
    auto reporter = startIn(folder.path());
    ASSERT_TRUE(reporter);
    reporter->capture(Event{EventLevel::error, "kept", {}, {}, {}});
    // With no endpoint, sending succeeds and reports 0 sent, and the captured event stays in the
    // spool.
    const auto sent = sendAndWait(*reporter);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 0u);
    EXPECT_EQ(reporter->spooledEventFiles().size(), 1u);
    EventReporter::stop();
}

// Without an endpoint nothing ever leaves the spool, and events carry the user's file names: the
// spool keeps the newest events within its bounds of count and bytes, and what an earlier run
// left is held to them at start.
TEST(EventReporter, TheSpoolKeepsOnlyTheNewestEvents) {
    TestSupport::TempDir folder;
    {
        SCOPED_TRACE("by count");
        auto reporter = startIn(folder.path() / "count");
        ASSERT_TRUE(reporter);
        std::vector<std::string> ids;
        // 50 more captures than the count bound.
        for (std::size_t i = 0; i < EventReporter::maximumSpooledEvents + 50; ++i)
            ids.push_back(reporter->capture(Event{EventLevel::error, "event " + std::to_string(i), {}, {}, {}}));
        std::set<std::string> kept;
        for (const auto& file : reporter->spooledEventFiles())
            kept.insert(readEvent(file)["event_id"].get<std::string>());
        // The newest are the last maximumSpooledEvents ids in capture order.
        const std::set<std::string> newest(ids.end() - EventReporter::maximumSpooledEvents, ids.end());
        EXPECT_EQ(kept, newest);
        // The options file survives trimming.
        EXPECT_TRUE(fs::exists(folder.path() / "count" / "options.json"));
    }
    {
        SCOPED_TRACE("by bytes");
        auto reporter = startIn(folder.path() / "bytes");
        ASSERT_TRUE(reporter);
        // Twelve events of 600 KiB each, to overrun the byte bound.
        const std::string large(600 * 1024, 'p');
        std::vector<std::string> ids;
        for (int i = 0; i < 12; ++i) ids.push_back(reporter->capture(Event{EventLevel::error, large, {}, {}, {}}));
        std::uintmax_t bytes = 0;
        std::set<std::string> kept;
        for (const auto& file : reporter->spooledEventFiles()) {
            bytes += fs::file_size(file);
            kept.insert(readEvent(file)["event_id"].get<std::string>());
        }
        EXPECT_LE(bytes, EventReporter::maximumSpoolBytes);
        // Each kept event is taken to cost its message plus under 200 bytes of JSON, i.e. 614400 +
        // 200 = 614600 bytes. The bound divided by that gives the count that fits.
        EXPECT_EQ(kept.size(), EventReporter::maximumSpoolBytes / (large.size() + 200));
        EXPECT_TRUE(kept.contains(ids.back()));
        // The oldest event was evicted and the newest kept.
        EXPECT_FALSE(kept.contains(ids.front()));
        // One event larger than the whole spool is not kept at all.
        EXPECT_EQ(
            reporter->capture(Event{EventLevel::error, std::string(EventReporter::maximumSpoolBytes, 'x'), {}, {}, {}}),
            "");
        EXPECT_EQ(reporter->spooledEventFiles().size(), kept.size());
    }
    {
        SCOPED_TRACE("what an earlier run left");
        const auto spool = folder.path() / "left";
        fs::create_directories(spool);
        ::chmod(spool.c_str(), 0700);
        // Modification times one second apart, starting an hour ago, so age order matches name
        // order.
        const auto start = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (std::size_t i = 0; i < EventReporter::maximumSpooledEvents + 20; ++i) {
            // Names are zero-padded to 32 characters; for example, i = 7 gives 31 zeros then "7".
            const auto name = "event-" + std::string(32 - std::to_string(i).size(), '0') + std::to_string(i) + ".json";
            folder.write("left/" + name, "{}\n");
            fs::last_write_time(spool / name, start + std::chrono::seconds(i));
        }
        auto reporter = startIn(spool);
        ASSERT_TRUE(reporter);
        const auto files = reporter->spooledEventFiles();
        ASSERT_EQ(files.size(), EventReporter::maximumSpooledEvents);
        // Start trimmed the 20 oldest, so the first remaining file is number 20.
        EXPECT_EQ(files.front().filename(), "event-" + std::string(30, '0') + "20.json") << "the oldest 20 went";
    }
    EventReporter::stop();
}

TEST(EventReporter, SpooledEventsAreSentToTheEndpointAndThenRemoved) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    for (const int status : {200, 500}) {
        SCOPED_TRACE(status);
        ReportReceiver receiver(status);
        TestSupport::TempDir folder;
        auto reporter = startIn(folder.path(), [&](EventReporterOptions& options) {
            // Plain http is accepted here only because the host is loopback.
            options.endpoint = "http://" + key + "@127.0.0.1:" + std::to_string(receiver.port()) + "/42";
        });
        ASSERT_TRUE(reporter);
        const auto first = reporter->capture(Event{EventLevel::error, "one", {}, {}, {}});
        const auto second = reporter->capture(Event{EventLevel::debug, "two", {}, {}, {}});
        // Read before sending, because a successful send removes the file.
        const auto contents = readAll(folder.path() / ("event-" + first + ".json"));
        const auto sent = sendAndWait(*reporter);
        const auto requests = receiver.requests();
        if (status == 200) {
            ASSERT_TRUE(sent) << sent.error();
            EXPECT_EQ(*sent, 2u);
            EXPECT_TRUE(reporter->spooledEventFiles().empty());
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_TRUE(requests[0].head.starts_with("POST /api/42/store/ HTTP/1.1\r\n")) << requests[0].head;
            EXPECT_NE(requests[0].head.find("sentry_key=" + key), std::string::npos);
            // The send order is not fixed, so the bodies are compared as a set. The spool file's
            // bytes are sent unchanged.
            std::set<std::string> bodies{requests[0].body, requests[1].body};
            EXPECT_TRUE(bodies.contains(contents)) << contents;
        } else {
            // On a 500 answer sending stops after the first request. Both files stay and the error
            // names the status.
            ASSERT_FALSE(sent);
            EXPECT_NE(sent.error().find("500"), std::string::npos) << sent.error();
            EXPECT_EQ(reporter->spooledEventFiles().size(), 2u); // kept for a later try
            EXPECT_EQ(requests.size(), 1u);
        }
        EventReporter::stop();
    }
}

// An https endpoint whose certificate nobody vouches for gets nothing: the events stay.
TEST(EventReporter, AnUntrustedCertificateIsRefused) {
    TestSupport::TempDir folder;
    const auto made = TestSupport::run(
        "cd " + TestSupport::quoted(folder.path().string()) +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out "
        "cert.pem -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1");
    // Skipped rather than failed when the machine cannot make a certificate.
    if (made.status != 0) GTEST_SKIP() << "openssl cannot make a certificate here";

    // The TLS peer on a free loopback port, which it names once it takes connections.
    TestSupport::ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                      (folder.path() / "cert.pem").string(), "-key",
                                      (folder.path() / "key.pem").string(), "-www"});
    // Port 0 lets the system choose; the port is read from after the last colon of the ACCEPT
    // line.
    const auto accepting = server.waitForLineStartingWith("ACCEPT 127.0.0.1:");
    ASSERT_TRUE(accepting) << accepting.error();
    const auto port = accepting->substr(accepting->rfind(':') + 1);

    const std::string key = "0123456789abcdef0123456789abcdef";
    auto reporter = startIn(folder.path() / "reports", [&](EventReporterOptions& options) {
        options.endpoint = "https://" + key + "@127.0.0.1:" + port + "/42";
    });
    // Capture and send run before any ASSERT, so the server is always stopped, even when start
    // failed.
    const auto id = reporter ? reporter->capture(Event{EventLevel::error, "private", {}, {}, {}}) : std::string();
    const auto sent = reporter ? sendAndWait(*reporter) : std::expected<std::size_t, std::string>(0);
    server.stop();
    ASSERT_TRUE(reporter);
    ASSERT_FALSE(sent);
    // The refusal is reported as a TLS error, and the event stays in the spool.
    EXPECT_NE(sent.error().find("TLS"), std::string::npos) << sent.error();
    EXPECT_TRUE(fs::exists(folder.path() / "reports" / ("event-" + id + ".json")));
    EventReporter::stop();
}

// Each way of dying leaves one readable fatal event in the spool, and the process still dies
// of the same signal.
TEST(CrashReports, AFatalSignalLeavesAReadableEventInTheSpool) {
    struct Case {
        const char* mode;
        int signal;
        const char* name;
    };
    const Case cases[] = {
        {"segv", SIGSEGV, "SIGSEGV"}, {"thread-segv", SIGSEGV, "SIGSEGV"}, {"abort", SIGABRT, "SIGABRT"},
        {"fpe", SIGFPE, "SIGFPE"},    {"bus", SIGBUS, "SIGBUS"},           {"ill", SIGILL, "SIGILL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TestSupport::TempDir folder;
        const auto spool = folder.path() / "reports";
        int raw = -1;
        const auto before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        // exec replaces the shell with the probe, so the raw status is the probe's own death by
        // signal.
        TestSupport::runCommand(std::string("exec ") + SONAVEL_CRASH_PROBE_BINARY + " " +
                                    TestSupport::quoted(spool.string()) + " " + c.mode + " 2>/dev/null",
                                &raw);
        ASSERT_TRUE(WIFSIGNALED(raw)) << "status " << raw;
        EXPECT_EQ(WTERMSIG(raw), c.signal);

        std::vector<fs::path> crashes;
        for (const auto& item : fs::directory_iterator(spool)) {
            const auto name = item.path().filename().string();
            // Only the options file and crash files may remain: no event files and no temporaries.
            EXPECT_TRUE(name == "options.json" || name.starts_with("crash-")) << "left behind: " << name;
            if (name.starts_with("crash-")) crashes.push_back(item.path());
        }
        ASSERT_EQ(crashes.size(), 1u);
        EXPECT_EQ(modeOf(crashes[0]), 0600u);
        const auto event = readEvent(crashes[0]);
        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["message"]["formatted"],
                  std::string("Fatal signal ") + c.name + " (" + std::to_string(c.signal) + ")");
        EXPECT_EQ(event["tags"], json({{"signal", c.name}}));
        EXPECT_EQ(event["extra"]["signal"], c.signal);
        // The crash file is named by the event id.
        EXPECT_EQ(crashes[0].filename().string(), "crash-" + event["event_id"].get<std::string>() + ".json");
        EXPECT_NEAR(event["timestamp"].get<double>(), before, 120.0);
        // The fault address is checked only for SIGSEGV.
        if (c.signal == SIGSEGV) {
            EXPECT_TRUE(event["extra"].contains("fault_address"));
        }

        // Python's own JSON reader agrees.
        const auto python = TestSupport::run(
            "python3 -c 'import json,sys; e=json.loads(open(sys.argv[1]).read()); print(e[\"level\"])' " +
            TestSupport::quoted(crashes[0].string()));
        EXPECT_EQ(python.output, "fatal\n");
    }
}

// A thread that runs out of stack can only report on a stack of its own: every thread of the
// worker pool and of the network loops has one. The sanitizer's runtime is told not to give
// threads stacks of its own, so that only the program's count.
TEST(CrashReports, AStackOverflowOnAWorkerOrLoopThreadLeavesAReport) {
    for (const char* mode : {"pool-overflow", "loop-overflow"}) {
        SCOPED_TRACE(mode);
        TestSupport::TempDir folder;
        const auto spool = folder.path() / "reports";
        int raw = -1;
        // use_sigaltstack=0 is appended to any ASAN_OPTIONS already set, without replacing them.
        TestSupport::runCommand(std::string("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}use_sigaltstack=0\" exec ") +
                                    SONAVEL_CRASH_PROBE_BINARY + " " + TestSupport::quoted(spool.string()) + " " +
                                    mode + " 2>/dev/null",
                                &raw);
        ASSERT_TRUE(WIFSIGNALED(raw)) << "status " << raw;
        EXPECT_EQ(WTERMSIG(raw), SIGSEGV);

        std::vector<fs::path> crashes;
        for (const auto& item : fs::directory_iterator(spool)) {
            if (item.path().filename().string().starts_with("crash-")) crashes.push_back(item.path());
        }
        ASSERT_EQ(crashes.size(), 1u) << "no report of the overflow";
        const auto event = readEvent(crashes[0]);
        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["message"]["formatted"], "Fatal signal SIGSEGV (11)");
        EXPECT_TRUE(event["extra"].contains("fault_address"));
    }
}

TEST(CrashReports, AProcessThatEndsNormallyLeavesNoCrashEvent) {
    TestSupport::TempDir folder;
    const auto result = TestSupport::run(std::string(SONAVEL_CRASH_PROBE_BINARY) + " " +
                                         TestSupport::quoted(folder.path().string()) + " exit");
    EXPECT_EQ(result.status, 0);
    // Built directly rather than through start, only to list what is in the spool.
    auto reporter = EventReporter(folder.path(), {});
    EXPECT_TRUE(reporter.spooledEventFiles().empty());
    // Even a normal run leaves the options file written at start.
    EXPECT_TRUE(fs::exists(folder.path() / "options.json"));
}

} // namespace
