#include "Sonavel_Transfer/items/LibrarySongDataProvider.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "Sonavel_Transfer/items/LibraryItemResolution.hpp"
#include "Sonavel_Transfer/bridge/LibraryLookupClient.hpp"
#include "Sonavel_Transfer/items/TransferItemContentResolutionError.hpp"
#include "SystemLog/SystemLog.hpp"

namespace Sonavel_Transfer {

namespace M = SonavelConnectModels;

namespace {

std::string joined(std::string_view a, std::string_view b) {
    return std::string(a) + std::string(librarySubtitleSeparator) + std::string(b);
}

using TextsRule = std::function<DisplayTexts(const M::Song_V0&)>;

SongDataProvider libraryProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken, std::string songId,
                                 TextsRule texts) {
    return [client = std::move(client), authToken = std::move(authToken), songId = std::move(songId),
            texts = std::move(texts)](std::function<void(SongProviderResult)> reply) {
        client->libraryLookup(
            {songId}, {}, {}, {}, authToken,
            [songId, texts, reply = std::move(reply)](LibraryLookupClient::LookupResult result) {
                if (!result) {
                    reply(std::unexpected(Foundation::Error(std::move(result.error()))));
                    return;
                }
                if (result->songs.empty()) {
                    reply(std::unexpected(Foundation::Error(TransferItemContentResolutionError::invalidResponse)));
                    return;
                }
                auto& song = result->songs.front();
                if (song.identifier != songId) {
                    // The first answer is used whatever it names; a mismatch is worth a line.
                    AppLog::syncUtils().info("library lookup of song " + songId + " answered song " + song.identifier);
                }
                if (!song.assetURL || !isUsableAssetURL(*song.assetURL)) {
                    reply(std::unexpected(Foundation::Error(TransferItemContentResolutionError::fileUnavailable)));
                    return;
                }
                auto shown = texts(song.metadata);
                reply(SonavelConnect::DataProvider<M::Song_V0>{*song.assetURL, std::string(M::Song_V0::containerType),
                                                               std::move(song.metadata), std::move(shown.title),
                                                               std::move(shown.subtitle)});
            });
    };
}

} // namespace

DisplayTexts librarySongTexts(const M::Song_V0& song, const SonavelConnect::SyncItem& syncItem) {
    return {song.title.value_or(syncItem.title), song.artist.value_or(syncItem.subtitle)};
}

DisplayTexts librarySongTexts(const M::Song_V0& song) {
    return {song.title.value_or(std::string(untitledSongText)),
            joined(song.albumTitle.value_or(std::string(untitledAlbumText)),
                   song.artist.value_or(std::string(unknownArtistText)))};
}

DisplayTexts librarySongTexts(const M::Song_V0& song, const M::LibrarySongSummary& summary,
                              const M::LibraryAlbumDetails& album) {
    return {song.title.value_or(summary.title),
            joined(song.albumTitle.value_or(album.title), song.albumArtist.value_or(album.artist))};
}

DisplayTexts librarySongTexts(const M::Song_V0& song, const M::LibrarySongSummary& summary,
                              const M::LibraryPlaylistDetails& playlist) {
    return {song.title.value_or(summary.title), playlist.title};
}

DisplayTexts librarySongTexts(const M::Song_V0& song, const M::LibrarySongSummary& summary,
                              const M::LibraryCollectionDetails& collection) {
    return {song.title.value_or(summary.title), collection.title};
}

bool isUsableAssetURL(const Foundation::URL& url) {
    if (!url.isFileURL()) return false;
    const auto host = url.host();
    if (!host.empty() && host != "localhost") return false;
    const auto path = url.path();
    if (path.empty() || path.front() != '/') return false;
    // Opened, not merely looked at: the file must be readable by us now. O_NONBLOCK keeps a
    // FIFO from holding the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             SonavelConnect::SyncItem syncItem) {
    auto id = syncItem.identifier;
    return libraryProvider(
        std::move(client), std::move(authToken), std::move(id),
        [syncItem = std::move(syncItem)](const M::Song_V0& s) { return librarySongTexts(s, syncItem); });
}

SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             std::string songId) {
    return libraryProvider(std::move(client), std::move(authToken), std::move(songId),
                           [](const M::Song_V0& s) { return librarySongTexts(s); });
}

SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             M::LibrarySongSummary song, M::LibraryAlbumDetails album) {
    auto id = song.identifier;
    return libraryProvider(
        std::move(client), std::move(authToken), std::move(id),
        [song = std::move(song), album = M::LibraryAlbumDetails{album.identifier, album.title, album.artist, {}, {}}](
            const M::Song_V0& s) { return librarySongTexts(s, song, album); });
}

SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             M::LibrarySongSummary song, M::LibraryPlaylistDetails playlist) {
    auto id = song.identifier;
    return libraryProvider(
        std::move(client), std::move(authToken), std::move(id),
        // Only the title is shown: a member keeps no copy of the other songs.
        [song = std::move(song), playlist = M::LibraryPlaylistDetails{playlist.identifier, playlist.title, {}}](
            const M::Song_V0& s) { return librarySongTexts(s, song, playlist); });
}

SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             M::LibrarySongSummary song, M::LibraryCollectionDetails collection) {
    auto id = song.identifier;
    return libraryProvider(
        std::move(client), std::move(authToken), std::move(id),
        [song = std::move(song), collection = M::LibraryCollectionDetails{collection.identifier, collection.title, {}}](
            const M::Song_V0& s) { return librarySongTexts(s, song, collection); });
}

} // namespace Sonavel_Transfer
