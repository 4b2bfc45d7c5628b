#pragma once
// The software updater. The application turns automatic checks off and starts one background
// check at launch, and the menu's "Check for Updates..." starts a check the user asked for. On
// Linux the application comes from a package or a build of its source, so no update source is
// set by default: a check then finds nothing to do, and a check the user asked for says so
// plainly.

#include <functional>
#include <string>
#include <string_view>

namespace Sonavel_Transfer {

struct UpdateCheckResult {
    std::string title;
    std::string message;
    bool operator==(const UpdateCheckResult&) const = default;
};

class Updater {
public:
    // `updateSource`: where updates would come from; empty: none (the default).
    explicit Updater(std::string updateSource = {});

    bool automaticallyChecksForUpdates() const { return automaticallyChecks_; }
    void setAutomaticallyChecksForUpdates(bool on) { automaticallyChecks_ = on; }

    const std::string& updateSource() const { return updateSource_; }

    // A check with no window of its own: logs what it found.
    void checkForUpdatesInBackground();
    // A check the user asked for: what to tell them.
    UpdateCheckResult checkForUpdates();

    int backgroundChecks() const { return backgroundChecks_; }

    static constexpr std::string_view noSourceTitle = "No Update Source";
    static constexpr std::string_view noSourceMessage =
        "This copy of Sonavel Transfer has no update source, so it cannot look for updates itself. "
        "Install updates the way you installed it: with your package manager, or by building a "
        "newer version of its source.";

private:
    std::string updateSource_;
    bool automaticallyChecks_ = true;
    int backgroundChecks_ = 0;
};

} // namespace Sonavel_Transfer
