// Desktop-library items: resolution into items and groups, the song data providers and the
// group containers, against a player's library served over Noise on a Unix socket (the fake
// desktop player's server library with a library route of the test's own), and sent on to the
// fake phone.
//
// The work of a resolution is bounded by counting the allocations made on the thread that
// builds the items (this test's main queue), through a replaced operator new that counts only
// while a test asks it to.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "FakeDesktopPlayer/NoiseTestServer.hpp"
#include "FakePhone.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "ItemFixtures.hpp"
#include "Sonavel_Transfer/items/LibraryItemResolution.hpp"
#include "Sonavel_Transfer/bridge/LibraryLookupClient.hpp"
#include "Sonavel_Transfer/items/LibrarySongDataProvider.hpp"
#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "Sonavel_Transfer/items/TransferItemContentResolutionError.hpp"
#include "Sonavel_Transfer/items/TransferItemGroup.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnectModels/SongContent.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TestSupport/CountedOperatorNew.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;
using namespace Sonavel_Transfer::CoreFixtures;
namespace M = SonavelConnectModels;
using FakeDesktopPlayer::SimpleRequest;
using FakeDesktopPlayer::SimpleResponse;
using SonavelConnect::SyncItem;
using SonavelConnect::SyncItemType;
using SonavelConnect::TransferError;
using SonavelConnect::TransferTask;
using TestSupport::TempDir;

namespace {

// Allocations made on a thread while it counts (CountedAllocations), whatever other threads do.
thread_local bool countingHere = false;
// Running total for this thread, never reset: each CountedAllocations remembers the value at its
// start and reports the difference, so the total only has to grow.
thread_local std::size_t countedHere = 0;

// Hook given to TestSupport::observeAllocations; the size is ignored and only the count matters.
// Because both flags are thread_local, allocations made by the Noise server's or the transport's
// own threads never reach a count, even while the main thread is counting.
void count(std::size_t) {
    if (countingHere) ++countedHere;
}
// The comma expression registers the hook once, during static initialisation and before any test
// runs; the bool exists only to give that call a place to run.
[[maybe_unused]] const bool counting = (TestSupport::observeAllocations(&count), true);

// Counts the allocations this thread makes while it lives.
class CountedAllocations {
public:
    // Reads the total before turning counting on, so the flag change itself adds nothing to the
    // difference.
    CountedAllocations() : before_(countedHere) { countingHere = true; }
    ~CountedAllocations() { countingHere = false; }
    // Copying is deleted so exactly one object turns counting on and off for its scope.
    CountedAllocations(const CountedAllocations&) = delete;
    CountedAllocations& operator=(const CountedAllocations&) = delete;
    // Only meaningful while the object lives; the large-collection test reads it inside the scope
    // before the destructor turns counting off.
    std::size_t count() const { return countedHere - before_; }

private:
    std::size_t before_;
};

} // namespace

