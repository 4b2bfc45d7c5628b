// The media framework in its helper processes: answers equal to libavformat's in this process, a
// read stopped at its budget by killing the helper, a helper killed from outside, a missing or
// wrong helper program, and the helper's confinement. Each failure costs that one file's read
// and the next file is read as ever.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Bytes.hpp"
#include "Matroska.hpp"
#include "TempDir.hpp"
#include "TagReader/TagReader.hpp"
// The program's send of a request, tried here on a socket pair.
#include "../src/MediaFrameworkHelper.hpp"

using namespace TagReader;
using TagReaderTests::Bytes;

namespace TagReader {
// Failures show their text.
void PrintTo(const TagReaderError& error, std::ostream* out) { *out << error.errorDescription(); }
} // namespace TagReader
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
        // Read with the C library: a process that ends meanwhile (any of the machine's) makes the
        // read fail, which a stream would throw for.
        std::FILE* in = std::fopen((entry.path() / "stat").c_str(), "re");
        if (!in) continue;
        char buffer[1024];
        const auto n = std::fread(buffer, 1, sizeof buffer - 1, in);
        std::fclose(in);
        const std::string stat(buffer, n);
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
const TagReaderError stopped =
    TagReaderError::decodingError("The helper program that reads audio files stopped while reading this file");
const TagReaderError notUnderstood = TagReaderError::decodingError(
    "The helper program that reads audio files gave an answer that could not be understood");
const TagReaderError tooLarge = TagReaderError::decodingError(
    "The helper program that reads audio files needed more than 512 MB of memory for this file");

// The helper's side of the conversation, for programs put in its place: the hello, a request
// (the operation and its number, and its deadline on the monotonic clock, which Python's
// time.monotonic() reads too), an answer, the entries of a tags body. idle() waits on the socket
// until the program closes it, so a stand-in never outlives the program's end of it and needs no
// sleep of its own; serve(body) greets, then answers every request with body() until then.
// unread_requests() gives each request as it comes without reading it: it peeks past the ones
// before, so each stays on the socket with its descriptor, as a helper taken over could leave them.
const std::string standInPrelude = R"(#!/usr/bin/python3
import mmap, os, socket, struct, sys, time
def quietly(kind, value, trace):
    # Its socket closed or reset under it: the program has ended it, which is no news.
    if not issubclass(kind, OSError): sys.__excepthook__(kind, value, trace)
    os._exit(1)
sys.excepthook = quietly
def hello(version=2): os.write(3, struct.pack('=IHH', 0x48484d53, version, 0))
def request():
    got = b''
    while len(got) < 24:
        more = os.read(3, 24 - len(got))
        if not more: sys.exit(0)
        got += more
    magic, version, operation, number, reserved, deadline = struct.unpack('=IHHIIq', got)
    return operation, number, deadline / 1e9
def header(operation, number, length, flags=0):
    return struct.pack('=IHHIII', 0x41484d53, 2, operation, length, number, flags)
def answer(operation, number, body): return header(operation, number, len(body)) + body
def entry(code, kind, value): return struct.pack('=BBI', code, kind, len(value)) + value
def tags(*entries): return struct.pack('=I', len(entries)) + b''.join(entries)
def duration(seconds): return entry(13, 4, struct.pack('=d', seconds))
def title(text): return entry(1, 1, text.encode())
def idle():
    while os.read(3, 4096): pass
def serve(body):
    hello()
    while True:
        o, n, d = request()
        os.write(3, answer(o, n, body()))
def unread_requests():
    s = socket.socket(fileno=3)
    s.setsockopt(socket.SOL_SOCKET, 42, 0)  # SO_PEEK_OFF: each peek starts past the last one
    while True:
        got = s.recv(24, socket.MSG_PEEK)
        if len(got) < 24: sys.exit(0)
        magic, version, operation, number, reserved, deadline = struct.unpack('=IHHIIq', got)
        yield operation, number
def fat():
    return mmap.mmap(-1, 600 << 20, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)
)";

