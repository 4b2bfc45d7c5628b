// The support-information file: its name, its lines, and how it meets the file system.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/diagnostics/SupportFileWriter.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/TempDir.hpp"

namespace {

using namespace Sonavel_Transfer;
using namespace std::chrono;
namespace fs = std::filesystem;
using Clock = system_clock;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// 2026-05-01T14:05:09.123Z plus the given milliseconds.
Clock::time_point at(std::int64_t extraMilliseconds = 0) {
    // at(-123) falls on a whole second and at(876) on .999, which the time-of-day checks rely on.
    return Clock::time_point(seconds(1777644309)) + milliseconds(123 + extraMilliseconds);
}

// Process 1, category "Test", level info; the default subsystem falls under the default prefix.
SystemLog::Entry entry(Clock::time_point time, std::string message, std::string subsystem = "co.quillstream.Test") {
    return SystemLog::Entry{time, 1, std::move(subsystem), "Test", SystemLog::Level::info, std::move(message)};
}

// Replays the entries in order, stops as soon as visit returns false, and always reports success.
SupportFileWriter::EntrySource fixed(std::vector<SystemLog::Entry> entries) {
    return [entries = std::move(entries)](const SupportFileWriter::Visit& visit) -> std::expected<void, std::string> {
        for (const auto& e : entries) {
            if (!visit(e)) break;
        }
        return {};
    };
}

// Runs with the time zone set to `zone`, and puts the old one back.
class TimeZone {
public:
    // Sets TZ and calls tzset, so code that formats local time sees the new zone at once.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restores the saved value, or unsets TZ if there was none, then calls tzset again so later
    // tests get the old zone.
    ~TimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(SupportFileWriter, MessagesAreEscapedIntoOneVisibleLine) {
    using namespace std::string_literals;
    struct Case {
        std::string message, line;
    };
    const Case cases[] = {
        {"one line", "one line"},
        {"", ""},
        {"two\nlines", "two\\nlines"},
        {"crlf\r\nsplit\ttab", "crlf\\r\\nsplit\\ttab"},
        {"back\\slash \\n", "back\\\\slash \\\\n"}, // a backslash in the message is never an escape
        {"vt\x0B"
         "ff\x0C"
         "nul\0esc\x1B[31mdel\x7F"s,
         "vt\\u{0B}ff\\u{0C}nul\\u{00}esc\\u{1B}[31mdel\\u{7F}"},
        {"nel\xC2\x85"
         "csi\xC2\x9B"
         "c1",
         "nel\\u{85}csi\\u{9B}c1"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9"
         "end",
         "ls\\u{2028}ps\\u{2029}end"},
        {"\xE2\x80\xAE"
         "enohP \xE2\x80\x8E\xE2\x80\x8F\xD8\x9C\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA7"
         "\xE2\x81\xA8\xE2\x81\xA9",
         "\\u{202E}enohP \\u{200E}\\u{200F}\\u{061C}\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{2066}\\u{2067}\\u{2068}"
         "\\u{2069}"},
        // Bytes that are not well-formed UTF-8, one escape each.
        {"bad\xFF\xC3(\xE2\x82", "bad\\xFF\\xC3(\\xE2\\x82"},
        {"\xC0\xAF \xED\xA0\x80", "\\xC0\\xAF \\xED\\xA0\\x80"},
        // Text for people stays as it is, joiners and marks that are not controls included.
        {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9D\x90\x80 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xE2\x80\x8B",
         "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9D\x90\x80 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xE2\x80\x8B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.message));
        EXPECT_EQ(SupportFileWriter::escaped(c.message), c.line);
        // appendEscaped must add after the text already there and leave that text untouched.
        std::string appended = "[kept] ";
        SupportFileWriter::appendEscaped(appended, c.message);
        EXPECT_EQ(appended, "[kept] " + c.line);
    }
}

// A name from the network that carries a line break and a time must not read as a line of its
// own in the file.
TEST(SupportFileWriter, AForgedLineStaysInsideItsEntry) {
    TestSupport::TempDir folder;
    TimeZone zone("UTC0");
    // The third argument is the clock used for the file name; each line is the entry's own time as
    // "[HH:MM:SS.mmm] ", then the escaped message and "\n".
    const SupportFileWriter writer(
        folder.path(),
        fixed({entry(at(), "cannot list Kitchen\n2026-12-13 12:00:00 forged\r[12:00:00.000] forged too"),
               entry(at(1), "next")}),
        [] { return at(); });
    const auto written = writer.write();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(readAll(*written), "[14:05:09.123] cannot list Kitchen\\n2026-12-13 12:00:00 forged\\r[12:00:00.000] "
                                 "forged too\n"
                                 "[14:05:09.124] next\n");
}

TEST(SupportFileWriter, NameIsInLocalTimeAndStampsInUTC) {
    {
        TimeZone zone("UTC0");
        EXPECT_EQ(SupportFileWriter::fileName(at()), "SonavelTransferSupport 2026-05-01 140509.log");
    }
    {
        TimeZone zone("JST-9"); // nine hours ahead, no summer time: the next day
        // 14:05:09 UTC plus ten hours is 00:05:09 UTC, and nine hours ahead of that is 09:05:09
        // local on the next day, hence "090509" and the next day's date.
        EXPECT_EQ(SupportFileWriter::fileName(at() + hours(10)), "SonavelTransferSupport 2026-05-02 090509.log");
        // The time stamps in lines stay in UTC even under JST.
        EXPECT_EQ(SupportFileWriter::timeOfDay(at()), "14:05:09.123");
    }
    EXPECT_EQ(SupportFileWriter::timeOfDay(at(-123)), "14:05:09.000");
    EXPECT_EQ(SupportFileWriter::timeOfDay(at(876)), "14:05:09.999");
    // Three whole days after the epoch is midnight; 1999 microseconds is cut down to 1
    // millisecond, not rounded up to 2.
    EXPECT_EQ(SupportFileWriter::timeOfDay(Clock::time_point(seconds(86400 * 3)) + microseconds(1999)), "00:00:00.001");
}

TEST(SupportFileWriter, WritesEveryEntryInOrder) {
    TestSupport::TempDir folder;
    TimeZone zone("UTC0");
    const SupportFileWriter writer(
        folder.path() / "Desktop",
        fixed({entry(at(), "first"), entry(at(1), "two\nlines"), entry(at(2), "crlf\r\nend\n"), entry(at(1000), "")}),
        [] { return at(); });
    const auto written = writer.write();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, folder.path() / "Desktop" / "SonavelTransferSupport 2026-05-01 140509.log");
    EXPECT_EQ(readAll(*written), "[14:05:09.123] first\n"
                                 "[14:05:09.124] two\\nlines\n"
                                 "[14:05:09.125] crlf\\r\\nend\\n\n"
                                 "[14:05:10.123] \n");
    struct stat st {};
    ASSERT_EQ(::stat(written->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SupportFileWriter, NoEntriesStillGiveTheDatedEmptyFile) {
    TestSupport::TempDir folder;
    // No clock is given, so only the name prefix is checked.
    const SupportFileWriter writer(folder.path(), fixed({}));
    const auto written = writer.write();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(fs::is_regular_file(*written));
    EXPECT_EQ(fs::file_size(*written), 0u);
    EXPECT_TRUE(written->filename().string().starts_with("SonavelTransferSupport "));
}

TEST(SupportFileWriter, CancellationIsCheckedOnceBeforeAnyFileExists) {
    TestSupport::TempDir folder;
    // Cancelled before the log answered: no file, nothing in the folder.
    {
        const SupportFileWriter writer(folder.path() / "Desktop", fixed({entry(at(), "never written")}));
        // Cancelling before the source is read gives the cancelled error, and the folder is not
        // even created.
        const auto written = writer.write([] { return true; });
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, SupportFileError::Kind::cancelled);
        EXPECT_FALSE(fs::exists(folder.path() / "Desktop"));
    }
    // Cancelled once the file exists: the writing goes on to the end.
    {
        bool cancelled = false;
        int checks = 0;
        // The source sets cancelled between its two visits; one check in all shows cancellation is
        // asked only once, before the file exists, so both lines are still written.
        auto source = [&](const SupportFileWriter::Visit& visit) -> std::expected<void, std::string> {
            visit(entry(at(), "one"));
            cancelled = true;
            visit(entry(at(), "two"));
            return {};
        };
        const SupportFileWriter writer(folder.path(), source);
        const auto written = writer.write([&] {
            ++checks;
            return cancelled;
        });
        ASSERT_TRUE(written);
        EXPECT_EQ(checks, 1);
        // No clock was given, yet the stamps are fixed, because they come from the entries' own
        // times.
        EXPECT_EQ(readAll(*written), "[14:05:09.123] one\n[14:05:09.123] two\n");
    }
}

TEST(SupportFileWriter, AnUnreadableLogIsAnErrorAndMakesNoFile) {
    TestSupport::TempDir folder;
    const SupportFileWriter writer(
        folder.path() / "Desktop",
        [](const SupportFileWriter::Visit&) -> std::expected<void, std::string> { return std::unexpected("no log"); });
    const auto written = writer.write();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, SupportFileError::Kind::logUnreadable);
    EXPECT_NE(written.error().message.find("no log"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder.path() / "Desktop"));
    EXPECT_EQ(toNSError(written.error()).domain, "Sonavel_Transfer.SupportFileError");
}

TEST(SupportFileWriter, SameSecondReplacesTheFileButNeverALink) {
    TestSupport::TempDir folder;
    const auto now = [] { return at(); };
    // Both writers share a clock, so both pick the same file name, and the second write replaces
    // the first file's content.
    const auto first = SupportFileWriter(folder.path(), fixed({entry(at(), "first export")}), now).write();
    ASSERT_TRUE(first);
    const auto second = SupportFileWriter(folder.path(), fixed({entry(at(), "second")}), now).write();
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(readAll(*second), "[14:05:09.123] second\n");

    // A link of that name (to a file someone wants kept) stays as it is, and so does its target.
    const auto target = folder.write("precious", "keep me");
    fs::remove(*second);
    // A link at the file's name makes the write fail with cannotCreate; neither the link nor its
    // target is changed.
    fs::create_symlink(target, *second);
    const auto third = SupportFileWriter(folder.path(), fixed({entry(at(), "third")}), now).write();
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, SupportFileError::Kind::cannotCreate);
    EXPECT_TRUE(fs::is_symlink(*second));
    EXPECT_EQ(readAll(target), "keep me");