namespace {

// Sent as the bearer credential of every lookup; the resolution test checks the Authorization
// header is "Bearer " followed by this value.
constexpr const char* token = "header.payload.signature";
// The subsystem that syncUtilsLines filters on, together with the "SyncUtils" category.
constexpr const char* appSubsystem = "co.quillstream.SonavelTransfer-macOS";

// Splits on commas and drops empty pieces, but keeps repeats: "A,,A" gives {"A","A"}, and "" gives
// nothing, so an empty query value asks for no identifiers.
std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// Parses the part after '?' into decoded key/value pairs; a repeated key keeps its last value. For
// "/v0/library?songs=&albums=A" this gives {songs:"", albums:"A"}; a target with no '?' gives an
// empty map.
std::map<std::string, std::string> queryOf(const std::string& target) {
    std::map<std::string, std::string> items;
    const auto q = target.find('?');
    if (q == std::string::npos) return items;
    std::size_t start = q + 1;
    while (start <= target.size()) {
        auto amp = target.find('&', start);
        if (amp == std::string::npos) amp = target.size();
        const auto item = target.substr(start, amp - start);
        const auto eq = item.find('=');
        // With no '=' the whole piece is the key and the value is empty; a piece that fails
        // percent-decoding becomes an empty string rather than being dropped.
        items[Foundation::percentDecode(item.substr(0, eq)).value_or("")] =
            eq == std::string::npos ? "" : Foundation::percentDecode(item.substr(eq + 1)).value_or("");
        start = amp + 1;
    }
    return items;
}

SimpleResponse jsonResponse(unsigned status, std::string body) {
    SimpleResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// The desktop player's library as the test sets it up, answered on "/v0/library".
struct Library {
    // Keyed by song identifier; the lookup answers only identifiers present here.
    std::map<std::string, M::LibrarySongDetails> songs;
    std::map<std::string, M::LibraryAlbumDetails> albums;
    std::map<std::string, M::LibraryPlaylistDetails> playlists;
    std::map<std::string, M::LibraryCollectionDetails> collections;
    std::optional<std::vector<M::LibrarySongDetails>> songAnswer; // answered whatever is asked
    unsigned failWith = 0;                                        // a status to answer instead
    // Every request's target and Authorization header, in arrival order, including requests
    // answered 404 or with failWith.
    std::vector<std::string> targets;
    std::vector<std::string> authorizations;
};

// Serves the fixture's Library on a Unix socket. The handler runs on the server's threads while
// the test edits from the main thread, so every access goes through mutex_. mutex_ and library_
// are declared before server_, so they are built before the server starts and outlive it when
// members are destroyed.
class LibraryServer {
public:
    explicit LibraryServer(std::string socketPath)
        : server_(TestSupport::newKeyPair(),
                  FakeDesktopPlayer::httpHandler([this](const SimpleRequest& r) { return route(r); })) {
        // A failed listen is reported as a test failure but construction goes on, so the test
        // still runs and fails on its first request.
        if (auto listening = server_.listenUnix(socketPath); !listening) ADD_FAILURE() << listening.error();
        server_.start();
    }
    ~LibraryServer() { server_.stop(); }

    // Runs f on the library under the lock; f must not call edit or snapshot itself, since the
    // mutex is not recursive.
    template <class F>
    void edit(F f) {
        std::lock_guard lock(mutex_);
        f(library_);
    }
    // Returns a copy so the test can read it without holding the lock while the server keeps
    // answering.
    Library snapshot() const {
        std::lock_guard lock(mutex_);
        return library_;
    }
    // Connections ever opened, not requests; zero shows that nothing was even dialled.
    std::size_t connections() const { return server_.totalConnections(); }

private:
    // The request is recorded before any check, so a wrong path or a failing status still shows in
    // targets. The path check comes before failWith, so an unknown route answers 404 even when a
    // failure status is set.
    SimpleResponse route(const SimpleRequest& r) {
        std::lock_guard lock(mutex_);
        library_.targets.push_back(r.target);
        library_.authorizations.push_back(r.header("Authorization"));
        if (r.method != "GET" || !r.target.starts_with("/v0/library?")) return jsonResponse(404, "{}");
        if (library_.failWith) return jsonResponse(library_.failWith, "{}");
        auto query = queryOf(r.target);
        M::LibraryLookupResponse answer;
        // For each comma-separated identifier under key, in request order, appends the matching
        // entry; unknown identifiers are skipped and repeats are answered twice. operator[] turns
        // a missing key into "", which selects nothing.
        const auto pick = [&](const auto& table, const std::string& key, auto& out) {
            for (const auto& id : splitCommas(query[key])) {
                if (auto it = table.find(id); it != table.end()) out.push_back(it->second);
            }
        };
        pick(library_.songs, "songs", answer.songs);
        // When set, replaces the picked songs entirely, even with an empty list; this is how the
        // provider tests answer songs the request never named.
        if (library_.songAnswer) answer.songs = *library_.songAnswer;
        pick(library_.albums, "albums", answer.albums);
        pick(library_.playlists, "playlists", answer.playlists);
        pick(library_.collections, "collections", answer.collections);
        // If encoding fails, the body falls back to "{}".
        return jsonResponse(200, Foundation::JSONEncoder().encodeToString(answer).value_or("{}"));
    }

    mutable std::mutex mutex_;
    Library library_;
    FakeDesktopPlayer::NoiseTestServer server_;
};

// Song summary with a fixed artist and an empty last field, enough for the resolution to build an
// item.
M::LibrarySongSummary summary(const std::string& id, const std::string& title) { return {id, title, "Artist", {}}; }

// Members are built in declaration order: the manual main queue is made current before the client
// and lookup exist, and the server listens before the client is created. They are destroyed in
// reverse, so lookup and client go before the server and the queue.
class LibraryItemTest : public ::testing::Test {
protected:
    // Every other member relies on the temporary directory having been created.
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
    void TearDown() override {
        // Drops the fixture's reference to the lookup, then drains the main queue so any work
        // already posted runs while the server, client and queue still exist.
        lookup.reset();
        main->runUntilIdle();
    }

    // A song of the library with a real local file of distinct bytes.
    M::LibrarySongDetails addSong(const std::string& id, const std::string& album = {},
                                  const std::string& albumArtist = {}) {
        // Each song gets its own file under library/, named by its identifier.
        const auto file = dir.path() / "library" / (id + ".mp3");
        std::filesystem::create_directories(file.parent_path());
        std::string bytes;
        // The length and byte pattern depend on the identifier's length: "s1" gives 3000 + 2*517 =
        // 4034 bytes, then the identifier is appended (4036). The appended identifier makes two
        // songs with same-length identifiers differ too, so the end-to-end byte comparison catches
        // a swapped file.
        for (std::size_t i = 0; i < 3000 + id.size() * 517; ++i)
            bytes += static_cast<char>((i * 31 + id.size()) & 0xFF);
        bytes += id;
        // The temporary stream is flushed and closed at the end of this statement, before the
        // server can hand out the file's URL.
        std::ofstream(file, std::ios::binary) << bytes;
        M::LibrarySongDetails song;
        song.identifier = id;
        song.assetURL = Foundation::URL::fileURL(file.string());
        song.metadata.identifier = id;
        song.metadata.title = "Title " + id;
        song.metadata.artist = "Artist " + id;
        // Album fields are set only when given, so songs added without them exercise the fallback
        // subtitle texts.
        if (!album.empty()) song.metadata.albumTitle = album;
        if (!albumArtist.empty()) song.metadata.albumArtist = albumArtist;
        song.metadata.duration = 1.5;
        // Registers the song under the server's lock and returns a copy the test can alter and
        // register again.
        server.edit([&](Library& l) { l.songs[id] = song; });
        return song;
    }

    // Starts a resolution whose callback fills result, then drives the manual main queue until it
    // arrives. On timeout it records a failure and returns an empty optional, which the callers'
    // assertions then reject.
    std::optional<ResolvedItems> resolve(const std::vector<std::string>& albums,
                                         const std::vector<std::string>& playlists,
                                         const std::vector<std::string>& collections) {
        std::optional<ResolvedItems> result;
        resolveLibraryItems(albums, playlists, collections, lookup, token,
                            [&](ResolvedItems r) { result = std::move(r); });
        if (!main->runUntil([&] { return result.has_value(); })) ADD_FAILURE() << "no resolution in time";
        return result;
    }

    // The app's "SyncUtils" log messages in the order they were recorded.
    std::vector<std::string> syncUtilsLines() const {
        std::vector<std::string> out;
        for (const auto& e : recorder.entries()) {
            if (e.subsystem == appSubsystem && e.category == "SyncUtils") out.push_back(e.message);
        }
        return out;
    }

    // Nothing posted to this queue runs until the test calls one of its run methods.
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    SystemLog::MemoryRecorder recorder;
    TempDir dir;
    // One socket path inside the temporary directory, shared by the server's listener and the
    // client's transport.
    std::string socketPath = dir.path("connect");
    LibraryServer server{socketPath};
    std::shared_ptr<SonavelConnect::ConnectClient> client = std::make_shared<SonavelConnect::ConnectClient>(
        std::make_shared<SonavelConnect::UnixSocketTransport>(socketPath), TestSupport::newKeyPair());
    // The one lookup shared by resolutions and song providers, speaking to the library server
    // through the Connect client.
    std::shared_ptr<LibraryLookupClient> lookup = std::make_shared<ConnectLibraryLookup>(client);
};

// ---- resolution ----

TEST_F(LibraryItemTest, NothingToResolveMakesNoRequest) {
    // Three empty lists: a successful, empty result.
    auto result = resolve({}, {}, {});
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->empty());
    EXPECT_EQ(syncUtilsLines(), (std::vector<std::string>{"resolving items: albums=[] playlists=[] collections=[]",
                                                          "no items to resolve, skipping"}));
    // No connection at all, not just no request.
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(LibraryItemTest, AlbumsThenPlaylistsThenCollectionsWithGroupsAndLogLines) {
    addSong("s1", "Record", "Band");
    addSong("s2", "Record", "Band");
    addSong("p1");
    addSong("p2");
    addSong("p3");
    // Files for the collection's four songs, so their items can be built like the others.
    for (const auto* id : {"c1", "c2", "c3", "c4"}) addSong(id);
    server.edit([](Library& l) {
        // Album "A" with songs s1 and s2; the last field is the album's extra list.
        l.albums["A"] = {"A", "Record", "Band", {summary("s1", "One"), summary("s2", "Two")}, {"Rock"}};
        l.playlists["P"] = {"P", "Mix", {summary("p1", "P One"), summary("p2", "P Two"), summary("p3", "P Three")}};
        l.collections["C"] = {"C",
                              "Shelf",
                              {{"CA1", "First", "X", {summary("c1", "C One"), summary("c2", "C Two")}, {}},
                               {"CA2", "Second", "Y", {summary("c3", "C Three"), summary("c4", "C Four")}, {}}}};
    });
    // The arguments' order does not change the result's; a repeated identifier is asked once.
    auto result = resolve({"A", "A"}, {"P"}, {"C"});
    // The error's description is printed only when a result exists at all.
    ASSERT_TRUE(result && *result) << (result ? result->error().errorDescription() : "");
    const auto& items = **result;

    const auto snapshot = server.snapshot();
    // A duplicate album and three kinds of container still make a single request.
    ASSERT_EQ(snapshot.targets.size(), 1u);
    // Parameters come in the order songs, albums, playlists, collections; the repeated "A" appears
    // once and songs is empty because only containers were asked for.
    EXPECT_EQ(snapshot.targets[0], "/v0/library?songs=&albums=A&playlists=P&collections=C");
    EXPECT_EQ(snapshot.authorizations[0], std::string("Bearer ") + token);

    struct Expected {
        std::string id, title, subtitle;
        std::optional<std::string> group;
    };
    // Album title and album artist joined by the separator the album items use.
    const std::string albumSubtitle = "Record \u2013\u00A0Band";
    // Album songs carry no group; playlist and collection songs are grouped under their
    // container's identifier and show its title as subtitle. The order is albums, then playlists,
    // then collections, each in its listed order.
    const std::vector<Expected> expected{
        {"s1", "One", albumSubtitle, std::nullopt},
        {"s2", "Two", albumSubtitle, std::nullopt},
        {"p1", "P One", "Mix", "P"},
        {"p2", "P Two", "Mix", "P"},
        {"p3", "P Three", "Mix", "P"},
        {"c1", "C One", "Shelf", "C"},
        {"c2", "C Two", "Shelf", "C"},
        {"c3", "C Three", "Shelf", "C"},
        {"c4", "C Four", "Shelf", "C"},
    };
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_NE(std::dynamic_pointer_cast<TransferItem>(items[i]), nullptr);
        EXPECT_EQ(items[i]->persistentId(), expected[i].id);
        EXPECT_EQ(items[i]->title(), expected[i].title) << expected[i].id;
        EXPECT_EQ(items[i]->subtitle(), expected[i].subtitle) << expected[i].id;
        // No item has started before it is handed to a transfer manager.
        EXPECT_EQ(items[i]->status(), TransferTask::Status::pending);
        const auto group = items[i]->taskGroup();
        // Compares the group's identifier, or no group, in a single optional.
        EXPECT_EQ(group ? std::optional(group->persistentId()) : std::nullopt, expected[i].group) << expected[i].id;
        if (group) {
            EXPECT_NE(std::dynamic_pointer_cast<TransferItemGroup>(group), nullptr);
        }
    }
    // One group per playlist and collection, its members in order, held only by them.
    const auto playlistGroup = items[2]->taskGroup();
    ASSERT_EQ(playlistGroup->liveMembers().size(), 3u);
    // Pointer equality: the group holds the very item objects the resolution returned, in order.
    EXPECT_EQ(playlistGroup->liveMembers()[2], items[4]);
    // c1 and c4 come from different albums of the collection yet share a group: one group per
    // collection, not per album.
    EXPECT_EQ(items[5]->taskGroup(), items[8]->taskGroup());

    // The start line echoes the arguments as given, including the repeated "A"; the final line
    // lists every item, with its container when it has one.
    EXPECT_EQ(syncUtilsLines(),
              (std::vector<std::string>{"resolving items: albums=[A,A] playlists=[P] collections=[C]",
                                        "finished resolving items: [\n  {s1},\n  {s2},\n  {p1 container=P},\n  "
                                        "{p2 container=P},\n  {p3 container=P},\n  {c1 container=C},\n  "
                                        "{c2 container=C},\n  {c3 container=C},\n  {c4 container=C}\n]"}));
}

// Each member keeps only the texts of its container: the work of resolving a large collection,
// counted as the allocations made where the items are built, grows with its songs, not with their
// square (each song used to copy the whole collection: thousands of allocations a song).
TEST_F(LibraryItemTest, ALargeCollectionResolvesWithoutACopyPerSong) {
    // 1000 albums of 10 songs each: 10000 items from one collection.
    M::LibraryCollectionDetails shelf{"C", "Shelf", {}};
    for (int a = 0; a < 1000; ++a) {
        M::LibraryAlbumDetails album{"CA" + std::to_string(a), "Album " + std::to_string(a), "Band", {}, {}};
        for (int s = 0; s < 10; ++s) {
            const auto id = "c" + std::to_string(a) + "-" + std::to_string(s);
            album.songs.push_back(summary(id, "Song " + id));
        }
        shelf.albums.push_back(std::move(album));
    }
    server.edit([&](Library& l) { l.collections["C"] = shelf; });
    std::optional<ResolvedItems> result;
    std::size_t allocations = 0;
    {
        // Only this thread counts, and it is the thread that runs the main queue where the items
        // are built; server and transport threads are excluded.
        const CountedAllocations counted;
        result = resolve({}, {}, {"C"});
        // Read before leaving the scope that turns counting off.
        allocations = counted.count();
    }
    ASSERT_TRUE(result && *result) << (result ? result->error().errorDescription() : "");
    ASSERT_EQ((*result)->size(), 10000u);
    // An item, its provider and its log line cost a handful of allocations; a copy of the
    // collection costs over two thousand.
    constexpr std::size_t perSong = 30;
    // On failure the message prints the average number of allocations per song.
    EXPECT_LE(allocations, perSong * 10000u) << allocations / 10000 << " allocations a song";
    // The last item is the last album's last song, so order holds across all 1000 albums.
    EXPECT_EQ((*result)->back()->persistentId(), "c999-9");
    EXPECT_EQ((*result)->back()->subtitle(), "Shelf");
    // The first and last songs, from albums 0 and 999, share the collection's one group.
    EXPECT_EQ((*result)->front()->taskGroup(), (*result)->back()->taskGroup());
}

TEST_F(LibraryItemTest, AFailedLookupIsLoggedAndHandedBack) {
    // Every library request answers 503 from now on.
    server.edit([](Library& l) { l.failWith = 503; });
    auto result = resolve({"A"}, {}, {"C1", "C2"});
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    // A 503 from the library arrives as sessionUnavailable.
    EXPECT_EQ(result->error().kind(), TransferError::Kind::sessionUnavailable);
    const auto lines = syncUtilsLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "resolving items: albums=[A] playlists=[] collections=[C1,C2]");
    // The error line embeds the same description the returned error gives.
    EXPECT_EQ(lines[1], "error resolving items: Error Domain=SonavelConnect.TransferError Code=4 \"" +
                            result->error().errorDescription() + "\"");
}

