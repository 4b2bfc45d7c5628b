#pragma once
// The crash and error reporting client: events (level, message, extra values, tags,
// fingerprint) are kept as JSON in a spool folder ($XDG_STATE_HOME/sonavel-transfer/reports/ in
// the application), and sent to the reporting endpoint only when the build sets one (none by
// default: they then stay in the spool). A fatal signal (a crash) is written to the spool as an
// event too, from the signal handler, with async-signal-safe calls only.
//
// Spool layout: "options.json", the start options as one JSON line; one file per event,
// "event-<id>.json" for captured events and "crash-<id>.json" for a fatal signal, each holding
// one JSON line. Files are written under a temporary name and renamed, so the spool never holds
// half an event; the folder is 0700 and the files 0600.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/NSError.hpp"

namespace Sonavel_Transfer {

enum class EventLevel { debug, info, warning, error, fatal };
// "debug", "info", "warning", "error", "fatal".
std::string_view name(EventLevel level) noexcept;

struct Event {
    EventLevel level = EventLevel::error;
    std::string message;
    std::optional<Foundation::UserInfo> extra;
    std::map<std::string, std::string> tags;
    // How the service groups the event; unset: the service's own grouping.
    std::optional<std::vector<std::string>> fingerprint;

    bool operator==(const Event&) const = default;
};

// The client's start options. Defaults are the client's own; the application changes the four
// it names (applicationOptions).
struct EventReporterOptions {
    // "https://<32 lowercase hex digits>@<host>[:port]/<project number>"; empty: events are
    // never sent.
    std::string endpoint;
    bool enableAppHangTracking = true;
    // Hosts whose failed HTTP requests would be reported; the client's default matches all.
    std::vector<std::string> failedRequestTargets{".*"};
    bool enableNetworkBreadcrumbs = true;

    bool operator==(const EventReporterOptions&) const = default;
};

// The parts of an endpoint.
struct ReportingEndpoint {
    std::string scheme;    // "https" ("http" only for a loopback host, for tests)
    std::string publicKey; // 32 lowercase hexadecimal digits
    std::string host;
    std::uint16_t port = 0; // 0: the scheme's default
    std::string projectId;  // decimal digits

    static std::expected<ReportingEndpoint, std::string> parse(std::string_view endpoint);
    // The path events are posted to on the host: "/api/<project>/store/".
    std::string storeTarget() const;
    // The authentication header's value, naming the key and this client.
    std::string authorization() const;
};

class EventReporter {
public:
    static constexpr std::string_view optionsFileName = "options.json";

    // The application's start options: the endpoint this build was given (empty unless set),
    // application-hang tracking off, failed requests only of our own three web hosts, network
    // breadcrumbs off; set in that order.
    static void applicationOptions(EventReporterOptions& options);

    // Starts the process-wide client over the spool folder (made 0700 when missing, and made
    // private when it exists): `configure` sets the options, which are then written to the
    // spool. Replaces a client started before. An error when the spool cannot be used; the
    // client before stays.
    static std::expected<std::shared_ptr<EventReporter>, std::string>
    start(const std::filesystem::path& spoolDirectory, const std::function<void(EventReporterOptions&)>& configure);

    // The started client, or null.
    static std::shared_ptr<EventReporter> shared();
    // Ends the started client: later events are dropped. A crash handler stays installed.
    static void stop();

    // Captures through the started client; does nothing (and gives an empty id) without one.
    static std::string captureEvent(const Event& event);

    // Writes the event to the spool at once and gives its id (32 lowercase hexadecimal digits);
    // an empty id when it could not be written. Any thread.
    std::string capture(const Event& event) const;

    // From now on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) is
    // written to this client's spool as a fatal event, then the process dies of it as it would
    // have. Process-wide: the last client to install it receives the events. The handler runs on
    // an alternate stack on the calling thread (so a stack overflow there is caught too); other
    // threads use their own stack.
    std::expected<void, std::string> installCrashHandler() const;

    // Sends every spooled event to the endpoint and removes each one the service took, on the
    // worker pool; `done` receives the number sent, or what went wrong. Without an endpoint
    // nothing is sent and nothing is removed (`done` gets 0).
    void sendSpooledEvents(std::function<void(std::expected<std::size_t, std::string>)> done = {}) const;

    const EventReporterOptions& options() const { return options_; }
    const std::filesystem::path& spoolDirectory() const { return spoolDirectory_; }

    // The spooled events' files, oldest first.
    std::vector<std::filesystem::path> spooledEventFiles() const;

    // The JSON line of an event as it is spooled and sent (without its line feed).
    static std::string eventJSON(const Event& event, std::string_view eventId, double timestamp);

    EventReporter(std::filesystem::path spoolDirectory, EventReporterOptions options);

private:
    std::filesystem::path spoolDirectory_;
    EventReporterOptions options_;
};

} // namespace Sonavel_Transfer
