// Transfer items of dropped files, drops, display texts, group subtitles, the outdated-app
// alert and the device state; song records checked against mutagen, folder walks against
// Python's os.walk.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/Text.hpp"
#include "ItemFixtures.hpp"
#include "Sonavel_Transfer/store/DeviceState.hpp"
#include "Sonavel_Transfer/items/DroppedItemType.hpp"
#include "Sonavel_Transfer/items/LibraryItemResolution.hpp"
#include "Sonavel_Transfer/items/LibrarySongDataProvider.hpp"
#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "Sonavel_Transfer/items/TransferItemContentResolutionError.hpp"
#include "Sonavel_Transfer/items/TransferItemGroup.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "TagReader/TagReaderError.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;
using namespace Sonavel_Transfer::CoreFixtures;
namespace M = SonavelConnectModels;
using SonavelConnect::SyncItem;
using SonavelConnect::SyncItemType;
using TestSupport::TempDir;

namespace {

// Writes each byte as two uppercase hex digits and puts one space between pairs, so "AB" gives "41
// 42" and an empty view gives an empty string. Comparing subtitles in this form makes bytes that
// print alike, such as two kinds of space, show as different digits when a check fails.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        // The high four bits come first. The byte 0xE2 gives digits[14] and then digits[2], which
        // is "E2". The cast to unsigned char keeps bytes above 0x7F from shifting in as negative
        // values.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// ---- display texts, byte for byte ----

TEST(DisplayTexts, SeparatorsAndFallbacksByteForByte) {
    // An empty optional, passed wherever a case leaves out a tag so that the display functions
    // fall back to their defaults.
    const std::optional<std::string> none;
    struct Case {
        const char* what;
        DisplayTexts texts;
        std::string title;
        std::string subtitleHex;
    };
    // The bare record sets no field. The cases below expect the fallback texts for it: "Untitled
    // Song", "Untitled Album" and "Unknown Artist".
    M::Song_V0 bare;
    M::Song_V0 full;
    full.title = "T";
    full.artist = "A";
    full.albumArtist = "AA";
    full.albumTitle = "R";
    // This record differs from bare only in having an album title that is present but empty. Its
    // expected subtitle still starts with the separator, so an empty string counts as given and
    // does not fall back to "Untitled Album".
    M::Song_V0 emptyAlbum = bare;
    emptyAlbum.albumTitle = "";
    const M::LibrarySongSummary summary{"s1", "Summary", "Someone", std::nullopt};
    const M::LibraryAlbumDetails album{"a1", "Album", "Album Artist", {}, {}};
    const M::LibraryPlaylistDetails playlist{"p1", "List", {}};
    const M::LibraryCollectionDetails collection{"c1", "Shelf", {}};
    // The sync item's title and subtitle are used only where the record has none of its own. The
    // bare record takes "Sync Title" and "Sync Sub", while the full record keeps "T" and shows its
    // artist "A".
    const SyncItem syncItem{SyncItemType::song, "s1", "Sync Title", "Sync Sub"};
    const Case cases[] = {
        // File items: em dash and no-break space between artist and album.
        {"file, all tags", fileDisplayTexts("Song", "Band", "Record", "a.mp3"), "Song",
         hex("Band") + " 20 E2 80 94 C2 A0 " + hex("Record")},
        {"file, no album", fileDisplayTexts("Song", "Band", none, "a.mp3"), "Song", hex("Band")},
        {"file, no artist", fileDisplayTexts("Song", none, "Record", "a.mp3"), "Song", hex("Unknown Artist")},
        {"file, no title", fileDisplayTexts(none, "Band", "Record", "a.mp3"), "a.mp3", hex("Unknown Artist")},
        // Dropped library songs: space, em dash, space; defaults when fields are missing.
        {"song id, bare", librarySongTexts(bare), "Untitled Song",
         hex("Untitled Album") + " 20 E2 80 94 20 " + hex("Unknown Artist")},
        {"song id, empty album kept", librarySongTexts(emptyAlbum), "Untitled Song",
         "20 E2 80 94 20 " + hex("Unknown Artist")},
        {"song id, full", librarySongTexts(full), "T", "52 20 E2 80 94 20 41"},
        // Album members: the song's album artist, else the album's artist (never the song's artist).
        {"album member, full", librarySongTexts(full, summary, album), "T", "52 20 E2 80 94 20 41 41"},
        {"album member, bare", librarySongTexts(bare, summary, album), "Summary",
         hex("Album") + " 20 E2 80 94 20 " + hex("Album Artist")},
        {"playlist member", librarySongTexts(full, summary, playlist), "T", hex("List")},
        {"collection member", librarySongTexts(bare, summary, collection), "Summary", hex("Shelf")},
        {"sync song, bare", librarySongTexts(bare, syncItem), "Sync Title", hex("Sync Sub")},
        {"sync song, full", librarySongTexts(full, syncItem), "T", hex("A")},
    };
    // The title is compared as text and the subtitle as hex pairs. Each failure is tagged with the
    // case's description, so the message names the case and the differing byte.
    for (const auto& c : cases) {
        EXPECT_EQ(c.texts.title, c.title) << c.what;
        EXPECT_EQ(hex(c.texts.subtitle), c.subtitleHex) << c.what;
    }
    // Group subtitles: space, middle dot, space; plural unless exactly one.
    const std::pair<std::string, std::string> groups[] = {
        {playlistSubtitle(1), hex("Playlist") + " 20 C2 B7 20 " + hex("1 song")},
        {playlistSubtitle(0), hex("Playlist") + " 20 C2 B7 20 " + hex("0 songs")},
        {playlistSubtitle(12), hex("Playlist") + " 20 C2 B7 20 " + hex("12 songs")},
        {collectionSubtitle(1), hex("Collection") + " 20 C2 B7 20 " + hex("1 album")},
        {collectionSubtitle(3), hex("Collection") + " 20 C2 B7 20 " + hex("3 albums")},
    };
    // Only the subtitle text is checked here. A count of exactly 1 is singular, while 0 and 12 are
    // plural.
    for (const auto& [text, expected] : groups) EXPECT_EQ(hex(text), expected) << text;
}

// ---- file items ----

TEST(FileItem, MadeWithANewIdentifierTheFileNameAndPath) {
    // The path includes a space, so the checks show that the title is the last path component and
    // the subtitle is the whole path, unescaped.
    const auto url = Foundation::URL::fileURL("/music/My Band/01 Song.flac");
    auto a = TransferItem::fileItem(url);
    auto b = TransferItem::fileItem(url);
    EXPECT_EQ(a->title(), "01 Song.flac");
    EXPECT_EQ(a->subtitle(), "/music/My Band/01 Song.flac");
    EXPECT_EQ(a->status(), SonavelConnect::TransferTask::Status::pending);
    // Two items built from the same URL get different identifiers, so the identifier is made for
    // each item and is not derived from the path.
    EXPECT_NE(a->persistentId(), b->persistentId());
    // The identifier must parse as a UUID, equal that UUID's own string form and already be
    // uppercase. A lowercase identifier would fail the last check even though it parses.
    const auto parsed = Foundation::UUID::fromString(a->persistentId());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(a->persistentId(), parsed->uuidString());
    EXPECT_EQ(a->persistentId(), Foundation::asciiUppercased(a->persistentId()));
}

struct MutagenFields {
    std::map<std::string, std::string> fields;
};

// Runs the mutagen helper script once for all files. It reads its output as one block of
// key-tab-value lines per file, with an empty line after each block, and returns one map per file
// in argument order.
std::vector<std::map<std::string, std::string>> mutagenRead(const std::vector<std::filesystem::path>& files) {
    std::string command = "/usr/bin/python3 " + quoted(std::string(ITEM_TEST_DIR) + "/mutagen_tags.py");
    for (const auto& f : files) command += " " + quoted(f.string());
    int status = 0;
    const auto out = TestSupport::runCommand(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // Parsing starts with one empty map, and each empty line closes the current block and opens
    // the next. So "title\tA\n\nartist\tB\n\n" gives three maps, and the last, always empty, is
    // dropped below.
    std::vector<std::map<std::string, std::string>> result(1);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            result.emplace_back();
            continue;
        }
        const auto tab = line.find('\t');
        // Lines with no tab are skipped; stderr is merged into the same output. The key ends at
        // the first tab, and the value keeps everything after it, including any later tabs.
        if (tab != std::string::npos) result.back()[line.substr(0, tab)] = line.substr(tab + 1);
    }
    result.pop_back();
    return result;
}