    // A dangling link is not followed either: nothing is made where it points.
    fs::remove(*second);
    fs::create_symlink(folder.path() / "made-through-the-link", *second);
    EXPECT_FALSE(SupportFileWriter(folder.path(), fixed({}), now).write());
    EXPECT_FALSE(fs::exists(folder.path() / "made-through-the-link"));

    // A folder of that name is not removed.
    fs::remove(*second);
    fs::create_directory(*second);
    EXPECT_FALSE(SupportFileWriter(folder.path(), fixed({}), now).write());
    EXPECT_TRUE(fs::is_directory(*second));
}

TEST(SupportFileWriter, AFolderThatCannotBeMadeIsAnError) {
    TestSupport::TempDir folder;
    const auto blocker = folder.write("Desktop", "a file where the folder should be");
    const auto written = SupportFileWriter(blocker / "inside", fixed({entry(at(), "x")})).write();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, SupportFileError::Kind::folderUnavailable);
}

TEST(SupportFileWriter, AFailingWriteIsAnErrorAndKeepsWhatWasWritten) {
    TestSupport::TempDir folder;
    TimeZone zone("UTC0");
    // A file size limit makes writes past it fail (EFBIG once the signal it raises is ignored).
    struct rlimit old {};
    // The old limit and the old signal handler are saved so they can be put back right after the
    // write.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Without this, going past the size limit would end the process with SIGXFSZ; ignored, the
    // write returns EFBIG instead.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(100 * 1024, 'x');
    // The first line, "[14:05:09.123] short\n", is 21 bytes, and the 100 KiB line runs past the
    // 4096-byte limit. The limit and handler are put back before any ASSERT, because a failed
    // ASSERT returns from the test at once.
    const auto written =
        SupportFileWriter(folder.path(), fixed({entry(at(), "short"), entry(at(), big)}), [] { return at(); }).write();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, SupportFileError::Kind::writeFailed);
    EXPECT_EQ(written.error().systemError, EFBIG);
    const auto file = folder.path() / "SonavelTransferSupport 2026-05-01 140509.log";
    ASSERT_TRUE(fs::exists(file));
    // The file is kept at exactly the limit: the first line whole, then the start of the big line.
    EXPECT_EQ(fs::file_size(file), 4096u);
    EXPECT_TRUE(readAll(file).starts_with("[14:05:09.123] short\n[14:05:09.123] xxx"));
}

