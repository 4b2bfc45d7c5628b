/*
 * Writes diagnostic events as one-line JSON files into a private spool folder, and later hands
 * them to uploadEvents. start validates the options, makes the folder, writes the options line,
 * trims what earlier runs left and publishes the reporter as the shared one. capture encodes an
 * event, writes it atomically as event-<id>.json under spoolMutex_, and then keepSpoolBounded
 * removes the oldest files beyond the count and byte limits. installCrashHandler prepares the
 * paths and the JSON head of a crash file in advance, so the signal handler can write
 * crash-<id>.json with async-signal-safe calls only. sendSpooledEvents parses the endpoint again
 * and sends the spooled files oldest first.
 */
#include "Sonavel_Transfer/diagnostics/EventReporter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

#include "BuildSettings.hpp"
#include "diagnostics/EventUpload.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/PrivateFile.hpp"
#include "Foundation/ThreadPool.hpp"
#include "Foundation/UUID.hpp"
#include "Sonavel_Transfer/base/Bundle.hpp"

namespace {

// The spool's lines, member by member in the order they are written.
struct OptionsLine {
    std::string endpoint;
    bool enableAppHangTracking = false;
    std::vector<std::string> failedRequestTargets;
    bool enableNetworkBreadcrumbs = false;
    std::string release;
};

struct FormattedMessage {
    std::string formatted;
};

struct EventLine {
    std::string eventId;
    double timestamp = 0;
    std::string platform;
    std::string level;
    std::string release;
    FormattedMessage message;
    std::optional<Foundation::UserInfo> extra;
    std::map<std::string, std::string> tags;
    std::optional<std::vector<std::string>> fingerprint;
};

// A crash event's members known before the crash; the signal handler goes on from there.
struct CrashHead {
    std::string eventId;
    std::string platform;
    std::string level;
    std::string release;
};

// The members both kinds of event share.
namespace key {
constexpr std::string_view eventId = "event_id";
constexpr std::string_view platform = "platform";
constexpr std::string_view level = "level";
constexpr std::string_view release = "release";
} // namespace key

} // namespace

// The field order follows the struct, so the options file lists its members as they are declared.
template <>
struct Foundation::JSONRecord<OptionsLine> {
    static constexpr auto fields = std::tuple{
        field("endpoint", &OptionsLine::endpoint),
        field("enableAppHangTracking", &OptionsLine::enableAppHangTracking),
        field("failedRequestTargets", &OptionsLine::failedRequestTargets),
        field("enableNetworkBreadcrumbs", &OptionsLine::enableNetworkBreadcrumbs),
        field(key::release, &OptionsLine::release),
    };
};

template <>
struct Foundation::JSONRecord<FormattedMessage> {
    static constexpr auto fields = std::tuple{field("formatted", &FormattedMessage::formatted)};
};

template <>
struct Foundation::JSONRecord<EventLine> {
    static constexpr auto fields = std::tuple{
        field(key::eventId, &EventLine::eventId),
        field("timestamp", &EventLine::timestamp),
        field(key::platform, &EventLine::platform),
        field(key::level, &EventLine::level),
        field(key::release, &EventLine::release),
        field("message", &EventLine::message),
        field("extra", &EventLine::extra),
        field("tags", &EventLine::tags),
        field("fingerprint", &EventLine::fingerprint),
    };
};

template <>
struct Foundation::JSONRecord<CrashHead> {
    // Holds the four members shared with EventLine, under the same key names, so a crash file
    // starts like an ordinary event.
    static constexpr auto fields = std::tuple{
        field(key::eventId, &CrashHead::eventId),
        field(key::platform, &CrashHead::platform),
        field(key::level, &CrashHead::level),
        field(key::release, &CrashHead::release),
    };
};

// Extra values as JSON; JSON has no infinities or NaN, so those become null.
template <>
struct Foundation::JSONCoding<Foundation::AnyValue> {
    // Only doubles are checked, and every other alternative goes to the generic encoder. For
    // example, an extra of 1.0/0.0 is written as null.
    static void encode(JSONEncodingNode& n, const AnyValue& value) {
        std::visit(
            [&n](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, double>) {
                    if (std::isfinite(v))
                        n.encodeDouble(v);
                    else
                        n.encodeNull();
                } else {
                    n.encode(v);
                }
            },
            value.value);
    }
};