TEST_F(LibraryItemTest, ItemsOfSyncSongsAndDroppedSongIds) {
    const std::vector<SyncItem> sync{{SyncItemType::song, "x1", "Sync One", "Someone"},
                                     {SyncItemType::song, "x2", "Sync Two", ""}};
    // Sync songs keep the sync item's title and artist as title and subtitle.
    const auto fromSync = TransferItem::items(sync, lookup, token);
    ASSERT_EQ(fromSync.size(), 2u);
    EXPECT_EQ(fromSync[0]->persistentId(), "x1");
    EXPECT_EQ(fromSync[0]->title(), "Sync One");
    EXPECT_EQ(fromSync[0]->subtitle(), "Someone");
    // A repeated identifier gives a second item; dropped identifiers use the identifier as title
    // and an empty subtitle.
    const auto fromIds = TransferItem::items(std::vector<std::string>{"d1", "d2", "d1"}, lookup, token);
    ASSERT_EQ(fromIds.size(), 3u);
    EXPECT_EQ(fromIds[2]->persistentId(), "d1");
    EXPECT_EQ(fromIds[2]->title(), "d1");
    EXPECT_EQ(fromIds[2]->subtitle(), "");
    EXPECT_EQ(server.connections(), 0u); // nothing is asked before the items run
}