// A stand-in for the helper: the prelude, then `body` (Python), made executable.
fs::path standIn(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto program = dir.write(name, Bytes().str(standInPrelude + body + "\n"));
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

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

// The chapters shape: the helper stops at the read's budget (or is killed there), the read ends
// within it and a second with the error that says so, and the next file is read as ever.
TEST(MediaHelper, ChaptersLibavformatCannotSortInTimeAreStoppedAtTheBudget) {
    TempDir dir;
    const auto chapters = dir.write("chapters.mka", matroskaOfChapters(70'000));
    const auto plain = matroskaFile(dir, "After");
    // A warm helper: a fresh one's start-up would not count against the file.
    ASSERT_EQ(readFile(plain).tags.title(), "After");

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
    // A relative path is never looked up in the current directory, even where a program that
    // would answer lies there.
    standIn(dir, "relative-helper", "serve(lambda: tags(duration(1), title('Here')))");
    const auto was = fs::current_path();
    fs::current_path(dir.path);
    setMediaFrameworkHelperPath("relative-helper");
    const auto relative = readFile(plain);
    fs::current_path(was);
    ASSERT_TRUE(relative.error);
    EXPECT_EQ(*relative.error, notStarted);
    setMediaFrameworkHelperPath("");
    const auto again = readFile(plain);
    EXPECT_EQ(again.tags.title(), "Again");
    EXPECT_EQ(again.tags.rawTags(), inProcess(plain));
}

// Programs in the helper's place that answer wrongly, out of turn or not at all: each such read
// fails with an error that says so, the program in its place is killed (not waited for), and no
// answer larger than an answer may be is taken in. A program that ends before it greets could not
// be started; one that ends once it has the file stopped while reading it.
TEST(MediaHelper, AnswersThatCannotBeUnderstoodFailTheirFile) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Understood");
    const struct {
        std::string name, program;
        TagReaderError error;
    } cases[]{
        {"garbage", "hello(); request(); os.write(3, b'garbage garbage garbage!'); idle()", notUnderstood},
        {"a gigabyte", "hello(); o, n, d = request(); os.write(3, header(o, n, 1 << 30)); idle()", notUnderstood},
        {"an entry past its body",
         "hello(); o, n, d = request(); os.write(3, answer(o, n, struct.pack('=IBBI', 1, 13, 4, 0xffff))); idle()",
         notUnderstood},
        {"another request's number",
         "hello(); o, n, d = request(); os.write(3, answer(o, n + 1, tags(duration(1))));"
         " idle()",
         notUnderstood},
        {"two answers to one request",
         "hello(); o, n, d = request(); os.write(3, answer(o, n, tags(duration(1))) * 2); idle()", notUnderstood},
        {"a title that is a number",
         "hello(); o, n, d = request();"
         " os.write(3, answer(o, n, tags(duration(1), entry(1, 2, struct.pack('=q', 7))))); idle()",
         notUnderstood},
        {"artwork that is text",
         "hello(); o, n, d = request(); os.write(3, answer(o, n, tags(duration(1), entry(12, 1, b'x')))); idle()",
         notUnderstood},
        {"a flag no helper sends", "hello(); o, n, d = request(); os.write(3, header(o, n, 0, 2)); idle()",
         notUnderstood},
        {"ends once it has the file", "hello(); request(); sys.exit(0)", stopped},
        {"ends before it greets", "sys.exit(0)", notStarted},
        {"greets as another version", "hello(1); idle()", notStarted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setMediaFrameworkHelperPath(standIn(dir, "fake-helper", c.program).string());
        const auto read = readFile(plain);
        ASSERT_TRUE(read.error);
        EXPECT_EQ(*read.error, c.error);
        EXPECT_EQ(read.tags.rawTags(), mediaFrameworkTagsOfNoFile());
        EXPECT_TRUE(helpers("fake-helper").empty()); // killed and reaped
    }
    setMediaFrameworkHelperPath("");
    EXPECT_EQ(readFile(plain).tags.title(), "Understood");
}

// A program in the helper's place that never greets: the read waits for it a bounded time of its
// own (not the file's budget, which is shorter here), then fails as one whose helper could not be
// started, and the program is killed.
TEST(MediaHelper, AHelperThatNeverGreetsCouldNotBeStarted) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Mute");
    setMediaFrameworkHelperPath(standIn(dir, "mute-helper", "idle()").string());
    const auto started = Clock::now();
    const auto read = readFile(plain, started + std::chrono::seconds(1));
    const auto waited = Clock::now() - started;
    setMediaFrameworkHelperPath("");
    ASSERT_TRUE(read.error);
    EXPECT_EQ(*read.error, notStarted);
    EXPECT_GE(waited, std::chrono::seconds(1)); // its start-up is not the file's
    EXPECT_LT(waited, std::chrono::seconds(60));
    EXPECT_TRUE(helpers("mute-helper").empty());
}

// The helper's entries are finished as our own readers' are: a duration that is not a finite,
// non-negative number is 0 (the song's record cannot carry it), and text is trimmed of white
// space and control characters.
TEST(MediaHelper, AHelpersEntriesAreCheckedAsOurReadersEntriesAre) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Checked");
    const struct {
        std::string duration;
        double read;
    } cases[]{{"float('nan')", 0}, {"float('inf')", 0}, {"float('-inf')", 0}, {"-3.0", 0}, {"2.5", 2.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        setMediaFrameworkHelperPath(
            standIn(dir, "odd-helper",
                    "serve(lambda: tags(duration(" + c.duration + "), title('\\x01\\x1b \\tTitled\\x7f\\n\\r\\x00')))")
                .string());
        auto file = OpenedFile::open(plain.string());
        ASSERT_TRUE(file);
        const auto got = mediaFrameworkTags(*file, noDeadline);
        EXPECT_EQ(got, (TagMap{{TagId::common(CommonTag::duration), c.read},
                               {TagId::common(CommonTag::title), std::string("Titled")}}));
        // (A Matroska file has no tag format of our readers: its read's error says so.)
        const auto read = readFile(plain);
        ASSERT_TRUE(read.error);
        EXPECT_EQ(*read.error, TagReaderError::unhandledFileType("mka"));
        EXPECT_EQ(read.tags.duration(), c.read);
        EXPECT_EQ(read.tags.title(), "Titled");
    }
    setMediaFrameworkHelperPath("");
}

// A helper that takes its time to start (loading libavformat on a busy machine) does not spend
// the file's time: the read's whole budget lies after its hello, and the deadline it is sent is a
// point on the clock both processes share, within that budget.
TEST(MediaHelper, AHelpersStartUpIsNotCountedAgainstTheFile) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Slow");
    // Slower to start than the read's budget; then it answers with the time its deadline leaves it.
    setMediaFrameworkHelperPath(standIn(dir, "slow-helper",
                                        "time.sleep(1.5)\n"
                                        "hello()\n"
                                        "o, n, d = request()\n"
                                        "os.write(3, answer(o, n, tags(duration(1), title(str(d - "
                                        "time.monotonic())))))\n"
                                        "idle()\n")
                                    .string());
    const auto budget = std::chrono::milliseconds(1000);
    auto file = OpenedFile::open(plain.string());
    ASSERT_TRUE(file);
    const auto got = mediaFrameworkTags(*file, Clock::now() + budget);
    setMediaFrameworkHelperPath("");
    const auto left = got.find(TagId::common(CommonTag::title));
    ASSERT_NE(left, got.end()) << "the read failed";
    const double seconds = std::stod(std::get<std::string>(left->second));
    EXPECT_GT(seconds, 0.0);
    EXPECT_LE(seconds, 1.0);
}

// An idle helper that speaks out of turn, hangs up, or holds more memory than a read may leave it
// is not given another file: the next read gets a fresh helper, and the idle one is ended. (The
// stand-in misbehaves once its first answer is taken, when the test lets it, and says when done.)
TEST(MediaHelper, AnIdleHelperThatMisbehavesIsNotUsedAgain) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Idle");
    const auto go = dir.path / "go", done = dir.path / "done";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(done.c_str(), 0600), 0);
    const struct {
        std::string name, misdeed;
    } cases[]{
        {"a byte", "os.write(3, b'x')"},
        {"hangs up", "os.close(3)"},
        {"600 MB", "kept = fat()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setMediaFrameworkHelperPath(standIn(dir, "idle-helper",
                                            "hello()\n"
                                            "o, n, d = request()\n"
                                            "os.write(3, answer(o, n, tags(duration(1), title(str(os.getpid())))))\n"
                                            "open('" +
                                                go.string() + "').read()\n" + c.misdeed + "\n" + "open('" +
                                                done.string() +
                                                "', 'w').close()\n"
                                                "forever, never = os.pipe()\n"
                                                "os.read(forever, 1)\n")
                                        .string());
        auto first = OpenedFile::open(plain.string());
        ASSERT_TRUE(first);
        const auto firstTags = mediaFrameworkTags(*first, noDeadline);
        ASSERT_TRUE(firstTags.contains(TagId::common(CommonTag::title)));
        const auto firstPid = std::get<std::string>(firstTags.at(TagId::common(CommonTag::title)));
        std::ofstream(go).close(); // lets the idle stand-in misbehave
        std::ifstream(done).get(); // and waits until it has
        auto second = OpenedFile::open(plain.string());
        ASSERT_TRUE(second);
        const auto secondTags = mediaFrameworkTags(*second, noDeadline);
        ASSERT_TRUE(secondTags.contains(TagId::common(CommonTag::title)));
        EXPECT_NE(std::get<std::string>(secondTags.at(TagId::common(CommonTag::title))), firstPid);
        for (const auto& [pid, running] : helpers("idle-helper")) EXPECT_NE(std::to_string(pid), firstPid);
    }
    setMediaFrameworkHelperPath("");
}

