#pragma once
// The software updater. The application turns automatic checks off and starts one background
// check at launch, and the menu's "Check for Updates..." starts a check the user asked for. On
// Linux the application comes from a package or a build of its source, so no update source is
// set by default: a check then finds nothing to do, and a check the user asked for says so
// plainly.
//
// A view model: its switches and counts are state (sendChange() after each change), the checks
// are commands. The program owns the one updater; the delegate drives it.

#include <string>
#include <string_view>

#include "common/model/ChangePublisher.hpp"

namespace Sonavel_Transfer {

struct UpdateCheckResult {
    std::string title;
    std::string message;
    bool operator==(const UpdateCheckResult&) const = default;
};

class Updater : public ChangePublisher {
public:
    // `updateSource`: where updates would come from; empty: none (the default).
    explicit Updater(std::string updateSource = {});

    // ---- State ----
    bool automaticallyChecksForUpdates() const { return automaticallyChecks_; }
    const std::string& updateSource() const { return updateSource_; }
    bool hasUpdateSource() const { return !updateSource_.empty(); }
    int backgroundChecks() const { return backgroundChecks_; }
    int userChecks() const { return userChecks_; }

    // ---- Commands ----
    void setAutomaticallyChecksForUpdates(bool on);
    // A check with no window of its own: logs what it found.
    void checkForUpdatesInBackground();
    // A check the user asked for: what to tell them.
    UpdateCheckResult checkForUpdates();

    static constexpr std::string_view noSourceTitle = "No Update Source";
    static constexpr std::string_view noSourceMessage =
        "This copy of Sonavel Transfer has no update source, so it cannot look for updates itself. "
        "Install updates the way you installed it: with your package manager, or by building a "
        "newer version of its source.";

private:
    std::string updateSource_;
    bool automaticallyChecks_ = true;
    int backgroundChecks_ = 0;
    int userChecks_ = 0;
};

// What a check the user asked for tells them, for an updater with `updateSource` (empty: none).
UpdateCheckResult updateCheckResult(std::string_view updateSource);

} // namespace Sonavel_Transfer