// ---- the song providers ----

TEST_F(LibraryItemTest, ProviderAnswersTheFileTheRecordAsReceivedAndTexts) {
    // Artist and album title are removed below to exercise the fallback subtitle.
    auto song = addSong("sx");
    song.metadata.artist.reset();
    song.metadata.albumTitle.reset();
    song.metadata.trackNumber = 4;
    song.metadata.artwork = Foundation::Data(16, 0x7F);
    // Registers the altered copy in place of the one addSong stored.
    server.edit([&](Library& l) { l.songs["sx"] = song; });

    auto result = runProvider(makeLibrarySongDataProvider(lookup, token, std::string("sx")));
    ASSERT_TRUE(result && *result) << (*result).error().localizedDescription();
    const auto& p = **result;
    EXPECT_EQ(p.assetURL, *song.assetURL);
    EXPECT_EQ(p.containerType, "song_container");
    // The container is the song's metadata exactly as the library returned it, compared through
    // its JSON encoding.
    EXPECT_EQ(Foundation::JSONEncoder().encodeToString(p.container),
              Foundation::JSONEncoder().encodeToString(song.metadata));
    EXPECT_EQ(p.title, "Title sx");
    // With no album title or artist, both halves of the subtitle fall back to fixed texts.
    EXPECT_EQ(p.subtitle, "Untitled Album \u2014 Unknown Artist");
    const auto snapshot = server.snapshot();
    ASSERT_EQ(snapshot.targets.size(), 1u);
    // A song provider asks only for its own song, leaving the container parameters empty.
    EXPECT_EQ(snapshot.targets[0], "/v0/library?songs=sx&albums=&playlists=&collections=");

    // A sync song without an artist shows the sync item's subtitle.
    auto sync = runProvider(makeLibrarySongDataProvider(lookup, token, SyncItem{SyncItemType::song, "sx", "S", "Sub"}));
    ASSERT_TRUE(sync && *sync);
    EXPECT_EQ((*sync)->title, "Title sx");
    EXPECT_EQ((*sync)->subtitle, "Sub");
}