// A helper that answers each request without reading it leaves every request and its file's
// descriptor on its socket: kept, it would fill the socket within a few hundred files, and the send
// of the next would wait for it for good, with every descriptor still in flight. Its answer, which
// knows nothing of the file, is not taken; it is ended at once, and each file gets a fresh helper.
TEST(MediaHelper, AHelperThatAnswersWithoutReadingIsReplaced) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Heard");
    setMediaFrameworkHelperPath(
        standIn(dir, "deaf-helper",
                "hello()\nfor o, n in unread_requests(): os.write(3, answer(o, n, tags(duration(1), title('Deaf'))))")
            .string());
    for (int file = 1; file <= 3; ++file) {
        SCOPED_TRACE(file);
        const auto read = readFile(plain);
        ASSERT_TRUE(read.error);
        EXPECT_EQ(*read.error, notUnderstood);
        EXPECT_EQ(read.tags.rawTags(), mediaFrameworkTagsOfNoFile());
        EXPECT_TRUE(helpers("deaf-helper").empty()); // ended, not kept for the next file
    }
    setMediaFrameworkHelperPath("");
    EXPECT_EQ(readFile(plain).tags.title(), "Heard");
}

// The send of a request to a helper that reads nothing, once its socket is full, ends by the
// read's deadline (one passed, one a moment away) and fails saying so, rather than holding the
// reading thread for good; it goes through once the helper reads, and fails at once when the
// helper has hung up.
TEST(MediaHelper, ASendToAHelperThatReadsNothingEndsByTheDeadline) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int program = pair[0], helper = pair[1];
    const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // Filled with bytes the helper never reads, until the socket takes none more.
    const std::vector<char> filler(64 * 1024);
    while (send(program, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);

    const std::vector<std::uint8_t> request(sizeof(MediaHelper::Request), 0x5a);
    for (const auto deadline : {Clock::now() - std::chrono::seconds(1), Clock::now() + std::chrono::milliseconds(50)}) {
        errno = 0;
        EXPECT_FALSE(MediaHelper::sendWithDescriptorBy(program, request, file, deadline));
        EXPECT_EQ(errno, ETIMEDOUT) << std::strerror(errno);
    }

    // The helper reads it all (the sends that failed left nothing behind); then a request goes,
    // its descriptor with it.
    std::vector<char> sink(64 * 1024);
    while (recv(helper, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
    EXPECT_TRUE(MediaHelper::sendWithDescriptorBy(program, request, file, Clock::now() + std::chrono::seconds(60)))
        << std::strerror(errno);
    std::vector<std::uint8_t> got(request.size());
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{got.data(), got.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ASSERT_EQ(recvmsg(helper, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(got, request);
    const cmsghdr* attached = CMSG_FIRSTHDR(&message);
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached->cmsg_type, SCM_RIGHTS);
    int received = -1;
    std::memcpy(&received, CMSG_DATA(attached), sizeof received);
    EXPECT_GE(received, 0);
    close(received);

    close(helper);
    errno = 0;
    EXPECT_FALSE(MediaHelper::sendWithDescriptorBy(program, request, file, Clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(errno, EPIPE) << std::strerror(errno);
    close(program);
    close(file);
}

// A helper is retired after its ten-thousandth file: the next file goes to a fresh one, and the old
// one is ended.
TEST(MediaHelper, AHelperIsRetiredAfterItsShareOfFiles) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Retired");
    // It answers each comment request with its pid.
    setMediaFrameworkHelperPath(
        standIn(dir, "busy-helper", "serve(lambda: b'\\x01' + str(os.getpid()).encode())").string());
    const auto first = mediaFrameworkComment(plain.string());
    ASSERT_TRUE(first);
    // A helper serves 10,000 files.
    for (int file = 2; file <= 10'000; ++file) ASSERT_EQ(mediaFrameworkComment(plain.string()), first) << file;
    const auto fresh = mediaFrameworkComment(plain.string());
    setMediaFrameworkHelperPath("");
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *first);
    for (const auto& [pid, running] : helpers("busy-helper")) EXPECT_NE(std::to_string(pid), *first);
}

// A helper whose resident memory passes 512 MB while the program waits for its answer is killed,
// and the read fails saying so. (In the place of the helper: a program that greets, takes 600 MB
// and waits.)
TEST(MediaHelper, AHelperPastItsMemoryBoundIsKilled) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Lean");
    setMediaFrameworkHelperPath(standIn(dir, "fat-helper", "hello(); request(); kept = fat(); idle()").string());
    const auto read = readFile(plain, Clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(read.error);
    EXPECT_EQ(*read.error, tooLarge);
    EXPECT_TRUE(helpers("fat-helper").empty());
    setMediaFrameworkHelperPath("");
    EXPECT_EQ(readFile(plain).tags.title(), "Lean");
}

// The look at a helper's memory keeps its own time, however bytes arrive: a helper that takes
// 600 MB while it sends a byte every few milliseconds, more often than a look is due, is killed
// long before a read's budget of an hour is spent (a look only when no byte came for a while
// would not see it until then).
TEST(MediaHelper, AHelperSendingBytesAllTheTimeIsStillMeasured) {
    TempDir dir;
    const auto plain = matroskaFile(dir, "Trickle");
    setMediaFrameworkHelperPath(standIn(dir, "drip-helper",
                                        "hello(); o, n, d = request(); os.write(3, header(o, n, 1 << 20))\n"
                                        "kept = []\n"
                                        "for at in range(0, 600 << 20, 8 << 20):\n"
                                        "    kept.append(mmap.mmap(-1, 8 << 20, flags=mmap.MAP_PRIVATE"
                                        " | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE))\n"
                                        "    os.write(3, b'\\x00')\n"
                                        "while True:\n"
                                        "    os.write(3, b'\\x00'); time.sleep(0.005)\n")
                                    .string());
    // On a thread of its own, which a read that is never measured would hold for the hour: the
    // test fails at its generous bound instead (and leaves that thread behind).
    auto file = std::make_shared<OpenedFile>(*OpenedFile::open(plain.string()));
    auto read = std::make_shared<std::promise<TagMap>>();
    auto answered = read->get_future();
    std::thread([file, read] { read->set_value(mediaFrameworkTags(*file, std::chrono::hours(1))); }).detach();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the helper's memory was not looked at while its bytes kept coming";
    // The stand-in never answers: only its memory bound ends the read.
    EXPECT_EQ(answered.get(), mediaFrameworkTagsOfNoFile());
    EXPECT_TRUE(helpers("drip-helper").empty());
    setMediaFrameworkHelperPath("");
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

// A helper is started with a fixed environment, not the program's: nothing of a user's session
// (names, paths, addresses of its services, tokens) reaches it. The helper that ships gets none;
// one built with the sanitizers gets their options, and only those.
TEST(MediaHelper, AHelperStartsWithAFixedEnvironment) {
    ASSERT_EQ(setenv("SONAVEL_SESSION_SECRET", "not for the helper", 1), 0);
    TempDir dir;
    const auto plain = matroskaFile(dir, "Fixed");
    // The idle helpers are ended, so that the read starts one now.
    setMediaFrameworkHelperPath("");
    ASSERT_EQ(readFile(plain).tags.title(), "Fixed");
    std::vector<std::string> expected;
    if (!SONAVEL_MEDIA_HELPER_PLAIN)
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "MSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) expected.push_back(std::string(name) + "=" + value);
    std::sort(expected.begin(), expected.end());
    const auto idle = helpers();
    ASSERT_FALSE(idle.empty()) << "no helper was kept";
    for (const auto& [pid, running] : idle) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        ASSERT_TRUE(in) << pid;
        std::vector<std::string> environment;
        for (std::string variable; std::getline(in, variable, '\0');) environment.push_back(variable);
        std::sort(environment.begin(), environment.end());
        // (Names only in the message: the values may be a session's secrets.)
        std::string names;
        for (const auto& variable : environment) names += " " + variable.substr(0, variable.find('='));
        EXPECT_TRUE(environment == expected) << "helper " << pid << " has:" << names;
    }
    unsetenv("SONAVEL_SESSION_SECRET");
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