TEST(FileItem, SongRecordsAgreeWithMutagen) {
    if (!haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    // The title holds a two-byte UTF-8 character, so the comparison covers non-ASCII text read
    // from each tag format.
    const std::vector<std::pair<std::string, std::string>> tags{{"title", "Caf\xC3\xA9 Song"},
                                                                {"artist", "The Band"},
                                                                {"album", "First Record"},
                                                                {"track", "3/12"},
                                                                {"disc", "2/2"},
                                                                {"date", "2019"}};
    // Two ID3v2 versions, a FLAC file with the full tag set and a FLAC file with only an artist
    // and a bare track number. The last one checks what is left empty when tags are missing.
    const std::vector<std::filesystem::path> files{
        makeAudio(dir.path() / "v23.mp3", tags, "-id3v2_version 3"),
        makeAudio(dir.path() / "v24.mp3", tags, "-id3v2_version 4"),
        makeAudio(dir.path() / "vorbis.flac", tags),
        makeAudio(dir.path() / "partial.flac", {{"artist", "Solo"}, {"track", "7"}}),
    };
    // The maps come back in the order of files, so expected[i] describes files[i]. The size check
    // guards that pairing.
    const auto expected = mutagenRead(files);
    ASSERT_EQ(expected.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto url = Foundation::URL::fileURL(files[i].string());
        auto result = readFileItem(url, "ID-" + std::to_string(i));
        ASSERT_TRUE(result) << files[i] << ": " << result.error().localizedDescription();
        const auto& song = result->container;
        const auto& m = expected[i];
        // A key mutagen did not report becomes nullopt, so the record's matching optional field
        // must be empty too, not an empty string.
        const auto text = [&](const char* key) -> std::optional<std::string> {
            if (auto it = m.find(key); it != m.end()) return it->second;
            return std::nullopt;
        };
        const auto number = [&](const char* key) -> std::optional<std::int64_t> {
            // std::stoll reads the leading digits and stops at the first character that is not a
            // digit, so a value such as "3/12" would give 3.
            if (auto t = text(key)) return std::stoll(*t);
            return std::nullopt;
        };
        EXPECT_EQ(song.identifier, "ID-" + std::to_string(i));
        // With no title tag the record's title is the file name, for example "partial.flac".
        EXPECT_EQ(song.title, text("title").value_or(files[i].filename().string())) << files[i];
        EXPECT_EQ(song.artist, text("artist")) << files[i];
        EXPECT_EQ(song.albumTitle, text("album")) << files[i];
        EXPECT_EQ(song.trackNumber, number("track")) << files[i];
        EXPECT_EQ(song.discNumber, number("disc")) << files[i];
        // The year is compared with the helper's "year" key, although the tag was written under
        // ffmpeg's "date" key.
        EXPECT_EQ(song.releaseYear, number("year")) << files[i];
        EXPECT_EQ(result->assetURL, url);
        EXPECT_EQ(result->containerType, "song_container");
        // makeAudio writes a one-second tone, so more than half a second shows that a real
        // duration was read and not left at zero.
        EXPECT_GT(song.duration, 0.5) << files[i];
    }
}

TEST(FileItem, RecordFallbacksCompilationsAndDates) {
    if (!haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    // This flag is added only for the .mp3 cases, where it makes ffmpeg write ID3v2.4 tags. The
    // FLAC case gets no extra arguments.
    const auto v24 = std::string("-id3v2_version 4");
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> tags;
        std::string title, subtitle;
        std::optional<std::string> artist, albumArtist;
        bool compilation;
        std::optional<std::int64_t> year;
        std::optional<std::string> releaseDate;
    };
    // Each case gives the tags written, the expected display title and subtitle, and the record
    // fields. The subtitle joins artist and album with the same separator pair as
    // fileDisplayTexts, and a missing album shows the artist alone.
    const Case cases[] = {
        {"track01.flac",
         {},
         "track01.flac",
         "Unknown Artist",
         std::nullopt,
         std::nullopt,
         false,
         std::nullopt,
         std::nullopt},
        {"noTitle.mp3",
         {{"artist", "Band"}, {"album", "Record"}},
         "noTitle.mp3",
         "Unknown Artist",
         "Band",
         std::nullopt,
         false,
         std::nullopt,
         std::nullopt},
        {"full.mp3",
         {{"title", "Song"}, {"artist", "Band"}, {"album", "Record"}, {"date", "2019-03-07"}},
         "Song",
         "Band \u2014\u00A0Record",
         "Band",
         std::nullopt,
         false,
         2019,
         "2019-3-7"},
        {"yearOnly.mp3",
         {{"title", "Song"}, {"artist", "Band"}, {"date", "1999"}},
         "Song",
         "Band",
         "Band",
         std::nullopt,
         false,
         1999,
         "1999"},
        {"compilation.mp3",
         {{"title", "Mix"}, {"compilation", "1"}},
         "Mix",
         "Unknown Artist",
         std::nullopt,
         "Various Artists",
         true,
         std::nullopt,
         std::nullopt},
        {"compilationWithAlbumArtist.mp3",
         {{"title", "Mix"}, {"compilation", "1"}, {"album_artist", "DJ"}},
         "Mix",
         "Unknown Artist",
         std::nullopt,
         "DJ",
         true,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto file = makeAudio(dir.path() / c.name, c.tags, c.name.ends_with(".mp3") ? v24 : "");
        ASSERT_FALSE(file.empty());
        // The outer optional says whether the provider answered at all. The inner value says
        // whether that answer succeeded, so both must hold before the record is read.
        auto result = runProvider(makeFileDataProvider(Foundation::URL::fileURL(file.string()), "X"));
        ASSERT_TRUE(result && *result) << c.name;
        const auto& p = **result;
        EXPECT_EQ(p.title, c.title) << c.name;
        EXPECT_EQ(p.subtitle, c.subtitle) << c.name;
        EXPECT_EQ(p.container.title, c.title) << c.name;
        EXPECT_EQ(p.container.artist, c.artist) << c.name;
        EXPECT_EQ(p.container.albumArtist, c.albumArtist) << c.name;
        EXPECT_EQ(p.container.isCompilation, c.compilation) << c.name;
        EXPECT_EQ(p.container.releaseYear, c.year) << c.name;
        // The release date is compared through its text form. The "2019-03-07" tag is expected as
        // "2019-3-7", and a year-only date stays "1999".
        EXPECT_EQ(p.container.releaseDate ? std::optional(p.container.releaseDate->text()) : std::nullopt,
                  c.releaseDate)
            << c.name;
        // Neither an album identifier nor a date added is ever taken from a file in these cases,
        // whatever its tags.
        EXPECT_FALSE(p.container.albumIdentifier) << c.name;
        EXPECT_FALSE(p.container.dateAdded) << c.name;
    }
}

TEST(FileItem, ReaderErrorsOtherThanNoTagsFailTheItem) {
    TempDir dir;
    // Not a format the reader handles: still a record, named after the file.
    const auto notes = dir.write("notes.txt", "just text");
    // Even a file with no audio tags at all yields a record: its title is the file name, its
    // subtitle is "Unknown Artist" and it is not a compilation.
    auto tolerated = readFileItem(Foundation::URL::fileURL(notes.string()), "N");
    ASSERT_TRUE(tolerated) << tolerated.error().localizedDescription();
    EXPECT_EQ(tolerated->container.title, "notes.txt");
    EXPECT_EQ(tolerated->subtitle, "Unknown Artist");
    EXPECT_EQ(tolerated->container.isCompilation, false);

    // A file that cannot be read fails with the reader's own error.
    auto failed = readFileItem(Foundation::URL::fileURL((dir.path() / "missing.mp3").string()), "M");
    ASSERT_FALSE(failed);
    // as<TagReaderError>() gives nullptr when the error is of another type. The two kind checks
    // then require a reader failure other than the two kinds that are tolerated as a record.
    const auto* error = failed.error().as<TagReader::TagReaderError>();
    ASSERT_NE(error, nullptr) << failed.error().localizedDescription();
    EXPECT_NE(error->kind(), TagReader::TagReaderError::Kind::noTags);
    EXPECT_NE(error->kind(), TagReader::TagReaderError::Kind::unhandledFileType);
}

// ---- the filter ----

class SupportedItemsTest : public ::testing::Test {
protected:
    // Each test gets its own manual main queue, installed as the current one for its lifetime, so
    // work posted by the manager runs only when the test drives the queue.
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
};

TEST_F(SupportedItemsTest, FilesByTheirLowerCasedExtensionLibraryItemsAlways) {
    // The socket path does not exist, so the device never learns its info from a phone. Only
    // report() below supplies it.
    auto client = std::make_shared<SonavelConnect::ConnectClient>(
        std::make_shared<SonavelConnect::UnixSocketTransport>("/nonexistent/socket"), TestSupport::newKeyPair());
    auto device = std::make_shared<ReportingDevice>(client);
    auto manager = SonavelConnect::TransferManager::make(device);
    const std::vector dropped{DroppedItemType::file(Foundation::URL::fileURL("/m/a.MP3")),
                              DroppedItemType::album("ALB"),
                              DroppedItemType::file(Foundation::URL::fileURL("/m/b.wav")),
                              DroppedItemType::song("S"),
                              DroppedItemType::file(Foundation::URL::fileURL("/m/c.Flac")),
                              DroppedItemType::playlist("P"),
                              DroppedItemType::collection("C")};
    // No info yet: every file is left out, library items stay in place.
    EXPECT_EQ(supportedItems(dropped, *manager), (std::vector{dropped[1], dropped[3], dropped[5], dropped[6]}));
    M::DeviceInfo info;
    info.name = "Kitchen";
    // File extensions are lowercased before the lookup and compared with the set exactly as
    // listed. So "a.MP3" matches "mp3", "c.Flac" becomes "flac", which does not match "FLAC", and
    // "b.wav" is not listed.
    info.supportedFileExtensions = {"mp3", "FLAC"}; // the set is taken as listed
    device->report(info);
    EXPECT_EQ(supportedItems(dropped, *manager),
              (std::vector{dropped[0], dropped[1], dropped[3], dropped[5], dropped[6]}));
    // The manager is released before the queue is drained, so any work it posted on release runs
    // while the queue still exists.
    manager.reset();
    main->runUntilIdle();
}

// ---- drops ----

TEST(DropConversion, PositionsFormatsAndPrecedence) {
    struct Case {
        const char* what;
        DragPayload payload;
        std::optional<std::vector<DroppedItemType>> expected;
    };
    const auto file = [](const char* path) { return DroppedItemType::file(Foundation::URL::fileURL(path)); };
    // Each format's lines are split by position. For each position, the first format with a
    // non-empty line wins, in this order: song, album, playlist, collection, file. In the
    // precedence case, position 1 has A1 from albums, position 2 has P2 from playlists and
    // position 4 falls through to the file.
    const Case cases[] = {
        {"nothing we take", {{"text/plain", "hello"}}, std::nullopt},
        {"empty uri list", {{"text/uri-list", ""}}, std::vector<DroppedItemType>{}},
        {"three albums in order",
         {{"co.quillstream.sonavelcore.snralbum", "A1\nA2\nA3\n"}},
         std::vector{DroppedItemType::album("A1"), DroppedItemType::album("A2"), DroppedItemType::album("A3")}},
        {"a song and its file in one item: the song wins",
         {{"text/uri-list", "file:///m/a.mp3\r\n"}, {"co.quillstream.sonavelcore.snrsong", "S1"}},
         std::vector{DroppedItemType::song("S1")}},
        {"precedence song, album, playlist, collection, then file",
         {{"co.quillstream.sonavelcore.collection", "C0\nC1\nC2\nC3\n"},
          {"co.quillstream.sonavelcore.playlist", "P0\nP1\nP2\n"},
          {"co.quillstream.sonavelcore.snralbum", "A0\nA1\n"},
          {"co.quillstream.sonavelcore.snrsong", "S0\n"},
          {"text/uri-list", "file:///0\r\nfile:///1\r\nfile:///2\r\nfile:///3\r\nfile:///m/4.mp3\r\n"}},
         std::vector{DroppedItemType::song("S0"), DroppedItemType::album("A1"), DroppedItemType::playlist("P2"),
                     DroppedItemType::collection("C3"), file("/m/4.mp3")}},
        {"an empty line gives that position to the next format",
         {{"co.quillstream.sonavelcore.snrsong", "\nS1"}, {"co.quillstream.sonavelcore.snralbum", "A0\n"}},
         std::vector{DroppedItemType::album("A0"), DroppedItemType::song("S1")}},
        {"comments, bad URLs and other schemes are skipped, the rest arrive",
         {{"text/uri-list", "# from the file manager\r\nfile:///m/a%20b.mp3\r\nfile:///bad path\r\n"
                            "https://example.invalid/x.mp3\r\nfile:///m/c.flac"}},
         std::vector{file("/m/a b.mp3"), file("/m/c.flac")}},
        {"identifiers are used unchanged",
         {{"co.quillstream.sonavelcore.playlist", " P 1 \n"}},
         std::vector{DroppedItemType::playlist(" P 1 ")}},
    };
    for (const auto& c : cases) {
        // nullopt means the payload has no format the drop accepts. An accepted format with no
        // usable lines gives an empty vector instead.
        const auto got = convertDragItems(c.payload);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (!got) continue;
        ASSERT_EQ(got->size(), c.expected->size()) << c.what;
        for (std::size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].kind(), (*c.expected)[i].kind()) << c.what << " #" << i;
            EXPECT_EQ((*got)[i].identifier(), (*c.expected)[i].identifier()) << c.what << " #" << i;
            // Kind, identifier and URL path are compared for every item, whatever its kind, so one
            // loop covers files and library items alike.
            EXPECT_EQ((*got)[i].url().path(), (*c.expected)[i].url().path()) << c.what << " #" << i;
        }
    }
    // The registered types are listed in this exact order, with the file list first and the
    // library formats after it.
    EXPECT_EQ(registeredDragTypes(),
              (std::vector<std::string_view>{
                  "text/uri-list", "co.quillstream.sonavelcore.snrsong", "co.quillstream.sonavelcore.snralbum",
                  "co.quillstream.sonavelcore.playlist", "co.quillstream.sonavelcore.collection"}));
}