TEST_F(LibraryItemTest, ProviderFailuresAndTheFirstSongRule) {
    const auto good = addSong("good");
    // Every variant starts as a copy of good, so each case differs from a working song in one
    // field only.
    auto noURL = good;
    noURL.identifier = "nourl";
    noURL.assetURL.reset();
    auto remote = good;
    remote.assetURL = Foundation::URL::fromString("https://127.0.0.1/good.mp3");
    auto gone = good;
    // Points into the library folder at a file that was never written.
    gone.assetURL = Foundation::URL::fileURL((dir.path() / "library" / "gone.mp3").string());
    auto folder = good;
    // Points at the library directory itself.
    folder.assetURL = Foundation::URL::fileURL((dir.path() / "library").string());
    auto other = good;
    other.identifier = "other";
    other.metadata.title = "The Other";

    using R = TransferItemContentResolutionError;
    struct Case {
        const char* what;
        std::optional<std::vector<M::LibrarySongDetails>> answer;
        unsigned failWith;
        std::optional<R> error;
        std::optional<TransferError::Kind> transferError;
        std::string title;
    };
    // Each case sets the library's answer and failure status; a case expects a content error, a
    // transfer error, or success with a given title.
    const Case cases[] = {
        {"no song listed", std::vector<M::LibrarySongDetails>{}, 0, R::invalidResponse, std::nullopt, ""},
        {"no asset URL", std::vector{noURL}, 0, R::fileUnavailable, std::nullopt, ""},
        {"not a file URL", std::vector{remote}, 0, R::fileUnavailable, std::nullopt, ""},
        {"a file that is gone", std::vector{gone}, 0, R::fileUnavailable, std::nullopt, ""},
        {"a folder", std::vector{folder}, 0, R::fileUnavailable, std::nullopt, ""},
        {"two songs: the first is used", std::vector{other, good}, 0, std::nullopt, std::nullopt, "The Other"},
        {"503", std::nullopt, 503, std::nullopt, TransferError::Kind::sessionUnavailable, ""},
        {"500", std::nullopt, 500, std::nullopt, TransferError::Kind::internal, ""},
    };
    // Each case sets both fields, so the previous case's answer or status never carries over.
    for (const auto& c : cases) {
        server.edit([&](Library& l) {
            l.songAnswer = c.answer;
            l.failWith = c.failWith;
        });
        // Always asks for "good"; songAnswer decides what comes back whatever is asked.
        auto result = runProvider(makeLibrarySongDataProvider(lookup, token, std::string("good")));
        ASSERT_TRUE(result) << c.what;
        if (c.error) {
            ASSERT_FALSE(*result) << c.what;
            // Content errors are checked by their type, not by text.
            const auto* e = result->error().as<R>();
            ASSERT_NE(e, nullptr) << c.what << ": " << result->error().localizedDescription();
            EXPECT_EQ(*e, *c.error) << c.what;
        } else if (c.transferError) {
            ASSERT_FALSE(*result) << c.what;
            const auto* e = result->error().as<TransferError>();
            ASSERT_NE(e, nullptr) << c.what << ": " << result->error().localizedDescription();
            EXPECT_EQ(e->kind(), *c.transferError) << c.what;
        } else {
            ASSERT_TRUE(*result) << c.what << ": " << result->error().localizedDescription();
            EXPECT_EQ((*result)->title, c.title) << c.what;
        }
    }
}

