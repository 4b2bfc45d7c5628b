// The tray menu is a pure function of the application's state: the devices of the open windows,
// open at login, whether the desktop player is installed, and Alt held as it is built.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/model/StatusMenu.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;

namespace {

// The menu as rows: "-" for a separator, "[x] " before a ticked item, "(alt) " before the
// alternate one.
std::vector<std::string> rows(const StatusMenuState& state) {
    // Walks statusMenuItems and turns each row into one string, so a case compares the whole menu
    // at once; a ticked alternate row would read "[x] (alt) title", with the tick prefix first.
    std::vector<std::string> out;
    for (const auto& item : statusMenuItems(state)) {
        if (item.isSeparator()) {
            out.push_back("-");
            continue;
        }
        std::string row = item.checked ? "[x] " : "";
        if (item.alternate) row += "(alt) ";
        out.push_back(row + item.title);
    }
    return out;
}

// One table row: the name is streamed after EXPECT_EQ so a failure says which case broke; the
// state is brace-built by position, and fields left out keep their defaults.
struct MenuCase {
    const char* name;
    StatusMenuState state;
    std::vector<std::string> expected;
};

} // namespace

// A default state has no device section and shows the desktop player row. Devices sit between two
// separators after New Transfer, in the order given. The player installed removes its row and the
// separator before it. Alt held puts the export row in place of Report an Issue rather than adding
// it, and a fifth field set to false keeps Report an Issue even with Alt held.
TEST(StatusMenu, RowsFollowTheState) {
    const std::vector<MenuCase> cases = {
        {"no device, player absent",
         {},
         {"New Transfer...", "-", "Check for Updates...", "Open at Login", "-", "Try Sonavel for Mac", "-",
          "About Sonavel Transfer", "Report an Issue", "-", "Quit Sonavel Transfer"}},
        {"two devices",
         {{"iPhone", "iPad"}, false, false, false},
         {"New Transfer...", "-", "iPhone", "iPad", "-", "Check for Updates...", "Open at Login", "-",
          "Try Sonavel for Mac", "-", "About Sonavel Transfer", "Report an Issue", "-", "Quit Sonavel Transfer"}},
        {"player installed, open at login",
         {{}, true, true, false},
         {"New Transfer...", "-", "Check for Updates...", "[x] Open at Login", "-", "About Sonavel Transfer",
          "Report an Issue", "-", "Quit Sonavel Transfer"}},
        {"Alt held",
         {{"iPhone"}, false, true, true},
         {"New Transfer...", "-", "iPhone", "-", "Check for Updates...", "Open at Login", "-", "About Sonavel Transfer",
          "(alt) Export Support Information\u2026", "-", "Quit Sonavel Transfer"}},
        {"Alt held where the export cannot run",
         {{}, false, true, true, false},
         {"New Transfer...", "-", "Check for Updates...", "Open at Login", "-", "About Sonavel Transfer",
          "Report an Issue", "-", "Quit Sonavel Transfer"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rows(c.state), c.expected) << c.name;
}

TEST(StatusMenu, ItemsCarryTheirActionsAndDevicePositions) {
    // Two devices, the player absent and Alt held give fourteen items, including the player row
    // and the export row; every separator carries the none action.
    const auto items = statusMenuItems({{"iPhone", "iPad"}, true, false, true});
    std::vector<StatusMenuAction> actions;
    for (const auto& item : items) actions.push_back(item.action);
    using A = StatusMenuAction;
    EXPECT_EQ(actions,
              (std::vector<A>{A::startTransfer, A::none, A::selectOpenTransferDevice, A::selectOpenTransferDevice,
                              A::none, A::checkForUpdates, A::toggleLaunchAtLogin, A::none, A::downloadMacApp, A::none,
                              A::showAboutWindow, A::exportDebugLogs, A::none, A::terminateApp}));
    // Each device row records its index in the state's device list; the shell uses that index to
    // pick the device a click is for.
    EXPECT_EQ(items[2].device, 0u);
    EXPECT_EQ(items[3].device, 1u);
    // The export title ends in the one-character ellipsis, the others in three full stops.
    EXPECT_EQ(items[11].title, "Export Support Information\xE2\x80\xA6");
}

TEST(StatusMenu, CheckForUpdatesSaysOnHoverWhenThereIsNoUpdateSource) {
    // Apart from this flag the state is default; only the Check for Updates row gets a tooltip,
    // and only when there is no update source.
    for (const bool hasSource : {false, true}) {
        StatusMenuState state;
        state.hasUpdateSource = hasSource;
        std::vector<std::string> tips;
        for (const auto& item : statusMenuItems(state)) {
            if (!item.toolTip.empty()) tips.push_back(item.title + ": " + item.toolTip);
        }
        const auto expected = hasSource
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{"Check for Updates...: This copy has no update source"};
        EXPECT_EQ(tips, expected) << hasSource;
    }
}

TEST(StatusMenu, AMenuTextDoublesEveryAmpersandSoANameShowsAsItIs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Tom & Jerry", "Tom && Jerry"},
        {"R&B", "R&&B"},
        {"&", "&&"},
        {"&&", "&&&&"},
        {"Kitchen", "Kitchen"},
        {"", ""},
        {"Ana\u2019s iPhone &", "Ana\u2019s iPhone &&"},
    };
    // Each ampersand is doubled on its own, because Qt menus read a single one as a mnemonic
    // marker. So "&&" becomes "&&&&" rather than passing as already escaped, an empty title stays
    // empty, and other characters pass through unchanged.
    for (const auto& [title, text] : cases) EXPECT_EQ(menuItemText(title), text) << title;
    // The tray rows keep the names as they are; the text is made as a row becomes a menu item.
    const auto items = statusMenuItems({{"Tom & Jerry"}});
    // Index 2 is the first device row, after New Transfer and its separator, and its title still
    // holds the single ampersand.
    EXPECT_EQ(items[2].title, "Tom & Jerry");
}

TEST(StatusMenu, DesktopPlayerIsFoundByItsDesktopEntry) {
    TestSupport::TempDir home("sonavel-player");
    // Both XDG data variables point into the temporary folder, so desktop entries installed on the
    // host cannot make the first check true.
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1), 0);
    ASSERT_EQ(::setenv("XDG_DATA_DIRS", (home.path() / "system").c_str(), 1), 0);
    EXPECT_FALSE(desktopPlayerInstalled());
    std::filesystem::create_directories(home.path() / "system" / "applications");
    // An entry in the applications folder of a directory listed in XDG_DATA_DIRS is enough, even
    // one holding only a group header.
    home.write("system/applications/co.quillstream.sonavel-macos.desktop", "[Desktop Entry]\n");
    EXPECT_TRUE(desktopPlayerInstalled());
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
}