namespace Sonavel_Transfer {

namespace fs = std::filesystem;

namespace {

// The hosts of our own web sites: failed requests to them are worth reporting.
constexpr std::string_view ownWebHosts[] = {"quillstream.co", "www.quillstream.co", "api.quillstream.co"};

// A UUID's text with its hyphens dropped and A to F lowered, giving 32 lowercase hexadecimal
// digits.
std::string newEventId() {
    std::string id;
    for (char c : Foundation::UUID().uuidString()) {
        if (c == '-') continue;
        id += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    return id;
}

std::string release() { return "sonavel-transfer@" + std::string(Bundle::version()); }

// Reports are ours to keep whatever a peer's name holds: text that is not UTF-8 is replaced
// rather than failing the event.
constexpr Foundation::JSONEncoder reportEncoder{.replacingInvalidUTF8 = true};

// Millisecond precision: 1500 ms after the epoch gives 1.5.
double secondsSinceEpoch() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// Guards sharedReporter, which start, shared and stop read and replace.
std::mutex sharedMutex;
// Never destroyed: threads may still report while the program exits.
std::shared_ptr<EventReporter>& sharedReporter = *new std::shared_ptr<EventReporter>;

// ---- the fatal-signal handler ----
//
// Everything the handler needs is prepared when it is installed: the two paths, and the start
// of the event's JSON. In the handler only async-signal-safe calls are made (open, write,
// close, rename, clock_gettime, sigaction, raise), and the text is put together by hand.

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t alternateStackSize = 64 * 1024;

// Fixed arrays, so the handler reads them without allocating and without touching std::string.
struct CrashState {
    char temporaryPath[PATH_MAX] = {};
    char finalPath[PATH_MAX] = {};
    char head[2048] = {};
    std::size_t headLength = 0;
};

// Two slots: a new install fills the one the handler is not reading, then switches
// activeCrashState over.
CrashState crashStates[2];
// -1 until the first install, and while it is -1 the handler writes no file.
std::atomic<int> activeCrashState{-1};
// Only the first fatal signal writes a file, even if several threads fault at once.
std::atomic<bool> crashHandled{false};
std::mutex installMutex;
bool handlersInstalled = false;
// A separate stack lets the handler run after a stack overflow, when the faulting stack has no
// room left.
alignas(16) char alternateStack[alternateStackSize];

const char* signalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "UNKNOWN";
    }
}

// A fixed buffer filled without allocation.
struct SignalSafeText {
    char data[4096];
    std::size_t length = 0;

    // Text beyond the 4096 bytes is dropped without notice.
    void append(const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n && length < sizeof data; ++i) data[length++] = text[i];
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    // Digits are collected in reverse and then emitted from the end. minimumDigits pads with
    // leading zeros: 7 with 3 gives "007", which is how milliseconds are written.
    void appendUnsigned(unsigned long long value, int minimumDigits = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < 24);
        while (count < minimumDigits && count < 24) digits[count++] = '0';
        while (count > 0) append(&digits[--count], 1);
    }
    // 0ULL minus the cast value gives the magnitude even for LLONG_MIN, which cannot be negated as
    // a signed value.
    void appendSigned(long long value) {
        if (value < 0) {
            append("-", 1);
            appendUnsigned(0ULL - static_cast<unsigned long long>(value));
        } else {
            appendUnsigned(static_cast<unsigned long long>(value));
        }
    }
    // For example, 31 is written as "0x1f".
    void appendHex(std::uintptr_t value) {
        static const char hex[] = "0123456789abcdef";
        char digits[2 * sizeof value];
        int count = 0;
        do {
            digits[count++] = hex[value & 0xF];
            value >>= 4;
        } while (value != 0);
        append("0x", 2);
        while (count > 0) append(&digits[--count], 1);
    }
};

