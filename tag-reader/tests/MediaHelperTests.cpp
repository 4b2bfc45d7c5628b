// The media framework in its helper processes: answers equal to libavformat's in this process, a
// read stopped at its budget by killing the helper, a helper killed from outside, a missing or
// wrong helper program, and the helper's confinement. Each failure costs that one file's read
// and the next file is read as ever.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Bytes.hpp"
#include "Matroska.hpp"
#include "TempDir.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;
using TagReaderTests::Bytes;
using TagReaderTests::TempDir;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Matroska whose Chapters hold `count` chapter atoms with falling UIDs and rising start times:
// libavformat looks each chapter up among all those before it once the element is read, so the
// work grows with the square of the count and nothing stops it.
Bytes matroskaOfChapters(std::size_t count) {
    using namespace TagReaderTests::Matroska;
    Bytes atoms;
    atoms.b.reserve(count * 44);
    for (std::size_t i = 0; i < count; ++i)
        atoms.append(
            element(0xB6, unsignedElement(0x73C4, count - i).append(unsignedElement(0x91, 1'000'000 * (i + 1)))));
    const Bytes chapters = element(0x1043A770, element(0x45B9, atoms));
    return file(info().append(tracks()).append(chapters).append(element(0x1F43B675, clusterContents())));
}

// Whether our own reading leaves the file to libavformat, as every file of these tests must be.
bool leftToLibav(const fs::path& path) {
    auto file = OpenedFile::open(path.string());
    return file && !mediaFrameworkTagsWithoutLibav(*file);
}

// A file only libavformat reads (our own readers take no Matroska), made by ffmpeg.
fs::path matroskaFile(const TempDir& dir, const std::string& title) {
    const auto path = dir.path / (title + ".mka");
    const auto command = "ffmpeg -v error -y -f lavfi -i sine=duration=0.5 -c:a libopus -metadata title=" + title +
                         " -metadata comment=Said '" + path.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(leftToLibav(path)) << path;
    return path;
}

ReadResult readFile(const fs::path& path, Deadline deadline = Clock::now() + defaultReadBudget) {
    return TagReader::TagReader::readMetadata(Foundation::URL::fileURL(path.string()), deadline);
}

TagMap inProcess(const fs::path& path) {
    auto file = OpenedFile::open(path.string());
    EXPECT_TRUE(file);
    return file ? mediaFrameworkTagsThroughLibav(*file, std::chrono::seconds(60)) : TagMap{};
}

// This process's children of a name (its first 15 characters), by default its media helpers, and
// whether each is running (rather than waiting for a file).
std::vector<std::pair<pid_t, bool>> helpers(const std::string& command = "sonavel-media-h") {
    std::vector<std::pair<pid_t, bool>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(" + command) == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != getpid()) continue;
        found.emplace_back(std::stoi(name), state == 'R');
    }
    return found;
}

const TagReaderError notStarted =
    TagReaderError::decodingError("The helper program that reads audio files could not be started");

} // namespace

// What the helper answers is what libavformat answers in this process, artwork included, and the
// comment operation's too.
TEST(MediaHelper, AnswersAsLibavformatInProcess) {
    TempDir dir;
    const auto plainFile = matroskaFile(dir, "Tuned");
    // An MP3 without a frame count: libavformat estimates its length, which our reading leaves to it.
    const auto cover = dir.path / "cover.mp3";
    ASSERT_EQ(std::system(("cd '" + dir.path.string() +
                           "' && ffmpeg -v error -y -f lavfi -i sine=duration=0.3 -f lavfi -i color=red:s=64x64:d=1 "
                           "-map 0 -map 1 -frames:v 1 -c:a libmp3lame -c:v png -disposition:v attached_pic "
                           "-id3v2_version 3 -write_xing 0 -metadata title=Covered -metadata comment=Noted cover.mp3")
                              .c_str()),
              0);
    ASSERT_TRUE(leftToLibav(cover));
    for (const auto& path : {plainFile, cover}) {
        SCOPED_TRACE(path.filename().string());
        auto file = OpenedFile::open(path.string());
        ASSERT_TRUE(file);
        const auto helped = mediaFrameworkTags(*file, noDeadline);
        EXPECT_EQ(helped, inProcess(path));
        EXPECT_GT(helped.size(), 1u);
        const auto read = readFile(path);
        EXPECT_EQ(read.tags.duration(), std::get<double>(helped.at(TagId::common(CommonTag::duration))));
    }
    auto mp3 = OpenedFile::open(cover.string());
    ASSERT_TRUE(mp3);
    EXPECT_TRUE(mediaFrameworkTags(*mp3, noDeadline).contains(TagId::common(CommonTag::artwork)));
    const auto comment = TagReader::TagReader::readComment(Foundation::URL::fileURL(cover.string()));
    EXPECT_FALSE(comment.error);
    EXPECT_EQ(comment.comment, "Noted");
    EXPECT_EQ(mediaFrameworkComment(cover.string()), "Noted");
    EXPECT_EQ(mediaFrameworkComment(plainFile.string()), "Said");
}

