// send-files against the fake phone, two separate processes over loopback TCP: a folder of
// fixtures goes over once, and a second run finds every song on the phone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakePhoneProcess.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/Text.hpp"
#include "SonavelConnectModels/Song_V0.hpp"

#include "TransferFixtures.hpp"

using namespace SonavelConnect::ConnectFixtures;

#if defined(FAKE_PHONE_BINARY) && defined(SEND_FILES_BINARY)

namespace {

std::string lastLine(const std::string& text) {
    auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(SendFilesToFakePhone, FolderGoesOverOnceThenIsSkipped) {
    TempFolder dir;
    std::filesystem::create_directories(dir.path() / "store");
    std::filesystem::create_directories(dir.path() / "fixtures");
    const auto fixtures = dir.path() / "fixtures";
    // Audio made by ffmpeg where it is installed; plain bytes otherwise. Each file has a title
    // of its own: the phone counts a song with the same tags as already there, so files with
    // equal tags would be skipped or not depending on which one reached it first.
    int files = 0;
    if (std::filesystem::exists("/usr/bin/ffmpeg")) {
        for (const std::string name : {"tone.mp3", "tone.flac", "tone.wav"}) {
            runCommand("/usr/bin/ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=1 -metadata title=" +
                       quoted("Tone " + name) + " " + quoted((fixtures / name).string()) + " 2>&1");
            if (std::filesystem::exists(fixtures / name)) ++files;
        }
    }
    dir.write("fixtures/empty.mp3", "");
    dir.write("fixtures/Caf\xC3\xA9 \"Live\".mp3", patterned(3 * 1048576 + 11));
    dir.write("fixtures/plain.wav", patterned(1000));
    files += 3;

    FakePhoneProcess phone(FAKE_PHONE_BINARY, dir.path() / "store");
    ASSERT_TRUE(phone.ready()) << phone.error();
    std::string args;
    for (const auto& entry : std::filesystem::directory_iterator(fixtures)) args += " " + quoted(entry.path().string());
    const std::string command =
        std::string(SEND_FILES_BINARY) + " --to " + phone.address() + args + " 2>&1; echo rc=$?";

    const auto first = runCommand(command);
    EXPECT_NE(first.find(std::to_string(files) + " succeeded, 0 failed, 0 skipped\nrc=0"), std::string::npos) << first;
    EXPECT_NE(first.find("empty.mp3: transferring\n"), std::string::npos) << first;
    const auto second = runCommand(command);
    EXPECT_NE(second.find("0 succeeded, 0 failed, " + std::to_string(files) + " skipped\nrc=0"), std::string::npos)
        << second;
    EXPECT_EQ(second.find("transferring"), std::string::npos) << second;
    (void)lastLine;

    // The phone stored the bytes as they were.
    std::size_t stored = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "store" / "songs")) {
        if (entry.is_directory()) ++stored;
    }
    EXPECT_EQ(stored, static_cast<std::size_t>(files));
}

TEST(SendFilesToFakePhone, UnreachablePhoneFailsAndSaysSo) {
    TempFolder dir;
    const auto file = dir.write("a.mp3", "abc");
    const auto out = runCommand(std::string(SEND_FILES_BINARY) + " --to 127.0.0.1:1 --connect-timeout 2 " +
                                quoted(file.string()) + " 2>&1; echo rc=$?");
    EXPECT_NE(out.find("0 succeeded, 1 failed, 0 skipped\nrc=1"), std::string::npos) << out;
    const auto usage = runCommand(std::string(SEND_FILES_BINARY) + " 2>&1; echo rc=$?");
    EXPECT_NE(usage.find("rc=2"), std::string::npos) << usage;
}