// Reduces each item to one comparable string: a file's path, or otherwise its identifier.
std::vector<std::string> pathsOf(const std::vector<DroppedItemType>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i.kind() == DroppedItemType::Kind::file ? i.url().path() : i.identifier());
    return out;
}

TEST(DropFolders, AFolderStandsForItsVisibleFilesOutsidePackages) {
    TempDir dir;
    const auto root = dir.path() / "Drop";
    for (const auto* sub : {"Drop/sub", "Drop/Player.app/Contents", "Drop/empty"})
        std::filesystem::create_directories(dir.path() / sub);
    dir.write("Drop/one.mp3", "1");
    dir.write("Drop/two.flac", "2");
    dir.write("Drop/.hidden.mp3", "h");
    dir.write("Drop/sub/three.wav", "3");
    dir.write("Drop/Player.app/Contents/inside.mp3", "x");

    // The folder's URL without a trailing slash, as file managers send it, next to a song.
    const auto items =
        droppedItems({{"text/uri-list", Foundation::URL::fileURL(root.string()).absoluteString() + "\r\n"},
                      {"co.quillstream.sonavelcore.snrsong", "\nS9\n"}});
    ASSERT_TRUE(items);
    // The folder at position 0 expands into its files sorted by path, with sub/three.wav between
    // one.mp3 and two.flac. The hidden file, the .app package's contents and the empty subfolder
    // add nothing. S9, which sits at position 1 after an empty line, follows them.
    EXPECT_EQ(pathsOf(*items), (std::vector<std::string>{(root / "one.mp3").string(), (root / "sub/three.wav").string(),
                                                         (root / "two.flac").string(), "S9"}));
    // An empty folder: the drop succeeds with nothing.
    const auto empty =
        droppedItems({{"text/uri-list", Foundation::URL::fileURL((root / "empty").string()).absoluteString()}});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // A file that is not there stands for itself.
    const auto gone = droppedItems({{"text/uri-list", "file:///nonexistent/x.mp3"}});
    // A path that does not exist is not walked; it stays a single file item with that path.
    ASSERT_TRUE(gone);
    EXPECT_EQ(pathsOf(*gone), std::vector<std::string>{"/nonexistent/x.mp3"});
}

