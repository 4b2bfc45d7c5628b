// The snapshot tool renders every scene it lists into a PNG file, and refuses what it does not
// know with a clear message.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/Process.hpp"
#include "TestSupport/TempDir.hpp"

namespace {

std::string tool() {
    // Leak detection is off for the tool's own process; the binary's path comes from a build-time
    // definition.
    return std::string("QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 ") + SONAVEL_UI_SNAPSHOTS_BINARY;
}

// Scene names are taken from the tool's own --list output, so the test follows whatever scenes
// exist.
std::vector<std::string> sceneNames() {
    auto listed = TestSupport::run(tool() + " --list");
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> names;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        // The name is the text before the first space (the whole line when it has none); empty
        // lines and lines starting with a space are skipped.
        if (auto end = line.find(' '); end != 0 && !line.empty()) names.push_back(line.substr(0, end));
    }
    return names;
}

} // namespace

TEST(SnapshotTool, WritesOnePNGPerListedScene) {
    TestSupport::TempDir out("sonavel-snapshots");
    // stderr is merged into the output so a failure message shows the tool's complaints.
    auto result = TestSupport::run(tool() + " --out " + TestSupport::quoted(out.path().string()) + " 2>&1");
    ASSERT_EQ(result.status, 0) << result.output;
    for (const auto& name : sceneNames()) {
        auto file = out.path() / (name + ".png");
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "no picture for scene " << name;
        char magic[8] = {};
        in.read(magic, 8);
        // A PNG file's signature spells "PNG" in bytes 1 to 3, after one leading byte.
        EXPECT_EQ(std::string(magic + 1, 3), "PNG") << name;
        // More than 100 bytes, to reject a file that has a signature but hardly any picture.
        EXPECT_GT(std::filesystem::file_size(file), 100u) << name;
    }
}

TEST(SnapshotTool, AnUnknownSceneOrOptionIsRefused) {
    // Both cases must exit with 2, the usage-error status, and name the offending word.
    auto scene = TestSupport::run(tool() + " no-such-scene 2>&1");
    EXPECT_EQ(scene.status, 2);
    EXPECT_NE(scene.output.find("no scene named no-such-scene"), std::string::npos) << scene.output;
    auto option = TestSupport::run(tool() + " --colour 2>&1");
    EXPECT_EQ(option.status, 2);
    EXPECT_NE(option.output.find("unknown option --colour"), std::string::npos) << option.output;
}
