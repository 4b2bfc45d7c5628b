/*
 * Checks FileDefaults against real folders made under /tmp: keys kept across writes, file and
 * folder modes, files it cannot read left as they are, the password database used when neither
 * home variable is set, folders others control refused, and a folder others may only read accepted
 * and then closed.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "DeviceDiscovery/Defaults.hpp"

using namespace DeviceDiscovery;

namespace {

// A fresh folder from mkdtemp, created with mode 0700 and removed with all its contents when the
// test ends.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/dd-defaults-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::string slurp(const std::string& p) {
    // Reads the file's bytes as they are; a missing file gives an empty string.
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FileDefaults, KeepsOtherKeysAndWritesAPrivateFile) {
    TempDir dir;
    // The sub folder does not exist yet, so the first set must create it.
    const auto path = dir.path + "/sub/defaults.json";
    FileDefaults d(path);
    // A missing file reads as unset, not as an error.
    EXPECT_EQ(d.string("a"), std::nullopt);
    ASSERT_TRUE(d.set("a", "1"));
    ASSERT_TRUE(d.set("co.quillstream.device-discovery", "X"));
    ASSERT_TRUE(d.set("a", "2"));
    // Keys come out in sorted order, and rewriting a keeps one entry holding the last value.
    EXPECT_EQ(slurp(path), R"({"a":"2","co.quillstream.device-discovery":"X"})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.path + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A new instance reads the values back from disk.
    EXPECT_EQ(FileDefaults(path).string("a"), "2");
}

TEST(FileDefaults, AnUnreadableFileIsNeverOverwritten) {
    TempDir dir;
    const auto path = dir.path + "/defaults.json";
    // Invalid JSON, a number where a string is needed, and an array instead of an object.
    for (const std::string content : {"{not json", R"({"a":1})", "[]"}) {
        std::ofstream(path) << content;
        FileDefaults d(path);
        EXPECT_EQ(d.string("a"), std::nullopt);
        EXPECT_FALSE(d.set("b", "x"));
        // The refused write leaves the content unchanged, byte for byte.
        EXPECT_EQ(slurp(path), content);
    }
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path)->path(), path); // no temporary left behind
}

// Restores an environment variable when the test ends.
struct SavedVariable {
    std::string name;
    std::optional<std::string> value;
    // Records the value at construction; the destructor puts it back, or unsets the variable if it
    // was unset.
    explicit SavedVariable(std::string n) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) value = v;
    }
    ~SavedVariable() {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST(FileDefaults, WithoutConfigOrHomeVariablesTheHomeFolderComesFromThePasswordDatabase) {
    SavedVariable config("XDG_CONFIG_HOME"), home("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    const auto path = FileDefaults::defaultPath();
    // The home comes from the password database, not from a shared folder.
    EXPECT_FALSE(path.starts_with("/tmp")) << path;
    // The expected path depends on this machine's entry; with no absolute home, the path is empty.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
        EXPECT_EQ(path, std::string(pw->pw_dir) + "/.config/sonavel-transfer/defaults.json");
    } else {
        EXPECT_EQ(path, "");
    }
    // Nowhere to keep values: nothing read, writing fails with the reason.
    FileDefaults nowhere("");
    EXPECT_EQ(nowhere.string("a"), std::nullopt);
    auto set = nowhere.set("a", "1");
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().find("no settings folder"), std::string::npos) << set.error();
}

TEST(FileDefaults, AFolderSomeoneElseControlsIsNeitherReadNorWritten) {
    struct Case {
        const char* name;
        std::function<bool(const std::string& dir, const std::string& base)> make; // false: cannot set up here
        const char* reason;
    };
    const Case cases[] = {
        {"writable by others",
         [](const std::string& dir, const std::string&) {
             // chmod after mkdir sets the exact mode, which the umask would otherwise narrow.
             return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0777) == 0;
         },
         "writable by other users"},
        {"writable by the group",
         [](const std::string& dir, const std::string&) {
             return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0770) == 0;
         },
         "writable by other users"},
        {"a link to a private folder",
         [](const std::string& dir, const std::string& base) {
             const auto target = base + "/target";
             // The folder path is a link, and it is refused even though its target is private.
             return ::mkdir(target.c_str(), 0700) == 0 && ::symlink(target.c_str(), dir.c_str()) == 0;
         },
         "is not a directory"},
        {"another user's",
         [](const std::string& dir, const std::string&) {
             // Only root can give a folder away.
             return ::geteuid() == 0 && ::mkdir(dir.c_str(), 0700) == 0 && ::chown(dir.c_str(), 65534, 65534) == 0;
         },
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const auto dir = base.path + "/settings";
        // Cases that cannot be set up here, such as giving a folder away without root, are
        // skipped.
        if (!c.make(dir, base.path)) continue;
        const auto path = dir + "/defaults.json";
        // A planted value that must be neither read nor overwritten.
        std::ofstream(path) << R"({"a":"planted"})";
        FileDefaults d(path);
        EXPECT_EQ(d.string("a"), std::nullopt);
        auto set = d.set("b", "x");
        ASSERT_FALSE(set);
        EXPECT_NE(set.error().find(c.reason), std::string::npos) << set.error();
        EXPECT_EQ(slurp(path), R"({"a":"planted"})");
    }
    // A private folder of this user is fine.
    TempDir base;
    // The TempDir folder is 0700 and belongs to this user, so it passes.
    FileDefaults fine(base.path + "/defaults.json");
    EXPECT_TRUE(fine.set("a", "1"));
}

// The settings hold no secret: a folder of ours that others may look into but not write to is
// read as it is, and closed to them when a value is written.
TEST(FileDefaults, AFolderOthersMayOnlyReadIsUsedAndClosed) {
    TempDir base;
    const auto dir = base.path + "/settings";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // chmod again, to get past the umask.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const auto path = dir + "/defaults.json";
    std::ofstream(path) << R"({"a":"kept"})";
    FileDefaults d(path);
    // A folder readable by others is still read.
    EXPECT_EQ(d.string("a"), "kept");
    ASSERT_TRUE(d.set("b", "x"));
    EXPECT_EQ(slurp(path), R"({"a":"kept","b":"x"})");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The write closed the folder to everyone but the owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

} // namespace
