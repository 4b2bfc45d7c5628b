// The application's folders follow the XDG variables, fall back below the home folder, and read
// the Desktop from user-dirs.dirs.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ScopedEnvironment.hpp"
#include "Sonavel_Transfer/base/Paths.hpp"
#include "TestSupport/TempDir.hpp"

namespace fs = std::filesystem;
using namespace Sonavel_Transfer;

namespace {

// Values that start with "/" are placed under the temp folder; others are passed as given, and
// nullopt leaves the variable unset.
struct Layout {
    const char* name;
    std::optional<std::string> data, config, state; // relative to the temp folder; "" = unset
    const char* expectSupport;
    const char* expectSettings;
    const char* expectState;
};

TEST(Paths, FollowTheXDGVariablesAndTheirDefaults) {
    TestSupport::TempDir tmp("sonavel-paths");
    const std::string root = tmp.path().string();
    // The support folder is XDG_DATA_HOME itself, with no application subfolder, while settings
    // and state get "sonavel-transfer". When unset, they fall back to .local/share, .config and
    // .local/state below HOME.
    const Layout table[] = {
        {"all set", "/d", "/c", "/s", "/d", "/c/sonavel-transfer", "/s/sonavel-transfer"},
        {"none set", std::nullopt, std::nullopt, std::nullopt, "/home/.local/share", "/home/.config/sonavel-transfer",
         "/home/.local/state/sonavel-transfer"},
        // A relative value does not count: the default applies.
        {"relative values", "rel/d", "rel/c", "rel/s", "/home/.local/share", "/home/.config/sonavel-transfer",
         "/home/.local/state/sonavel-transfer"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // A new environment guard for each row, so no variable set by one row leaks into the next.
        CoreTest::ScopedEnvironment env;
        env.set("HOME", root + "/home");
        auto value = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
            if (!v) return std::nullopt;
            return v->starts_with("/") ? root + *v : *v;
        };
        env.set("XDG_DATA_HOME", value(row.data));
        env.set("XDG_CONFIG_HOME", value(row.config));
        env.set("XDG_STATE_HOME", value(row.state));
        EXPECT_EQ(applicationSupportDirectory(), fs::path(root + row.expectSupport));
        // libraryDirectory equals the support folder, and the log and reports folders sit below
        // the state folder.
        EXPECT_EQ(libraryDirectory(), fs::path(root + row.expectSupport));
        EXPECT_EQ(settingsDirectory(), fs::path(root + row.expectSettings));
        EXPECT_EQ(stateDirectory(), fs::path(root + row.expectState));
        EXPECT_EQ(logDirectory(), fs::path(root + row.expectState) / "log");
        EXPECT_EQ(reportsDirectory(), fs::path(root + row.expectState) / "reports");
        // No user-dirs.dirs exists under any of these config folders, so the Desktop defaults to
        // HOME/Desktop.
        EXPECT_EQ(desktopDirectory(), fs::path(root + "/home/Desktop"));
    }
}

TEST(Paths, DesktopComesFromUserDirs) {
    TestSupport::TempDir tmp("sonavel-paths");
    const std::string root = tmp.path().string();
    struct Row {
        const char* name;
        const char* file;
        std::string expect;
    };
    // A value must be double-quoted, closed, and either absolute or start with exactly "$HOME/".
    // An escaped quote is unescaped, "$HOME/" alone is HOME, and the last matching line wins;
    // anything else falls back to HOME/Desktop.
    const Row table[] = {
        {"home-relative", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
         root + "/home/Schreibtisch"},
        {"absolute", "XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
        {"escaped quote", "XDG_DESKTOP_DIR=\"$HOME/a \\\"b\\\"\"\n", root + "/home/a \"b\""},
        {"home itself", "XDG_DESKTOP_DIR=\"$HOME/\"\n", root + "/home"},
        {"the last line counts", "XDG_DESKTOP_DIR=\"$HOME/one\"\nXDG_DESKTOP_DIR=\"$HOME/two\"\n", root + "/home/two"},
        {"relative value is ignored", "XDG_DESKTOP_DIR=\"Desk\"\n", root + "/home/Desktop"},
        {"unquoted value is ignored", "XDG_DESKTOP_DIR=$HOME/Desk\n", root + "/home/Desktop"},
        {"unterminated value is ignored", "XDG_DESKTOP_DIR=\"$HOME/Desk\n", root + "/home/Desktop"},
        {"$HOMEX is not $HOME", "XDG_DESKTOP_DIR=\"$HOMEX/Desk\"\n", root + "/home/Desktop"},
        {"no desktop line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", root + "/home/Desktop"},
    };
    // One environment for all rows; only the user-dirs.dirs file below XDG_CONFIG_HOME changes
    // from row to row.
    CoreTest::ScopedEnvironment env;
    env.set("HOME", root + "/home");
    env.set("XDG_CONFIG_HOME", root + "/config");
    fs::create_directories(root + "/config");
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        tmp.write("config/user-dirs.dirs", row.file);
        EXPECT_EQ(desktopDirectory(), fs::path(row.expect));
    }
}

} // namespace