// Builds a complete event line in the stack buffer, writes it to the temporary path and renames it
// into the spool, then dies of the same signal.
void onFatalSignal(int signal, siginfo_t* info, void*) {
    const int saved = errno;
    const int index = activeCrashState.load();
    if (index >= 0 && !crashHandled.exchange(true)) {
        const CrashState& state = crashStates[index];
        SignalSafeText text;
        text.append(state.head, state.headLength);
        // Written as seconds, a dot and three digits of milliseconds: tv_sec 100 with tv_nsec
        // 5000000 gives 100.005.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        text.append("\"timestamp\":");
        text.appendSigned(now.tv_sec);
        text.append(".");
        text.appendUnsigned(static_cast<unsigned long long>(now.tv_nsec / 1000000), 3);
        const char* name = signalName(signal);
        text.append(",\"message\":{\"formatted\":\"Fatal signal ");
        text.append(name);
        text.append(" (");
        text.appendSigned(signal);
        text.append(")\"},\"tags\":{\"signal\":\"");
        text.append(name);
        text.append("\"},\"extra\":{\"signal\":");
        text.appendSigned(signal);
        // info can be null, and then the signal code and the fault address are left out.
        if (info) {
            text.append(",\"signal_code\":");
            text.appendSigned(info->si_code);
            // Only these four signals carry a faulting address in si_addr.
            if (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE) {
                text.append(",\"fault_address\":\"");
                text.appendHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
                text.append("\"");
            }
        }
        text.append(",\"pid\":");
        text.appendSigned(::getpid());
        text.append("}}\n");
        // O_TRUNC overwrites a temporary file a failed earlier attempt left behind, and O_NOFOLLOW
        // refuses a link put in its place.
        const int fd = ::open(state.temporaryPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const bool whole = Foundation::writeAll(fd, text.data, text.length) == 0;
            ::close(fd);
            // The rename happens only after a whole write, so the spool never lists a crash-*.json
            // cut short.
            if (whole) {
                ::rename(state.temporaryPath, state.finalPath);
            } else {
                ::unlink(state.temporaryPath);
            }
        }
    }
    // Die of the signal as the process would have without us: back to the default action, and
    // the signal again (delivered when the handler returns; a fault also recurs on return).
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // errno is restored before raise so the code that was interrupted sees its own value.
    errno = saved;
    ::raise(signal);
}

} // namespace

// A value outside the enum is named "error".
std::string_view name(EventLevel level) noexcept {
    switch (level) {
    case EventLevel::debug: return "debug";
    case EventLevel::info: return "info";
    case EventLevel::warning: return "warning";
    case EventLevel::error: return "error";
    case EventLevel::fatal: return "fatal";
    }
    return "error";
}