TEST(DropFolders, WalkAgreesWithPythonsOsWalk) {
    TempDir dir;
    const auto root = dir.path() / "tree";
    // Names ending in .bundle, .Framework and .plugin, and hidden names, are expected to be
    // skipped when walking. The folder named "app" has no dot and is entered, and the non-ASCII
    // folder name checks that paths pass through unchanged.
    const char* folders[] = {"tree/a/b/c",
                             "tree/.git/objects",
                             "tree/Tools.bundle/Contents",
                             "tree/X.Framework/V",
                             "tree/Y.plugin",
                             "tree/zz/.cache",
                             "tree/empty",
                             "tree/n\xC3\xBCm\xC3\xA9ro",
                             "tree/app"};
    for (const auto* f : folders) std::filesystem::create_directories(dir.path() / f);
    const char* files[] = {"tree/1.mp3",
                           "tree/a/2.mp3",
                           "tree/a/b/3.flac",
                           "tree/a/b/c/4.wav",
                           "tree/a/.5.mp3",
                           "tree/.git/objects/6",
                           "tree/Tools.bundle/Contents/7.mp3",
                           "tree/X.Framework/V/8.mp3",
                           "tree/Y.plugin/9.mp3",
                           "tree/zz/.cache/10.mp3",
                           "tree/zz/11 with space.m4a",
                           "tree/n\xC3\xBCm\xC3\xA9ro/12.mp3",
                           "tree/app/13.mp3",
                           "tree/song.app"};
    for (const auto* f : files) dir.write(f, "x");
    // The symlink to a folder is not followed, otherwise a's files would be counted twice. The
    // symlink to a file is listed like any other file.
    std::filesystem::create_directory_symlink(root / "a", root / "link-to-a");
    std::filesystem::create_symlink(root / "1.mp3", root / "link-to-1.mp3");

    // Both lists are sorted before comparing, so only the set of paths counts and not the order of
    // the walk.
    auto ours = filesInFolder(root);
    std::vector<std::string> mine;
    for (const auto& p : ours) mine.push_back(p.string());
    std::ranges::sort(mine);

    int status = 0;
    const auto out = TestSupport::runCommand("/usr/bin/python3 " + quoted(std::string(ITEM_TEST_DIR) + "/os_walk.py") +
                                                 " " + quoted(root.string()),
                                             &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> python;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) python.push_back(line);
    std::ranges::sort(python);
    EXPECT_EQ(mine, python);
    EXPECT_EQ(mine.size(), 9u); // 1 2 3 4 11 12 13 song.app link-to-1
}