// The whole road: lines logged by this process, read back from the log's own files, filtered by
// subsystem, and checked by an outside reader.
TEST(SupportFileWriter, ExportsThisProcessesLinesOfOurSubsystemsOnly) {
    TestSupport::TempDir folder;
    // Sends this process's log lines to files in the temp folder, which currentProcessEntries
    // reads back below.
    ASSERT_TRUE(SystemLog::enableFile({.directory = folder.path() / "log"}));
    // foreign lies outside the prefix, and nearMiss shares its letters but not the trailing dot,
    // so matching a prefix must include the dot.
    constexpr SystemLog::Logger foreign{"com.apple.network", "conn"},
        transfer{"co.quillstream.sonavel-connect", "Transfer"}, nearMiss{"co.quillstreamless", "X"};
    AppLog::ui.info("launching");
    foreign.info("foreign line");
    transfer.error("two\nlines\r\nand crlf");
    nearMiss.info("near miss");
    const std::string forged = "cannot list \xE2\x80\xAE"
                               "enohP\n2026-12-13 12:00:00 forged\\n\t\x01";
    AppLog::wifiDeviceDiscovery.error(forged);
    AppLog::ui.info("caf\xC3\xA9\xE2\x80\xA8"
                    "end");

    const SupportFileWriter writer(folder.path() / "Desktop", SupportFileWriter::currentProcessEntries(
                                                                  {"co.quillstream."}, folder.path() / "log"));
    const auto written = writer.write();
    // File logging is turned off only after the export, so that every line logged above is in the
    // files read.
    SystemLog::disableFile();
    ASSERT_TRUE(written) << written.error().message;

    const auto checked = TestSupport::run(
        "python3 " + TestSupport::quoted(SONAVEL_SOURCE_DIR "/Sonavel_Transfer/core/tests/check_support_file.py") +
        " " + TestSupport::quoted(written->string()));
    ASSERT_EQ(checked.status, 0) << checked.output;
    const auto json = nlohmann::json::parse(checked.output);
    // One line per entry, and the outside reader gets every message back exactly from its escapes.
    const std::vector<std::string> messages{"launching", "two\nlines\r\nand crlf", forged,
                                            "caf\xC3\xA9\xE2\x80\xA8"
                                            "end"};
    std::vector<std::string> hex;
    // Hex of each message's bytes lets the JSON comparison check the messages byte for byte.
    for (const auto& m : messages) {
        std::string h;
        for (const char c : m) {
            static constexpr char digits[] = "0123456789abcdef";
            h += digits[static_cast<unsigned char>(c) >> 4];
            h += digits[static_cast<unsigned char>(c) & 0xF];
        }
        hex.push_back(h);
    }
    EXPECT_EQ(json["messages"], nlohmann::json(hex));
    EXPECT_EQ(json["texts"][2], "cannot list \\u{202E}enohP\\n2026-12-13 12:00:00 forged\\\\n\\t\\u{01}");
    // Four stamps for the four lines of our subsystems: foreign and nearMiss are left out.
    EXPECT_EQ(json["stamps"].size(), 4u);

    // Several prefixes are an OR; the default is "co.quillstream.".
    const auto both =
        SupportFileWriter(folder.path() / "Other", SupportFileWriter::currentProcessEntries(
                                                       {"com.apple.", "co.quillstreamless"}, folder.path() / "log"))
            .write();
    ASSERT_TRUE(both);
    const auto text = readAll(*both);
    // With several prefixes, an entry is kept if any one of them matches, so foreign and nearMiss
    // now appear and lines under the default prefix do not.
    EXPECT_NE(text.find("] foreign line\n"), std::string::npos);
    EXPECT_NE(text.find("] near miss\n"), std::string::npos);
    EXPECT_EQ(text.find("launching"), std::string::npos);
}

} // namespace