// ---- group containers ----

// A phone that answers "/v0/resolve-albums" slowly and records each request's albums and how
// many were in flight at once; one request of the run can be made to fail.
class ResolvingPhone {
public:
    explicit ResolvingPhone(std::string socketPath)
        : server_(TestSupport::newKeyPair(),
                  FakeDesktopPlayer::httpHandler([this](const SimpleRequest& r) { return route(r); })) {
        if (auto listening = server_.listenUnix(socketPath); !listening) ADD_FAILURE() << listening.error();
        server_.start();
    }
    ~ResolvingPhone() { server_.stop(); }
    // -1 matches no request, since indices start at 0.
    std::atomic<int> failRequest{-1}; // the index of the request to answer 503
    // A copy taken under the lock, in arrival order.
    std::vector<std::vector<std::string>> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    int maxInFlight() const { return maxInFlight_.load(); }

private:
    SimpleResponse route(const SimpleRequest& r) {
        // Counts this request as in flight and raises the recorded maximum if it is the highest
        // yet.
        const int now = ++inFlight_;
        maxInFlight_.store(std::max(maxInFlight_.load(), now));
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // room for an overlapping request to show
        // The albums arrive as JSON in the "content" query parameter; if that fails to decode, the
        // request is still recorded, with no albums.
        auto content = Foundation::JSONDecoder().decode<std::vector<M::AlbumContent>>(queryOf(r.target)["content"]);
        int index;
        std::vector<std::string> ids;
        M::ResolveAlbumsResponse answer;
        if (content) {
            for (const auto& a : *content) {
                ids.push_back(a.id);
                // Odd-numbered albums are known to the phone; "dup" is answered by every request.
                if (a.id.back() % 2 == 1) answer.resolvedAlbums[a.id] = {"phone-" + a.id};
            }
        }
        {
            std::lock_guard lock(mutex_);
            // The index is taken under the same lock as the append, so it equals the request's
            // arrival order.
            index = static_cast<int>(batches_.size());
            batches_.push_back(ids);
        }
        // Added to every answer, even to requests that did not list "dup", tagged with the
        // request's index so the test can see which answer was kept.
        answer.resolvedAlbums["dup"] = {"phone-dup-" + std::to_string(index)};
        // Leaves the in-flight count before answering, on the failing path as well.
        --inFlight_;
        // The request is already recorded, so a failed batch still appears in batches().
        if (index == failRequest.load()) return jsonResponse(503, "{}");
        return jsonResponse(200, Foundation::JSONEncoder().encodeToString(answer).value_or("{}"));
    }
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> batches_;
    std::atomic<int> inFlight_{0}, maxInFlight_{0};
    // Declared last, so the server is stopped and destroyed before the state its handler uses.
    FakeDesktopPlayer::NoiseTestServer server_;
};