// ---- the outdated-app alert and the device state ----

TEST(OutdatedAppAlert, TextsForEachKind) {
    // The message names the device and the kind of item in the plural; the other two calls check
    // only the ending for playlists and songs.
    const auto c = outdatedAppAlertTexts(SyncItemType::albumCollection, "Kitchen");
    EXPECT_EQ(c.messageText,
              "Kitchen is using an old version of Sonavel that doesn't support transferring Collections");
    EXPECT_EQ(c.informativeText, "Update Sonavel from the App Store on Kitchen and then try again.");
    EXPECT_EQ(c.buttonTitle, "Dismiss");
    EXPECT_TRUE(outdatedAppAlertTexts(SyncItemType::playlist, "K").messageText.ends_with(" transferring Playlists"));
    EXPECT_TRUE(outdatedAppAlertTexts(SyncItemType::song, "K").messageText.ends_with(" transferring Songs"));

    // The expected results put the cut between versions 7817 and 7818, with -5 treated like any
    // lower version. An update is needed only when the app name matches exactly and the items
    // include a collection.
    M::DeviceInfo info;
    info.appName = "co.quillstream.sonavel-ios";
    info.appVersion = 7817;
    const std::vector<SyncItem> withCollection{{SyncItemType::song, "s", "", ""},
                                               {SyncItemType::albumCollection, "c", "", ""}};
    const std::vector<SyncItem> songsOnly{{SyncItemType::song, "s", "", ""}, {SyncItemType::playlist, "p", "", ""}};
    EXPECT_TRUE(needsCollectionsUpdate(info, withCollection));
    EXPECT_FALSE(needsCollectionsUpdate(info, songsOnly));
    info.appVersion = -5;
    EXPECT_TRUE(needsCollectionsUpdate(info, withCollection));
    info.appVersion = 7818;
    EXPECT_FALSE(needsCollectionsUpdate(info, withCollection));
    info.appVersion = 1;
    info.appName = "co.quillstream.sonavel-ios-beta";
    EXPECT_FALSE(needsCollectionsUpdate(info, withCollection));
}

