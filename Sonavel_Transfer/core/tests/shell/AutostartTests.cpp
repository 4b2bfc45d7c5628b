// Open at login is an XDG autostart entry that starts the program with "-NoWindow"; desktops turn
// an entry off by hiding it, which counts as off here too.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Sonavel_Transfer/shell/Autostart.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;

namespace {

// Reads the whole file; a file that cannot be opened yields an empty string, which the launcher
// check asserts against.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// command -v exits 0 only when desktop-file-validate is found on PATH; all output is discarded.
bool haveValidator() { return TestSupport::run("command -v desktop-file-validate >/dev/null 2>&1").status == 0; }

} // namespace

// The autostart subfolder does not exist yet, so enabling has to create it before writing the
// entry.
TEST(Autostart, EnablingWritesAnEntryThatStartsWithoutAWindow) {
    TestSupport::TempDir folder("sonavel-autostart");
    Autostart autostart(folder.path() / "autostart", "/opt/sonavel/bin/sonavel-transfer");
    EXPECT_FALSE(autostart.isEnabled());
    ASSERT_TRUE(autostart.setEnabled(true));
    EXPECT_TRUE(autostart.isEnabled());
    const auto text = read(autostart.entryPath());
    EXPECT_NE(text.find("Exec=/opt/sonavel/bin/sonavel-transfer -NoWindow\n"), std::string::npos) << text;
    EXPECT_EQ(autostart.entryPath().filename(), "sonavel-transfer.desktop");
    // Turning off deletes the entry instead of writing Hidden=true into it.
    ASSERT_TRUE(autostart.setEnabled(false));
    EXPECT_FALSE(autostart.isEnabled());
    EXPECT_FALSE(std::filesystem::exists(autostart.entryPath()));
    // Turning off what is off is no error.
    EXPECT_TRUE(autostart.setEnabled(false));
}

// Each case overwrites the one entry; only keys under [Desktop Entry] count, so Hidden=true in
// another group, as in the last case, leaves it on.
TEST(Autostart, AnEntryTheDesktopTurnedOffIsOff) {
    TestSupport::TempDir folder("sonavel-autostart");
    Autostart autostart(folder.path(), "/usr/bin/sonavel-transfer");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"[Desktop Entry]\nType=Application\nExec=x\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Other Group]\nHidden=true\n[Desktop Entry]\nType=Application\n", true},
    };
    for (const auto& [text, enabled] : cases) {
        folder.write("sonavel-transfer.desktop", text);
        EXPECT_EQ(autostart.isEnabled(), enabled) << text;
    }
}

// A space makes the whole path quoted; a dollar sign inside quotes gets a backslash that is itself
// escaped, so the literal yields two backslashes before $; a percent sign is doubled to %% and
// needs no quotes.
TEST(Autostart, ExecQuotesPathsWithReservedCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/sonavel-transfer", "/usr/bin/sonavel-transfer -NoWindow"},
        {"/home/a b/sonavel-transfer", "\"/home/a b/sonavel-transfer\" -NoWindow"},
        {"/home/$x/app", "\"/home/\\\\$x/app\" -NoWindow"},
        {"/home/100%/app", "/home/100%%/app -NoWindow"},
    };
    for (const auto& [path, exec] : cases) EXPECT_EQ(desktopExecLine(path, noWindowArgument), exec) << path;
}

// The validator must exit 0 and print nothing, so warnings fail the test as well as errors.
TEST(Autostart, TheValidatorAcceptsTheAutostartAndApplicationEntries) {
    if (!haveValidator()) GTEST_SKIP() << "desktop-file-validate is not installed (package desktop-file-utils)";
    TestSupport::TempDir folder("sonavel-autostart");
    // The second path contains a space, so its Exec line takes the quoted form.
    for (const auto* executable : {"/usr/bin/sonavel-transfer", "/home/a user/build/sonavel-transfer"}) {
        Autostart autostart(folder.path(), executable);
        ASSERT_TRUE(autostart.setEnabled(true));
        auto checked =
            TestSupport::run("desktop-file-validate " + TestSupport::quoted(autostart.entryPath().string()) + " 2>&1");
        EXPECT_EQ(checked.status, 0) << checked.output;
        EXPECT_EQ(checked.output, "") << checked.output;
    }
    // The launcher's entry, as the run script installs it.
    std::string launcher = read(std::filesystem::path(SONAVEL_SOURCE_DIR) /
                                "Sonavel_Transfer/app/shell/view/resources/sonavel-transfer.desktop.in");
    ASSERT_FALSE(launcher.empty());
    // The placeholder @EXEC@ is 6 characters long, and the empty argument leaves out -NoWindow; if
    // the template lacked it, find would give npos and replace would throw std::out_of_range.
    launcher.replace(launcher.find("@EXEC@"), 6, desktopExecLine("/home/a user/sonavel-transfer", ""));
    auto file = folder.write("sonavel-transfer.desktop", launcher);
    auto checked = TestSupport::run("desktop-file-validate " + TestSupport::quoted(file.string()) + " 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_EQ(checked.output, "") << checked.output;
}
