/*
 * Exercises the file sink end to end in temporary folders: folder and file modes, the XDG default
 * folder, refusal of a bad folder or a zero size, size-based rotation, the reader's filtering by
 * pid, start time and subsystem prefix, and concurrent writers with a reader running. The FileSink
 * fixture disables the file after each test so no sink carries over into the next one. Several
 * checks run python3 to confirm that every line is strict UTF-8 JSON with the keys in order.
 */
#include "SystemLog/SystemLog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using SystemLog::Level;

constexpr SystemLog::Logger fileLog{"co.quillstream.Test", "File"};

// A fresh folder from mkdtemp, removed with everything in it at scope end; errors during removal
// are ignored.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "system-log-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Each test starts and ends with no file sink.
class FileSink : public testing::Test {
protected:
    void TearDown() override { SystemLog::disableFile(); }

    // Splits on newlines; a final newline adds no empty last entry.
    static std::vector<std::string> linesOf(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Keeps the permission bits, including the set-id and sticky bits, and drops the file type.
    static unsigned modeOf(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // Gathers every entry readEntries gives; an empty dir reads the live sink's folder or the
    // default one.
    static std::vector<SystemLog::Entry> read(std::string_view prefix, const fs::path& dir = {}) {
        std::vector<SystemLog::Entry> out;
        auto ok = SystemLog::readEntries(
            prefix,
            [&](const SystemLog::Entry& e) {
                out.push_back(e);
                return true;
            },
            dir);
        EXPECT_TRUE(ok) << (ok ? "" : ok.error());
        return out;
    }
    // Python's own parser, strict about UTF-8, reads every line back as one object.
    static void expectPythonReadsEveryLine(const fs::path& file, std::size_t count) {
        // The file name goes inside single quotes. Exit status 3 means the line count differs; a
        // failed assertion or a decode error gives another nonzero status.
        const std::string command =
            "python3 -c 'import json,sys\n"
            "lines = open(sys.argv[1], encoding=\"utf-8\", errors=\"strict\").read().split(\"\\n\")\n"
            "assert lines[-1] == \"\"\n"
            "objs = [json.loads(l) for l in lines[:-1]]\n"
            "assert all(list(o) == [\"time\",\"pid\",\"subsystem\",\"category\",\"level\",\"message\"] for o in objs)\n"
            "sys.exit(0 if len(objs) == int(sys.argv[2]) else 3)' '" +
            file.string() + "' " + std::to_string(count);
        EXPECT_EQ(std::system(command.c_str()), 0) << file;
    }
};

TEST_F(FileSink, WritesJSONLinesIntoAPrivateFolderAndFile) {
    TempDir tmp;
    const fs::path dir = tmp.path / "state" / "sonavel-transfer" / "log";
    ASSERT_TRUE(SystemLog::enableFile({.directory = dir}));
    // Floored to milliseconds because stored times have millisecond precision, so an entry in the
    // same millisecond is not earlier than before.
    const auto before = floor<milliseconds>(system_clock::now());
    fileLog.notice("hello \"file\"\nsecond line");
    fileLog.debug("debug stays out by default");
    fileLog.error(std::string("bad \xC3\x28 utf-8 \xFF"));
    SystemLog::flush();
    const auto after = system_clock::now();

    // Every folder created on the way gets 0700, not only the last one.
    EXPECT_EQ(modeOf(tmp.path / "state"), 0700u);
    EXPECT_EQ(modeOf(tmp.path / "state" / "sonavel-transfer"), 0700u);
    EXPECT_EQ(modeOf(dir), 0700u);
    const fs::path file = dir / SystemLog::fileName;
    EXPECT_EQ(modeOf(file), 0600u);
    const auto lines = linesOf(file);
    // Two lines: the newline inside the first message is escaped, and the debug line is below the
    // default minimum.
    ASSERT_EQ(lines.size(), 2u);
    const auto first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first["pid"], ::getpid());
    EXPECT_EQ(first["subsystem"], "co.quillstream.Test");
    EXPECT_EQ(first["category"], "File");
    EXPECT_EQ(first["level"], "default");
    EXPECT_EQ(first["message"], "hello \"file\"\nsecond line");
    const auto time = SystemLog::parseLine(lines[0])->time;
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    // Each ill-formed byte run turns into one replacement character in the stored message.
    EXPECT_EQ(nlohmann::json::parse(lines[1])["message"], "bad \xEF\xBF\xBD( utf-8 \xEF\xBF\xBD");
    expectPythonReadsEveryLine(file, 2);
}

// The folder is narrowed by chmod after the walk, and the file by fchmod right after spdlog opens
// it.
TEST_F(FileSink, AnExistingFolderAndFileAreMadePrivate) {
    TempDir tmp;
    const fs::path dir = tmp.path / "log";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    std::ofstream(dir / SystemLog::fileName) << "";
    ::chmod((dir / SystemLog::fileName).c_str(), 0644);
    ASSERT_TRUE(SystemLog::enableFile({.directory = dir}));
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / SystemLog::fileName), 0600u);
}