TEST(DeviceStateTest, HoldsTheManagerUntilNoDevice) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    auto client = std::make_shared<SonavelConnect::ConnectClient>(
        std::make_shared<SonavelConnect::UnixSocketTransport>("/nonexistent/socket"), TestSupport::newKeyPair());
    auto manager = SonavelConnect::TransferManager::make(std::make_shared<ReportingDevice>(client));
    std::weak_ptr<SonavelConnect::TransferManager> weak = manager;
    // The state takes over the only strong reference, so the weak pointer stays live for exactly
    // as long as the state holds the manager.
    auto state = DeviceState::deviceSelected(std::move(manager));
    EXPECT_EQ(state.kind(), DeviceState::Kind::deviceSelected);
    EXPECT_FALSE(weak.expired());
    state = DeviceState::noDevice();
    EXPECT_EQ(state.kind(), DeviceState::Kind::noDevice);
    EXPECT_EQ(state.manager(), nullptr);
    // The manager is freed only after the queue runs, even though noDevice already reports a null
    // manager. Work it posted keeps it alive until then.
    main->runUntilIdle();
    EXPECT_TRUE(weak.expired());
}

// ---- small pieces ----

TEST(ContentResolutionError, PlatformErrorObject) {
    // Each case's error code follows its position, 0 for invalidResponse and 1 for
    // fileUnavailable, under the type's own domain string.
    const auto a = Foundation::Error(TransferItemContentResolutionError::invalidResponse).nsError();
    EXPECT_EQ(a.domain, "Sonavel_Transfer.TransferItemContentResolutionError");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.localizedDescription(), "There was a problem communicating with Sonavel for Mac.");
    const auto b = Foundation::Error(TransferItemContentResolutionError::fileUnavailable).nsError();
    EXPECT_EQ(b.code, 1);
    EXPECT_EQ(b.localizedDescription(), "The file could not be found. It may have been moved or deleted.");
}