std::expected<ReportingEndpoint, std::string> ReportingEndpoint::parse(std::string_view text) {
    const auto bad = [&](const std::string& why) {
        return std::unexpected("the reporting endpoint is not usable: " + why);
    };
    ReportingEndpoint endpoint;
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return bad("it has no scheme");
    endpoint.scheme = std::string(text.substr(0, schemeEnd));
    text.remove_prefix(schemeEnd + 3);
    const auto at = text.find('@');
    if (at == std::string_view::npos) return bad("it has no key");
    endpoint.publicKey = std::string(text.substr(0, at));
    text.remove_prefix(at + 1);
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return bad("it has no project");
    auto authority = text.substr(0, slash);
    endpoint.projectId = std::string(text.substr(slash + 1));
    if (endpoint.publicKey.size() != 32 ||
        !std::all_of(endpoint.publicKey.begin(), endpoint.publicKey.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return bad("the key is not 32 lowercase hexadecimal digits");
    }
    // At most 18 digits.
    if (endpoint.projectId.empty() || endpoint.projectId.size() > 18 ||
        !std::all_of(endpoint.projectId.begin(), endpoint.projectId.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return bad("the project is not a number");
    }
    // The last colon counts as a port separator only when no ']' follows it. "[::1]" has no port,
    // while "[::1]:8080" gives 8080.
    if (const auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        const auto digits = authority.substr(colon + 1);
        unsigned port = 0;
        // At most five digits, so the number cannot overflow before the range check.
        if (digits.empty() || digits.size() > 5) return bad("the port is not a number");
        for (char c : digits) {
            if (c < '0' || c > '9') return bad("the port is not a number");
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return bad("the port is out of range");
        endpoint.port = static_cast<std::uint16_t>(port);
        authority = authority.substr(0, colon);
    }
    if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
        authority = authority.substr(1, authority.size() - 2);
    }
    if (authority.empty() || authority.find_first_of("/?#@[] ") != std::string_view::npos) {
        return bad("the host is not valid");
    }
    endpoint.host = std::string(authority);
    // Plain http is accepted only for a loopback host.
    const bool loopback = endpoint.host == "127.0.0.1" || endpoint.host == "::1" || endpoint.host == "localhost";
    if (endpoint.scheme != "https" && !(endpoint.scheme == "http" && loopback)) {
        return bad("events go only over https");
    }
    return endpoint;
}

// For example, project "42" gives "/api/42/store/".
std::string ReportingEndpoint::storeTarget() const { return "/api/" + projectId + "/store/"; }

// Builds the authorization header text from the app version and the endpoint's key.
std::string ReportingEndpoint::authorization() const {
    return "Sentry sentry_version=7, sentry_client=sonavel-transfer/" + std::string(Bundle::version()) +
           ", sentry_key=" + publicKey;
}

void EventReporter::applicationOptions(EventReporterOptions& options) {
    options.endpoint = std::string(BuildSettings::reportingEndpoint);
    options.enableAppHangTracking = false;
    options.failedRequestTargets.assign(std::begin(ownWebHosts), std::end(ownWebHosts));
    options.enableNetworkBreadcrumbs = false;
}

EventReporter::EventReporter(fs::path spoolDirectory, EventReporterOptions options)
    : spoolDirectory_(std::move(spoolDirectory)), options_(std::move(options)) {}

// An empty endpoint is allowed: events are then spooled but never sent.
std::expected<std::shared_ptr<EventReporter>, std::string>
EventReporter::start(const fs::path& spoolDirectory, const std::function<void(EventReporterOptions&)>& configure) {
    EventReporterOptions options;
    if (configure) configure(options);
    if (!options.endpoint.empty()) {
        if (auto endpoint = ReportingEndpoint::parse(options.endpoint); !endpoint) {
            return std::unexpected(endpoint.error());
        }
    }
    // Missing folders are made 0700; a spool others may look into is closed to them.
    if (spoolDirectory.empty()) return std::unexpected(std::string("no folder for the report spool"));
    if (auto ready = Foundation::makePrivateFolder(spoolDirectory, Foundation::FolderContent::privateData); !ready)
        return std::unexpected(ready.error().message);

    const auto line = reportEncoder.encodeToString(OptionsLine{options.endpoint, options.enableAppHangTracking,
                                                               options.failedRequestTargets,
                                                               options.enableNetworkBreadcrumbs, release()});
    if (!line) return std::unexpected(line.error().description());
    // The options line is rewritten on every start, with the current release.
    if (auto written = Foundation::writeFileAtomically(spoolDirectory, optionsFileName, *line + "\n", {.fsync = false});
        !written) {
        return std::unexpected(written.error().message);
    }

    auto reporter = std::make_shared<EventReporter>(spoolDirectory, std::move(options));
    {
        // What earlier runs left is held to the same bounds.
        std::lock_guard spoolLock(reporter->spoolMutex_);
        // With nullopt, this only scans the folder and trims what is there.
        reporter->keepSpoolBounded(std::nullopt);
    }
    std::lock_guard lock(sharedMutex);
    // Replaces any earlier shared reporter. Callers still holding the old one keep using it.
    sharedReporter = reporter;
    return reporter;
}

std::shared_ptr<EventReporter> EventReporter::shared() {
    std::lock_guard lock(sharedMutex);
    return sharedReporter;
}

// Only the shared pointer is cleared, so a reporter held elsewhere keeps working.
void EventReporter::stop() {
    std::lock_guard lock(sharedMutex);
    sharedReporter.reset();
}

// Returns an empty string when no reporter is shared.
std::string EventReporter::captureEvent(const Event& event) {
    auto reporter = shared();
    return reporter ? reporter->capture(event) : std::string();
}

// Returns an empty string when encoding fails, and capture treats that as "nothing to write".
std::string EventReporter::eventJSON(const Event& event, std::string_view eventId, double timestamp) {
    const EventLine line{
        std::string(eventId), timestamp,  "native",         std::string(name(event.level)), release(), {event.message},
        event.extra,          event.tags, event.fingerprint};
    return reportEncoder.encodeToString(line).value_or(std::string());
}

// Returns the event id, or an empty string on any failure, including a thrown exception.
std::string EventReporter::capture(const Event& event) const {
    try {
        const auto id = newEventId();
        const auto line = eventJSON(event, id, secondsSinceEpoch());
        // An event that alone exceeds the spool's byte limit is never written.
        if (line.empty() || line.size() + 1 > maximumSpoolBytes) return {};
        const auto fileName = "event-" + id + ".json";
        std::lock_guard lock(spoolMutex_);
        // The lock covers both the write and the trim, so spooled_ matches the folder.
        if (!Foundation::writeFileAtomically(spoolDirectory_, fileName, line + "\n", {.fsync = false})) return {};
        keepSpoolBounded(SpooledFile{spoolDirectory_ / fileName, line.size() + 1});
        return id;
    } catch (...) {
        return {};
    }
}

// spooled_ is filled from the folder on first use. The added file is skipped in that scan because
// it is appended right after, and a file whose size cannot be read counts as 0 bytes.
void EventReporter::keepSpoolBounded(std::optional<SpooledFile> added) const {
    std::error_code ignored;
    if (!spooled_) {
        spooled_.emplace();
        for (auto& file : spooledEventFiles()) {
            if (added && file == added->path) continue;
            const auto size = fs::file_size(file, ignored);
            spooled_->push_back({std::move(file), ignored ? 0 : size});
        }
    }
    if (added) spooled_->push_back(std::move(*added));
    // Events sent meanwhile are gone already.
    std::erase_if(*spooled_, [](const SpooledFile& file) {
        std::error_code error;
        return !fs::exists(file.path, error);
    });
    std::uintmax_t bytes = 0;
    for (const auto& file : *spooled_) bytes += file.size;
    // The oldest files sit at the front and are removed until both the count limit and the byte
    // limit hold.
    while (!spooled_->empty() && (spooled_->size() > maximumSpooledEvents || bytes > maximumSpoolBytes)) {
        fs::remove(spooled_->front().path, ignored);
        bytes -= spooled_->front().size;
        spooled_->pop_front();
    }
}

// Can be called again. Each call prepares a new id and paths in the unused slot, while the
// handlers themselves are installed only once.
std::expected<void, std::string> EventReporter::installCrashHandler() const {
    std::lock_guard lock(installMutex);
    // Prepared in the slot the handler is not using, then switched to in one step.
    const int next = activeCrashState.load() == 0 ? 1 : 0;
    CrashState& state = crashStates[next];
    const auto id = newEventId();
    const auto temporary = (spoolDirectory_ / (".tmp-crash-" + id)).string();
    const auto final = (spoolDirectory_ / ("crash-" + id + ".json")).string();
    if (temporary.size() >= sizeof state.temporaryPath || final.size() >= sizeof state.finalPath) {
        return std::unexpected("the report spool's path is too long: " + spoolDirectory_.string());
    }
    // The event's fields before its timestamp, ready to be copied.
    auto encoded =
        reportEncoder.encodeToString(CrashHead{id, "native", std::string(name(EventLevel::fatal)), release()});
    if (!encoded) return std::unexpected(encoded.error().description());
    auto headText = std::move(*encoded);
    // The encoder's closing brace becomes a comma, so the handler can append the timestamp and the
    // remaining members.
    headText.back() = ','; // "{...}" becomes "{...," for the handler to go on
    if (headText.size() >= sizeof state.head)
        return std::unexpected(std::string("the crash event's header is too long"));

    std::memcpy(state.temporaryPath, temporary.c_str(), temporary.size() + 1);
    std::memcpy(state.finalPath, final.c_str(), final.size() + 1);
    std::memcpy(state.head, headText.data(), headText.size());
    state.headLength = headText.size();
    // Stored only after the slot is fully written, so the handler never reads half a slot.
    activeCrashState.store(next);

    // sigaltstack sets the stack of the calling thread.
    if (!handlersInstalled) {
        // A thread that has an alternate stack already (a sanitizer's) keeps it: it is
        // someone else's to free.
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
            stack_t stack{};
            stack.ss_sp = alternateStack;
            stack.ss_size = sizeof alternateStack;
            if (::sigaltstack(&stack, nullptr) != 0) {
                return std::unexpected(std::string("cannot set the signal stack: ") + std::strerror(errno));
            }
        }
        for (int signal : fatalSignals) {
            struct sigaction action {};
            action.sa_sigaction = onFatalSignal;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            ::sigemptyset(&action.sa_mask);
            if (::sigaction(signal, &action, nullptr) != 0) {
                return std::unexpected(std::string("cannot handle ") + signalName(signal) + ": " +
                                       std::strerror(errno));
            }
        }
        handlersInstalled = true;
    }
    return {};
}

// Only event-*.json and crash-*.json count, which leaves out the temporaries. Files are sorted by
// modification time and then by path, and a file whose time cannot be read keeps the default time.
std::vector<fs::path> EventReporter::spooledEventFiles() const {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(spoolDirectory_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!(name.starts_with("event-") || name.starts_with("crash-")) || !name.ends_with(".json")) continue;
        std::error_code timeError;
        found.emplace_back(fs::last_write_time(it->path(), timeError), it->path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> files;
    for (auto& [time, path] : found) files.push_back(std::move(path));
    return files;
}

// With no endpoint, done gets 0 and nothing is sent. done may be empty.
void EventReporter::sendSpooledEvents(std::function<void(std::expected<std::size_t, std::string>)> done) const {
    if (options_.endpoint.empty()) {
        if (done) done(std::size_t{0});
        return;
    }
    auto endpoint = ReportingEndpoint::parse(options_.endpoint);
    if (!endpoint) {
        if (done) done(std::unexpected(endpoint.error()));
        return;
    }
    uploadEvents(*endpoint, spooledEventFiles(), std::move(done));
}

} // namespace Sonavel_Transfer