// Saves HOME and XDG_STATE_HOME first and restores them at the end, so later tests see the
// original environment.
TEST_F(FileSink, TheDefaultFolderFollowsXDGStateHome) {
    TempDir tmp;
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const char* oldHome = std::getenv("HOME");
    const std::string savedState = oldState ? oldState : "", savedHome = oldHome ? oldHome : "";

    ::setenv("XDG_STATE_HOME", (tmp.path / "xdg").c_str(), 1);
    EXPECT_EQ(SystemLog::defaultDirectory(), tmp.path / "xdg" / "sonavel-transfer" / "log");
    ASSERT_TRUE(SystemLog::enableFile());
    fileLog.info("in the default folder");
    EXPECT_EQ(read("co.quillstream.Test").size(), 1u);
    EXPECT_EQ(linesOf(tmp.path / "xdg" / "sonavel-transfer" / "log" / SystemLog::fileName).size(), 1u);

    ::setenv("HOME", (tmp.path / "home").c_str(), 1);
    // An empty or relative XDG_STATE_HOME is ignored, and the folder falls back to HOME.
    for (const char* ignored : {"", "relative/state"}) {
        ::setenv("XDG_STATE_HOME", ignored, 1);
        EXPECT_EQ(SystemLog::defaultDirectory(), tmp.path / "home" / ".local" / "state" / "sonavel-transfer" / "log");
    }
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(SystemLog::defaultDirectory(), tmp.path / "home" / ".local" / "state" / "sonavel-transfer" / "log");

    if (oldState) ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    if (oldHome)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// The error names the path that blocks the folder; with no sink, isEnabled(info) is false and
// logging does nothing.
TEST_F(FileSink, AFolderThatCannotBeMadeIsAClearErrorAndLoggingGoesOn) {
    TempDir tmp;
    std::ofstream(tmp.path / "plain-file") << "x";
    const auto result = SystemLog::enableFile({.directory = tmp.path / "plain-file" / "log"});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("plain-file"), std::string::npos) << result.error();
    EXPECT_FALSE(SystemLog::isEnabled(Level::info));
    fileLog.error("goes nowhere, harmlessly");

    // A zero size limit is refused before any folder is touched.
    const auto zero = SystemLog::enableFile({.directory = tmp.path / "log", .maxFileSize = 0});
    EXPECT_FALSE(zero);
}

TEST_F(FileSink, RotatesBySizeAndTheReaderGoesOldestFirstAcrossFiles) {
    TempDir tmp;
    const fs::path dir = tmp.path / "log";
    // With 2048-byte files and three rotated ones, 200 lines cannot all fit, so the oldest are
    // dropped.
    ASSERT_TRUE(SystemLog::enableFile({.directory = dir, .maxFileSize = 2048, .maxRotatedFiles = 3}));
    constexpr int count = 200;
    constexpr SystemLog::Logger rotation{"co.quillstream.Test", "Rotation"};
    for (int i = 0; i < count; ++i) rotation.info("line " + std::to_string(i));
    SystemLog::flush();

    std::set<std::string> names;
    for (const auto& f : fs::directory_iterator(dir)) {
        names.insert(f.path().filename().string());
        EXPECT_LE(fs::file_size(f.path()), 2048u) << f.path();
        EXPECT_EQ(modeOf(f.path()), 0600u) << f.path();
        expectPythonReadsEveryLine(f.path(), linesOf(f.path()).size());
    }
    EXPECT_EQ(names, (std::set<std::string>{"log.jsonl", "log.1.jsonl", "log.2.jsonl", "log.3.jsonl"}));

    // What is left is the newest run of lines, in order, ending with the last one.
    const auto entries = read("co.quillstream.");
    ASSERT_GT(entries.size(), 20u);
    ASSERT_LT(entries.size(), static_cast<std::size_t>(count));
    const int first = count - static_cast<int>(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(entries[k].message, "line " + std::to_string(first + static_cast<int>(k)));
    }
    // The oldest rotated file holds the oldest of them.
    EXPECT_EQ(SystemLog::parseLine(linesOf(dir / "log.3.jsonl").front())->message, entries.front().message);
}