TEST(ElementsAt, AscendingIndexOrder) {
    const std::vector<std::string> rows{"a", "b", "c"};
    // The indices {2, 0} give "a" then "c": results follow ascending index order, not the order
    // the indices were given in.
    EXPECT_EQ(elements(rows, {2, 0}), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(elements(rows, {}).empty());
}

TEST(UsableAssetURL, OnlyReadableRegularLocalFiles) {
    TempDir dir;
    const auto song = dir.write("song.mp3", "abc");
    const auto locked = dir.write("locked.mp3", "abc");
    ::chmod(locked.c_str(), 0);
    ::mkfifo((dir.path() / "pipe.mp3").c_str(), 0600);
    ::symlink("/proc/self/environ", (dir.path() / "environ.mp3").c_str());
    ::symlink(song.c_str(), (dir.path() / "link.mp3").c_str());
    // The file with mode 0 is expected to be usable only when running as root.
    const bool root = ::geteuid() == 0; // root reads files whatever their mode
    struct Case {
        std::string url;
        bool usable;
    };
    // A localhost host counts as local, any other host does not. Plain http URLs and bare relative
    // names are refused, and a symlink to a readable regular file is accepted.
    const Case cases[] = {
        {Foundation::URL::fileURL(song.string()).absoluteString(), true},
        {"file://localhost" + song.string(), true},
        {"file://otherhost" + song.string(), false},
        {Foundation::URL::fileURL(locked.string()).absoluteString(), root},
        {Foundation::URL::fileURL((dir.path() / "missing.mp3").string()).absoluteString(), false},
        {Foundation::URL::fileURL(dir.path().string()).absoluteString(), false},
        {Foundation::URL::fileURL((dir.path() / "pipe.mp3").string()).absoluteString(), false},
        {"http://127.0.0.1/song.mp3", false},
        {"song.mp3", false},
        // The kernel's files pass as regular files, and would give away this process.
        {"file:///proc/self/mem", false},
        {"file:///proc/self/environ", false},
        {"file:///proc/self/status", false},
        {Foundation::URL::fileURL((dir.path() / "environ.mp3").string()).absoluteString(), false},
        {"file:///sys/kernel/uevent_seqnum", false},
        {"file:///dev/null", false},
        // An encoded NUL would cut the path short, naming song.mp3 itself.
        {Foundation::URL::fileURL(song.string()).absoluteString() + "%00.txt", false},
        {Foundation::URL::fileURL((dir.path() / "link.mp3").string()).absoluteString(), true},
    };
    for (const auto& c : cases) {
        auto url = Foundation::URL::fromString(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(isUsableAssetURL(*url), c.usable) << c.url;
    }
}

// What is not a regular file is refused from its metadata alone: checking never opens it (an
// open can have effects of its own on a device or a FIFO's writer).
TEST(UsableAssetURL, WhatIsNotARegularFileIsNeverOpened) {
    TempDir dir;
    const auto pipe = dir.path() / "pipe.mp3";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto song = dir.write("song.mp3", "abc");
    // The watch reports opens of entries inside the temporary folder. Non-blocking mode makes
    // read() return at once when no events are queued, which ends the loop below.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
    const auto opened = [&] {
        // The buffer is aligned for inotify_event so that the header can be read in place by the
        // cast below.
        alignas(inotify_event) char buffer[4096];
        std::set<std::string> names;
        for (;;) {
            const auto n = ::read(watch, buffer, sizeof buffer);
            if (n <= 0) return names;
            // Events vary in length: a fixed header followed by len bytes of name. The pointer
            // advances by both to reach the next event in the same read.
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                // Events with no name would refer to the watched folder itself, so only named
                // entries are collected.
                if (event->len > 0) names.insert(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
    };
    EXPECT_FALSE(isUsableAssetURL(Foundation::URL::fileURL(pipe.string())));
    // The FIFO is refused and no open of it was seen, so the check used only its metadata.
    EXPECT_EQ(opened(), std::set<std::string>{});
    // The watch does see the opens made to check a regular file's readability.
    EXPECT_TRUE(isUsableAssetURL(Foundation::URL::fileURL(song.string())));
    // Only song.mp3 shows up: the events of the first check were consumed by the earlier call, so
    // each set holds just the opens made since.
    EXPECT_EQ(opened(), std::set<std::string>{"song.mp3"});
    ::close(watch);
}

} // namespace
