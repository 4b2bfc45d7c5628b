// Dropped files whose names are not UTF-8 (Latin-1, a CP1252 quote pair, a UTF-8 sequence cut
// short, in a folder named in Latin-1), made by ffmpeg and sent as file items through the
// transfer engine to the fake phone on loopback. Each is read by its own bytes and arrives byte
// for byte; every text made of its name is the name with U+FFFD for each byte that is not UTF-8:
// the item's title and subtitle (what its row in the window shows), the record's title when no
// tag gives one, and the file part's name as the phone reads it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "FakePhone.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/Text.hpp"
#include "ItemFixtures.hpp"
#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;
using namespace Sonavel_Transfer::CoreFixtures;
namespace M = SonavelConnectModels;
using SonavelConnect::TransferTask;

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FileItemNames, NamesThatAreNotUTF8ReachThePhoneAndShowAsUTF8Text) {
    if (!haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TestSupport::TempDir dir("sonavel-names");
    const std::string fffd = "\xEF\xBF\xBD";
    const auto folder = dir.path() / "M\xFAsica";
    const std::string shownFolder = dir.path().string() + "/M" + fffd + "sica/";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(dir.path() / "phone");
    struct File {
        std::string name;  // the bytes on disk
        std::string shown; // as text
        std::vector<std::pair<std::string, std::string>> tags;
        std::string title, subtitle; // the row's texts once the item is prepared
    };
    const std::vector<File> files = {
        // Without a title tag the name stands in, and the artist tag is not shown.
        {"caf\xE9.mp3", "caf" + fffd + ".mp3", {{"artist", "Band"}}, "caf" + fffd + ".mp3", "Unknown Artist"},
        {"\x93Hit\x94.flac", fffd + "Hit" + fffd + ".flac", {{"title", "Hit"}, {"artist", "Band"}}, "Hit", "Band"},
        {"Gr\xC3\xBC\xC3.wav", "Gr\xC3\xBC" + fffd + ".wav", {}, "Gr\xC3\xBC" + fffd + ".wav", "Unknown Artist"},
    };

    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    std::vector<std::shared_ptr<TransferTask>> items;
    for (const auto& f : files) {
        ASSERT_FALSE(makeAudio(folder / f.name, f.tags).empty()) << f.shown;
        auto item = TransferItem::fileItem(Foundation::URL::fileURL((folder / f.name).string()));
        // The row as the drop makes it, before anything is read.
        EXPECT_EQ(item->title(), f.shown);
        EXPECT_EQ(item->subtitle(), shownFolder + f.shown);
        items.push_back(std::move(item));
    }

    FakePhone::Options options;
    options.store = dir.path() / "phone";
    auto started = FakePhone::Phone::start(options);
    ASSERT_TRUE(started) << started.error();
    auto phone = std::move(*started);
    const auto endpoint = phone->endpoint();
    auto client = std::make_shared<SonavelConnect::ConnectClient>(
        std::make_shared<SonavelConnect::TCPTransport>(endpoint.host, endpoint.port), TestSupport::newKeyPair());
    auto device = SonavelConnect::TransferDevice::make(client, "Fake Phone", "FakePhone_1");
    auto manager = SonavelConnect::TransferManager::make(device);
    manager->addTasks(items);
    ASSERT_TRUE(main->runUntil(
        [&] { return std::ranges::all_of(items, [](const auto& t) { return TransferTask::isFinished(t->status()); }); },
        std::chrono::seconds(120)));

    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        const auto& item = items[i];
        SCOPED_TRACE(f.shown);
        EXPECT_EQ(item->status(), TransferTask::Status::success)
            << (item->error() ? item->error()->localizedDescription() : "");
        EXPECT_EQ(item->title(), f.title);
        EXPECT_EQ(item->subtitle(), f.subtitle);
        const auto stored = phone->songFolder(item->persistentId());
        const auto extension = std::filesystem::path(f.name).extension().string();
        EXPECT_TRUE(readFile(stored / ("audio" + extension)) == readFile(folder / f.name))
            << "the phone holds other bytes";
        // Each file's own outcome, whatever the others' were.
        const auto song = Foundation::JSONDecoder().decode<M::Song_V0>(readFile(stored / "song.json"));
        auto upload =
            Foundation::JSONDecoder().decode<std::map<std::string, std::string>>(readFile(stored / "upload.json"));
        if (!song || !upload) {
            ADD_FAILURE() << "nothing stored";
            continue;
        }
        EXPECT_EQ(song->title, f.title);
        EXPECT_EQ((*upload)["title"], f.title);
        EXPECT_EQ((*upload)["subtitle"], f.subtitle);
        EXPECT_EQ((*upload)["filename"], f.shown);
    }

    manager.reset();
    device.reset();
    main->runUntilIdle();
}

} // namespace