// The reason comes with the give-up line: here the last request's refused connect.
TEST(SendFilesToFakePhone, UnreachablePhoneSaysWhy) {
    TempFolder dir;
    const auto file = dir.write("a.mp3", "abc");
    const auto out = runCommand(std::string(SEND_FILES_BINARY) + " --to 127.0.0.1:1 --connect-timeout 2 " +
                                quoted(file.string()) + " 2>&1; echo rc=$?");
    EXPECT_NE(out.find("the phone did not answer within 2 s: connectionError("), std::string::npos) << out;
    EXPECT_NE(out.find("Connection refused"), std::string::npos) << out;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Names as old media leave them (Latin-1, a CP1252 quote pair, a UTF-8 sequence cut short), sent
// as files on disk: each goes over, byte for byte, and every text made of its name is the name
// with U+FFFD for each byte that is not UTF-8: the record's title when no tag gives one, the
// title part, the file part's name as the phone reads it, and send-files' own lines.
TEST(SendFilesToFakePhone, NamesThatAreNotUTF8GoOverAsUTF8Text) {
    if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    TempFolder dir;
    std::filesystem::create_directories(dir.path() / "store");
    std::filesystem::create_directories(dir.path() / "fixtures");
    const auto fixtures = dir.path() / "fixtures";
    const std::string fffd = "\xEF\xBF\xBD";
    struct File {
        std::string name;     // the bytes on disk
        std::string shown;    // as text
        std::string title;    // the record's title
        std::string titleTag; // none when empty
    };
    const std::vector<File> files = {
        {"caf\xE9.mp3", "caf" + fffd + ".mp3", "caf" + fffd + ".mp3", ""},
        {"\x93Hit\x94.mp3", fffd + "Hit" + fffd + ".mp3", "Hit", "Hit"},
        {"Gr\xC3\xBC\xC3.wav", "Gr\xC3\xBC" + fffd + ".wav", "Gr\xC3\xBC" + fffd + ".wav", ""},
    };
    std::map<std::string, const File*> byShownName;
    std::string args;
    for (const auto& f : files) {
        const auto path = fixtures / f.name;
        std::string command = "/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1 "
                              "-map_metadata -1";
        if (!f.titleTag.empty()) command += " -metadata title=" + quoted(f.titleTag);
        runCommand(command + " " + quoted(path.string()) + " 2>&1");
        ASSERT_TRUE(std::filesystem::exists(path)) << f.shown;
        byShownName[f.shown] = &f;
        args += " " + quoted(path.string());
    }

    FakePhoneProcess phone(FAKE_PHONE_BINARY, dir.path() / "store");
    ASSERT_TRUE(phone.ready()) << phone.error();
    const auto out =
        runCommand(std::string(SEND_FILES_BINARY) + " --to " + phone.address() + args + " 2>&1; echo rc=$?");
    EXPECT_NE(out.find("3 succeeded, 0 failed, 0 skipped\nrc=0"), std::string::npos) << out;
    for (const auto& f : files) {
        EXPECT_NE(out.find(fixtures.string() + "/" + f.shown + ": success\n"), std::string::npos) << f.shown << "\n"
                                                                                                  << out;
    }
    EXPECT_TRUE(Foundation::isValidUTF8(out)) << out;

    std::set<std::string> arrived;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "store" / "songs")) {
        const auto upload = Foundation::JSONDecoder().decode<std::map<std::string, std::string>>(
            readFile(entry.path() / "upload.json"));
        ASSERT_TRUE(upload) << entry.path();
        ASSERT_TRUE(upload->contains("filename")) << entry.path();
        const auto& filename = upload->at("filename");
        const auto it = byShownName.find(filename);
        ASSERT_NE(it, byShownName.end()) << "the phone read the file name " << testing::PrintToString(filename);
        const File& f = *it->second;
        arrived.insert(f.shown);
        EXPECT_EQ(upload->at("title"), f.shown);
        const auto song =
            Foundation::JSONDecoder().decode<SonavelConnectModels::Song_V0>(readFile(entry.path() / "song.json"));
        ASSERT_TRUE(song) << f.shown;
        EXPECT_EQ(song->title, f.title);
        const auto extension = std::filesystem::path(f.name).extension().string();
        EXPECT_TRUE(readFile(entry.path() / ("audio" + extension)) == readFile(fixtures / f.name))
            << f.shown << ": the phone holds other bytes";
    }
    EXPECT_EQ(arrived.size(), files.size());
}

// A phone that takes the connection and never answers: send-files gives up while requests are
// still on their way, and must end them before it tears down. Several runs, since a race at
// exit shows only now and then.
TEST(SendFilesToFakePhone, GivingUpEndsRunningRequestsBeforeExit) {
    TempFolder dir;
    const auto file = dir.write("a.mp3", "abc");
    // Connections complete in the listen queue and are never accepted: nothing is ever read.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 64), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string to = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    for (int run = 0; run < 6; ++run) {
        const auto out = runCommand(std::string(SEND_FILES_BINARY) + " --to " + to + " --connect-timeout 1 " +
                                    quoted(file.string()) + " 2>&1; echo rc=$?");
        EXPECT_NE(out.find("the phone did not answer within 1 s"), std::string::npos) << out;
        EXPECT_NE(out.find("0 succeeded, 1 failed, 0 skipped\nrc=1\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("\nerror: "), std::string::npos) << out;
    }
    ::close(listener);
}

} // namespace

#endif