TEST(CollectionContainer, BatchesOfTenOneAfterAnotherFirstAnswerWins) {
    TempDir dir;
    ResolvingPhone phone(dir.path("phone"));
    auto device = std::make_shared<SonavelConnect::TransferDevice>(std::make_shared<SonavelConnect::ConnectClient>(
        std::make_shared<SonavelConnect::UnixSocketTransport>(dir.path("phone")), TestSupport::newKeyPair()));
    M::LibraryCollectionDetails collection{"C", "Shelf", {}};
    // 24 albums plus "dup" make 25, which split into batches of 10, 10 and 5.
    for (int i = 0; i < 24; ++i) collection.albums.push_back({"al" + std::to_string(i), "T", "A", {}, {}});
    collection.albums.push_back({"dup", "D", "A", {}, {}});

    using Reply = std::expected<SonavelConnect::GroupDataProvider<M::Collection_V0>, Foundation::Error>;
    // The Waiter blocks this thread until the callback delivers; this test has no main queue to
    // drive.
    TestSupport::Waiter<Reply> w;
    collectionContainer(collection, device, token, w.callback());
    auto result = w.wait();
    ASSERT_TRUE(result && *result) << (*result).error().localizedDescription();
    const auto batches = phone.batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 10u);
    EXPECT_EQ(batches[1].size(), 10u);
    EXPECT_EQ(batches[2].size(), 5u);
    EXPECT_EQ(batches[0].front(), "al0");
    EXPECT_EQ(batches[2].back(), "dup");
    // Batches are sent one after another, never overlapping.
    EXPECT_EQ(phone.maxInFlight(), 1);
    const auto& c = (*result)->container;
    EXPECT_EQ((*result)->containerType, "collection_container");
    EXPECT_EQ(c.identifier, "C");
    EXPECT_EQ(c.title, "Shelf");
    ASSERT_EQ(c.albumIds.size(), 25u);
    // An album the phone did not resolve keeps its library identifier.
    EXPECT_EQ(c.albumIds[0], "al0");
    EXPECT_EQ(c.albumIds[1], "phone-al1");
    EXPECT_EQ(c.albumIds[23], "phone-al23");
    EXPECT_EQ(c.albumIds[24], "phone-dup-0"); // answered by all three: the first answer stays

    // The second request fails: the third is never sent, and the run fails with that error.
    ResolvingPhone failing(dir.path("phone2"));
    // The second request, index 1, answers 503.
    failing.failRequest = 1;
    auto device2 = std::make_shared<SonavelConnect::TransferDevice>(std::make_shared<SonavelConnect::ConnectClient>(
        std::make_shared<SonavelConnect::UnixSocketTransport>(dir.path("phone2")), TestSupport::newKeyPair()));
    TestSupport::Waiter<Reply> w2;
    collectionContainer(collection, device2, token, w2.callback());
    auto failed = w2.wait();
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    const auto* e = failed->error().as<TransferError>();
    ASSERT_NE(e, nullptr) << failed->error().localizedDescription();
    EXPECT_EQ(e->kind(), TransferError::Kind::sessionUnavailable);
    // A run of its own after the failure, one batch: once the phone has answered it, a third
    // batch sent on the failure would have reached the phone before it.
    M::LibraryCollectionDetails probe{"P", "Probe", {}};
    probe.albums.push_back({"probe-album", "T", "A", {}, {}});
    TestSupport::Waiter<Reply> probed;
    collectionContainer(probe, device2, token, probed.callback());
    const auto probeResult = probed.wait();
    ASSERT_TRUE(probeResult && *probeResult);
    const auto sent = failing.batches();
    // Two batches from the failed run and the probe's: nothing else reached the phone.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], std::vector<std::string>{"probe-album"});

    // No albums: no request, an empty list.
    TestSupport::Waiter<Reply> w3;
    // No albums: success with an empty list and no request.
    collectionContainer({"E", "Empty", {}}, device2, token, w3.callback());
    auto empty = w3.wait();
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->container.albumIds.empty());
    EXPECT_EQ(failing.batches().size(), 3u);
}

// A member whose found identifier the test sets.
class FoundTask : public TransferTask {
public:
    // Empty title and subtitle and a provider that ignores its reply; only resolvedIds matters to
    // the container.
    FoundTask(std::string id, std::optional<std::string> found)
        : TransferTask(std::move(id), "", "", [](ProviderReply) {}), found_(std::move(found)) {}
    // Reports the phone identifier the test chose, or none.
    SonavelConnect::ResolvedIds resolvedIds() const override { return {found_}; }

private:
    std::optional<std::string> found_;
};

TEST(PlaylistContainer, PhoneIdentifiersWhereMembersFoundTheSong) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    // Song order a, b, a, c, d: a repeats, and d has no member task at all.
    const M::LibraryPlaylistDetails playlist{
        "P", "Mix", {summary("a", ""), summary("b", ""), summary("a", ""), summary("c", ""), summary("d", "")}};
    const std::vector<std::shared_ptr<TransferTask>> members{
        std::make_shared<FoundTask>("a", "phone-a"), std::make_shared<FoundTask>("b", "phone-b"),
        std::make_shared<FoundTask>("c", "phone-c"), std::make_shared<FoundTask>("c", std::nullopt)};
    std::optional<std::expected<SonavelConnect::GroupDataProvider<M::Playlist_V0>, Foundation::Error>> result;
    std::mutex mutex;
    // The reply is stored under the mutex because it may arrive on another thread while the main
    // thread checks it.
    playlistContainer(playlist, members, [&](auto r) {
        {
            std::lock_guard lock(mutex);
            result = std::move(r);
        }
        main->post([] {}); // the answer comes from a worker: wake the main queue's wait
    });
    ASSERT_TRUE(main->runUntil([&] {
        std::lock_guard lock(mutex);
        return result.has_value();
    }));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->containerType, "playlist_container");
    // Repeats stay; a later member without a found song clears its identifier.
    EXPECT_EQ((*result)->container.songIds, (std::vector<std::string>{"phone-a", "phone-b", "phone-a", "c", "d"}));
}

// ---- end to end: library items to the fake phone ----