// The chapters shape: the helper is killed at the read's budget, the read ends within it and a
// second with the error that says so, and the next file is read by a fresh helper.
TEST(MediaHelper, ChaptersLibavformatCannotSortInTimeAreStoppedAtTheBudget) {
    TempDir dir;
    const auto chapters = dir.write("chapters.mka", matroskaOfChapters(70'000));
    const auto plain = matroskaFile(dir, "After");

    const auto budget = std::chrono::milliseconds(1000);
    const auto started = Clock::now();
    const auto stopped = readFile(chapters, started + budget);
    const auto took = Clock::now() - started;
    EXPECT_LT(took, budget + std::chrono::seconds(1));
    ASSERT_TRUE(stopped.error);
    EXPECT_EQ(*stopped.error, timeLimitReached());
    EXPECT_EQ(stopped.tags.duration(), 0.0);

    const auto next = readFile(plain);
    EXPECT_EQ(next.tags.title(), "After");
    EXPECT_EQ(next.tags.rawTags(), inProcess(plain));
}

// A helper killed while it reads fails that file's read at once, with words a user can read; the
// next file is read correctly, and no helper is left behind unreaped.
TEST(MediaHelper, AHelperKilledDuringAReadFailsThatFileOnly) {
    TempDir dir;
    const auto chapters = dir.write("chapters.mka", matroskaOfChapters(200'000));
    const auto plain = matroskaFile(dir, "Survivor");
    // A warm helper, so that the one seen running is reading the file rather than starting.
    ASSERT_EQ(readFile(plain).tags.title(), "Survivor");
    auto reading =
        std::async(std::launch::async, [&] { return readFile(chapters, Clock::now() + std::chrono::seconds(30)); });

    std::optional<pid_t> busy;
    for (int i = 0; i < 500 && !busy; ++i) {
        for (const auto& [pid, running] : helpers())
            if (running) busy = pid;
        if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(busy) << "no helper was seen reading";
    const auto killedAt = Clock::now();
    ASSERT_EQ(kill(*busy, SIGKILL), 0);
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(Clock::now() - killedAt, std::chrono::seconds(1));
    const auto failed = reading.get();
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(*failed.error, TagReaderError::decodingError(
                                 "The helper program that reads audio files stopped while reading this file"));
    for (const auto& [pid, running] : helpers()) EXPECT_NE(pid, *busy); // reaped

    const auto next = readFile(plain);
    EXPECT_FALSE(next.error && next.error->kind() == TagReaderError::Kind::decodingError);
    EXPECT_EQ(next.tags.title(), "Survivor");
}

// A helper program that is missing, cannot be run, or is some other program: each file it would
// read fails with the same clear error, and once the helper is there again files read as ever.
TEST(MediaHelper, AMissingOrWrongHelperProgramFailsItsFilesClearly) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Again");
    const auto notExecutable = dir.write("sonavel-media-helper", Bytes().str("#!/bin/sh\n"));
    for (const std::string& program : {std::string("/nonexistent/sonavel-media-helper"), notExecutable.string(),
                                       std::string("/bin/true"), std::string("/bin/cat")}) {
        SCOPED_TRACE(program);
        setMediaFrameworkHelperPath(program);
        const auto read = readFile(plain);
        ASSERT_TRUE(read.error);
        EXPECT_EQ(*read.error, notStarted);
        EXPECT_EQ(read.tags.rawTags(), mediaFrameworkTagsOfNoFile());
    }
    setMediaFrameworkHelperPath("");
    const auto again = readFile(plain);
    EXPECT_EQ(again.tags.title(), "Again");
    EXPECT_EQ(again.tags.rawTags(), inProcess(plain));
}

// Programs in the helper's place that greet as it does and then answer wrongly: each such read
// fails with an error that says so, the program in its place is killed (not waited for), and no
// answer larger than an answer may be is taken in.
TEST(MediaHelper, AnswersThatCannotBeUnderstoodFailTheirFile) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Understood");
    // The hello (in this machine's byte order, as the helper writes it), then what follows.
    const std::string hello = R"(printf 'SMHH\001\000\000\000' >&3; )";
    const struct {
        std::string name, then;
        TagReaderError error;
    } cases[]{
        {"garbage", R"(printf 'garbage garbage!' >&3; sleep 30)",
         TagReaderError::decodingError(
             "The helper program that reads audio files gave an answer that could not be understood")},
        {"a gigabyte", R"(printf 'SMHA\001\000\001\000\000\000\000\100\000\000\000\000' >&3; sleep 30)",
         TagReaderError::decodingError(
             "The helper program that reads audio files gave an answer that could not be understood")},
        {"an entry past its body",
         R"(printf 'SMHA\001\000\001\000\012\000\000\000\000\000\000\000\001\000\000\000\015\004\377\377\000\000' >&3; sleep 30)",
         TagReaderError::decodingError(
             "The helper program that reads audio files gave an answer that could not be understood")},
        {"ends", "exit 0",
         TagReaderError::decodingError("The helper program that reads audio files stopped while reading this file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = dir.write("fake-helper", Bytes().str("#!/bin/sh\n" + hello + c.then + "\n"));
        fs::permissions(program, fs::perms::owner_all);
        setMediaFrameworkHelperPath(program.string());
        const auto started = Clock::now();
        const auto read = readFile(plain);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
        ASSERT_TRUE(read.error);
        EXPECT_EQ(*read.error, c.error);
        EXPECT_EQ(read.tags.rawTags(), mediaFrameworkTagsOfNoFile());
        EXPECT_TRUE(helpers("fake-helper").empty()); // killed and reaped
    }
    setMediaFrameworkHelperPath("");
    EXPECT_EQ(readFile(plain).tags.title(), "Understood");
}

// A helper whose resident memory passes 512 MB while the program waits for its answer is killed,
// and the read fails saying so. (In the place of the helper: a program that greets, then fills
// 600 MB and waits.)
TEST(MediaHelper, AHelperPastItsMemoryBoundIsKilled) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Lean");
    const auto program =
        dir.write("fat-helper", Bytes().str("#!/usr/bin/python3\n"
                                            "import mmap, os, time\n"
                                            "os.write(3, b'SMHH\\x01\\x00\\x00\\x00')\n"
                                            "flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS\n"
                                            "# resident at once: a loop filling it takes seconds\n"
                                            "fat = mmap.mmap(-1, 600 << 20, flags=flags | mmap.MAP_POPULATE)\n"
                                            "time.sleep(30)\n"));
    fs::permissions(program, fs::perms::owner_all);
    setMediaFrameworkHelperPath(program.string());
    const auto started = Clock::now();
    const auto read = readFile(plain, started + std::chrono::seconds(20));
    setMediaFrameworkHelperPath("");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(read.error);
    EXPECT_EQ(*read.error,
              TagReaderError::decodingError(
                  "The helper program that reads audio files needed more than 512 MB of memory for this file"));
    EXPECT_TRUE(helpers("fat-helper").empty());
    EXPECT_EQ(readFile(plain).tags.title(), "Lean");
}

// Reads on several threads at once each get their own helper and their own file's answer; the
// helpers are kept for the next reads rather than started again.
TEST(MediaHelper, ReadsAtOnceEachGetTheirOwnHelper) {
    TempDir dir;
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) files.push_back(matroskaFile(dir, "Song" + std::to_string(i)));
    std::set<pid_t> first;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<ReadResult>> reads;
        for (const auto& path : files) reads.push_back(std::async(std::launch::async, [&] { return readFile(path); }));
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(reads[i].get().tags.title(), "Song" + std::to_string(i));
        std::set<pid_t> now;
        for (const auto& [pid, running] : helpers()) now.insert(pid);
        EXPECT_GE(now.size(), 1u);
        EXPECT_LE(now.size(), files.size());
        // Kept warm: the helpers of the first round still serve (one more may have started
        // where a round's reads overlapped more than the first's).
        if (round == 0) first = now;
        EXPECT_TRUE(std::includes(now.begin(), now.end(), first.begin(), first.end()));
    }
}

// Once confined the helper can open no file, make no socket, start no program and not fork.
TEST(MediaHelper, TheHelperConfinesItself) {
    std::FILE* out = popen(SONAVEL_MEDIA_HELPER_BINARY " --check-confinement", "r");
    ASSERT_NE(out, nullptr);
    std::string said;
    char line[128];
    while (std::fgets(line, sizeof line, out)) said += line;
    const int status = pclose(out);
    EXPECT_EQ(said, "open: refused\nsocket: refused\nexec: refused\nfork: refused\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