// Plants lines from another pid, an old line from this pid and junk in a rotated file before the
// sink starts; none of them may come back.
TEST_F(FileSink, TheReaderGivesThisProcesssEntriesUnderAPrefix) {
    TempDir tmp;
    const fs::path dir = tmp.path / "log";
    // Lines of another process and of an earlier process with our pid are left out, and so is
    // anything that is not an entry.
    fs::create_directories(dir);
    {
        std::ofstream old(dir / "log.1.jsonl");
        auto other = SystemLog::Entry{system_clock::now(), ::getpid() + 1, "co.quillstream.Test", "R",
                                      Level::info,         "other process"};
        auto earlier = SystemLog::Entry{
            system_clock::now() - hours(1), ::getpid(), "co.quillstream.Test", "R", Level::info, "earlier process"};
        old << SystemLog::formatLine(other) << "\n" << SystemLog::formatLine(earlier) << "\nnot json\n{\"half\":\n";
    }
    ASSERT_TRUE(SystemLog::enableFile({.directory = dir}));
    constexpr SystemLog::Logger ours{"co.quillstream.Test", "R"}, elsewhere{"org.elsewhere", "R"},
        other{"co.quillstream.Other", "R"}, nearMiss{"co.quillstreamless", "R"};
    ours.info("one");
    elsewhere.info("foreign");
    other.error("two");
    nearMiss.info("near miss");
    ours.info("three");

    std::vector<std::string> messages;
    for (const auto& e : read("co.quillstream.")) messages.push_back(e.message);
    // The prefix ends with a dot, so a subsystem that only shares its first letters does not
    // match.
    EXPECT_EQ(messages, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(read("co.quillstream.Other").size(), 1u);
    // An empty prefix yields all five lines of this process and none of the planted ones.
    EXPECT_EQ(read("").size(), 5u);

    int visited = 0;
    // visit returns false on the second entry, so the read stops there.
    ASSERT_TRUE(SystemLog::readEntries("co.quillstream.", [&](const SystemLog::Entry&) { return ++visited < 2; }));
    EXPECT_EQ(visited, 2);

    // The same files read after the sink is gone, by folder.
    SystemLog::disableFile();
    // After disableFile, reading by folder works without the sink and its lock.
    EXPECT_EQ(read("co.quillstream.", dir).size(), 3u);
    EXPECT_TRUE(read("co.quillstream.", tmp.path / "missing").empty());
}

// Six writers of 1000 lines each into a file big enough that it never rotates. Each thread's lines
// enter the one queue in order, so per category the messages must come back numbered 0 to 999.
TEST_F(FileSink, ConcurrentLoggingWritesEveryLineWhole) {
    TempDir tmp;
    const fs::path dir = tmp.path / "log";
    ASSERT_TRUE(SystemLog::enableFile({.directory = dir, .maxFileSize = 64 * 1024 * 1024}));
    constexpr int threads = 6, lines = 1000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < lines; ++i) {
                // One category a thread, named at run time: the free function takes any names.
                SystemLog::log(fileLog.subsystem(), "T" + std::to_string(t), Level::info,
                               std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x'));
            }
        });
    }
    // A reader running meanwhile sees whole lines only.
    std::thread reader([] {
        for (int k = 0; k < 5; ++k) {
            (void)SystemLog::readEntries("co.quillstream.",
                                         [](const SystemLog::Entry& e) { return !e.message.empty(); });
        }
    });
    for (auto& w : workers) w.join();
    reader.join();

    const auto entries = read("co.quillstream.Test");
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(threads * lines));
    std::vector<int> next(threads, 0);
    for (const auto& e : entries) {
        const int t = std::stoi(e.category.substr(1));
        const int i = next[t]++;
        // i % 97 makes the padding length vary from 0 to 96 characters.
        EXPECT_EQ(e.message, std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x'));
    }
    expectPythonReadsEveryLine(dir / SystemLog::fileName, static_cast<std::size_t>(threads * lines));
}

} // namespace