TEST_F(LibraryItemTest, SongsAnAlbumAPlaylistAndACollectionOf25AlbumsReachTheFakePhone) {
    std::filesystem::create_directories(dir.path() / "phone");
    FakePhone::Options options;
    options.store = dir.path() / "phone";
    // Start failure aborts the test with the phone's error message.
    auto started = FakePhone::Phone::start(options);
    ASSERT_TRUE(started) << started.error();
    auto phone = std::move(*started);

    std::vector<std::string> sent;
    // Two dropped songs, an album of two, a playlist of three, a collection of 25 one-song
    // albums whose songs carry their album's title and artist (so the phone can match them).
    addSong("drop1");
    addSong("drop2");
    addSong("alb1", "Record", "Band");
    addSong("alb2", "Record", "Band");
    for (const auto* id : {"pl1", "pl2", "pl3"}) addSong(id);
    M::LibraryCollectionDetails collection{"COL", "Shelf", {}};
    // Each of the 25 albums has one song whose album title and artist match its album.
    for (int i = 0; i < 25; ++i) {
        const auto id = "col" + std::to_string(i);
        addSong(id, "Album " + std::to_string(i), "Artist " + std::to_string(i));
        collection.albums.push_back({"CA" + std::to_string(i),
                                     "Album " + std::to_string(i),
                                     "Artist " + std::to_string(i),
                                     {summary(id, id)},
                                     {}});
    }
    server.edit([&](Library& l) {
        l.albums["ALB"] = {"ALB", "Record", "Band", {summary("alb1", "One"), summary("alb2", "Two")}, {}};
        l.playlists["PL"] = {
            "PL", "Mix", {summary("pl1", ""), summary("pl2", ""), summary("pl3", ""), summary("pl1", "")}};
        l.collections["COL"] = collection;
    });

    auto resolved = resolve({"ALB"}, {"PL"}, {"COL"});
    ASSERT_TRUE(resolved && *resolved);
    auto items = **resolved;
    // Dropped songs are added after the resolved items, as items of identifiers.
    for (auto& item : TransferItem::items(std::vector<std::string>{"drop1", "drop2"}, lookup, token))
        items.push_back(item);
    // 2 album songs + 4 playlist songs + 25 collection songs + 2 dropped songs = 33.
    ASSERT_EQ(items.size(), 2u + 3u + 25u + 2u + 1u); // the playlist lists pl1 twice: two items

    const auto endpoint = phone->endpoint();
    auto phoneClient = std::make_shared<SonavelConnect::ConnectClient>(
        std::make_shared<SonavelConnect::TCPTransport>(endpoint.host, endpoint.port), TestSupport::newKeyPair());
    auto device = SonavelConnect::TransferDevice::make(phoneClient, "Fake Phone", "FakePhone_1");
    auto manager = SonavelConnect::TransferManager::make(device);
    manager->addTasks(items);
    // Drives the main queue until every item reaches a finished state, allowing up to 120 seconds.
    ASSERT_TRUE(main->runUntil(
        [&] { return std::ranges::all_of(items, [](const auto& t) { return TransferTask::isFinished(t->status()); }); },
        std::chrono::seconds(120)));
    for (const auto& item : items) {
        // Finished is not enough: every item must also have completed, with its error printed
        // otherwise.
        EXPECT_TRUE(TransferTask::isComplete(item->status()))
            << item->persistentId() << ": " << (item->error() ? item->error()->localizedDescription() : "");
    }
    // Every song's file stored byte for byte.
    const auto library = server.snapshot();
    for (const auto& item : items) {
        // at() throws for an unknown identifier; every item's identifier is one of the library's
        // songs.
        const auto& song = library.songs.at(item->persistentId());
        std::ifstream original(song.assetURL->path(), std::ios::binary);
        std::ifstream stored(phone->songFolder(item->persistentId()) / "audio.mp3", std::ios::binary);
        ASSERT_TRUE(stored) << item->persistentId() << ": nothing stored";
        const std::string a{std::istreambuf_iterator<char>(original), {}};
        const std::string b{std::istreambuf_iterator<char>(stored), {}};
        EXPECT_TRUE(a == b) << item->persistentId() << ": stored bytes differ";
    }
    // The two containers follow their members.
    const auto containerFile = [&](const char* folder, const std::string& id) {
        // Container files are named by the hex form of their identifier.
        return phone->store() / folder / (Foundation::Data::fromString(id).hexString() + ".json");
    };
    const auto readAll = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };
    // The container files can appear after the members finish, so the main queue is driven in 50
    // ms slices for up to 60 seconds until both exist.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!std::filesystem::exists(containerFile("playlists", "PL")) ||
            !std::filesystem::exists(containerFile("collections", "COL"))) &&
           std::chrono::steady_clock::now() < deadline) {
        // The predicate is never true, so this just runs the queue for 50 ms.
        main->runUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    auto playlistJSON = Foundation::JSONDecoder().decode<M::Playlist_V0>(readAll(containerFile("playlists", "PL")));
    ASSERT_TRUE(playlistJSON) << "no playlist stored";
    EXPECT_EQ(playlistJSON->title, "Mix");
    // The stored playlist keeps pl1 twice and the listed order.
    EXPECT_EQ(playlistJSON->songIds, (std::vector<std::string>{"pl1", "pl2", "pl3", "pl1"}));
    auto collectionJSON =
        Foundation::JSONDecoder().decode<M::Collection_V0>(readAll(containerFile("collections", "COL")));
    ASSERT_TRUE(collectionJSON) << "no collection stored";
    EXPECT_EQ(collectionJSON->title, "Shelf");
    ASSERT_EQ(collectionJSON->albumIds.size(), 25u);
    // Each of the 25 albums is stored under the identifier the phone gave it, derived from its
    // title.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(collectionJSON->albumIds[i], "album:Album " + std::to_string(i));

    // Releases the manager, then the device, then drains the queue so their posted work runs
    // before the fixture's teardown.
    manager.reset();
    device.reset();
    main->runUntilIdle();
}

} // namespace
