#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "DeviceDiscovery/Defaults.hpp"

using namespace DeviceDiscovery;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/dd-defaults-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FileDefaults, KeepsOtherKeysAndWritesAPrivateFile) {
    TempDir dir;
    const auto path = dir.path + "/sub/defaults.json";
    FileDefaults d(path);
    EXPECT_EQ(d.string("a"), std::nullopt);
    ASSERT_TRUE(d.set("a", "1"));
    ASSERT_TRUE(d.set("co.quillstream.device-discovery", "X"));
    ASSERT_TRUE(d.set("a", "2"));
    EXPECT_EQ(slurp(path), R"({"a":"2","co.quillstream.device-discovery":"X"})");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.path + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(FileDefaults(path).string("a"), "2");
}

TEST(FileDefaults, AnUnreadableFileIsNeverOverwritten) {
    TempDir dir;
    const auto path = dir.path + "/defaults.json";
    for (const std::string content : {"{not json", R"({"a":1})", "[]"}) {
        std::ofstream(path) << content;
        FileDefaults d(path);
        EXPECT_EQ(d.string("a"), std::nullopt);
        EXPECT_FALSE(d.set("b", "x"));
        EXPECT_EQ(slurp(path), content);
    }
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path)->path(), path);  // no temporary left behind
}

} // namespace
