/*
 * Builds song data providers for library songs and checks that a song's file can be used. Each
 * makeLibrarySongDataProvider overload fixes the song id and a rule for the row's title and
 * subtitle, then hands both to libraryProvider. When called, that provider looks the one song up
 * with the client, takes the first song in the answer, and accepts it only if isUsableAssetURL
 * passes on its asset URL. The librarySongTexts overloads pick display text from the looked-up
 * record, falling back on what the sync item, album, playlist or collection said, or on fixed
 * placeholder texts.
 */
#include "Sonavel_Transfer/items/LibrarySongDataProvider.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "Sonavel_Transfer/items/LibraryItemResolution.hpp"
#include "Sonavel_Transfer/bridge/LibraryLookupClient.hpp"
#include "Sonavel_Transfer/items/TransferItemContentResolutionError.hpp"
#include "SystemLog/SystemLog.hpp"

namespace Sonavel_Transfer {

namespace M = SonavelConnectModels;

namespace {

// Joins two parts with librarySubtitleSeparator, such as an album title and an artist in a
// subtitle.
std::string joined(std::string_view a, std::string_view b) {
    return std::string(a) + std::string(librarySubtitleSeparator) + std::string(b);
}

using TextsRule = std::function<DisplayTexts(const M::Song_V0&)>;

// Nothing is looked up until the returned provider is called, and each call makes a new lookup
// with only this song id in the song set.
SongDataProvider libraryProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken, std::string songId,
                                 TextsRule texts) {
    return [client = std::move(client), authToken = std::move(authToken), songId = std::move(songId),
            texts = std::move(texts)](std::function<void(SongProviderResult)> reply) {
        client->libraryLookup(
            {songId}, {}, {}, {}, authToken,
            [songId, texts, reply = std::move(reply)](LibraryLookupClient::LookupResult result) {
                // A lookup failure passes its own error through; an answer with no songs counts as
                // an invalid response.
                if (!result) {
                    reply(std::unexpected(Foundation::Error(std::move(result.error()))));
                    return;
                }
                if (result->songs.empty()) {
                    reply(std::unexpected(Foundation::Error(TransferItemContentResolutionError::invalidResponse)));
                    return;
                }
                // Taken by reference so that its metadata and asset URL can be moved into the
                // reply.
                auto& song = result->songs.front();
                if (song.identifier != songId) {
                    // The first answer is used whatever it names; a mismatch is worth a line.
                    AppLog::syncUtils.info("library lookup of song " + songId + " answered song " + song.identifier);
                }
                // A song without an asset URL, or whose URL fails the file checks, is reported as
                // fileUnavailable.
                if (!song.assetURL || !isUsableAssetURL(*song.assetURL)) {
                    reply(std::unexpected(Foundation::Error(TransferItemContentResolutionError::fileUnavailable)));
                    return;
                }
                // The texts are computed before the metadata is moved out below, because the rule
                // reads it.
                auto shown = texts(song.metadata);
                reply(SonavelConnect::DataProvider<M::Song_V0>{*song.assetURL, std::string(M::Song_V0::containerType),
                                                               std::move(song.metadata), std::move(shown.title),
                                                               std::move(shown.subtitle)});
            });
    };
}

} // namespace

// Each field falls back on its own: a record with a title but no artist shows its own title with
// the sync item's subtitle.
DisplayTexts librarySongTexts(const M::Song_V0& song, const SonavelConnect::SyncItem& syncItem) {
    return {song.title.value_or(syncItem.title), song.artist.value_or(syncItem.subtitle)};
}

// With nothing else known, missing parts become placeholders: a record with no album and no artist
// gets untitledAlbumText, the separator, then unknownArtistText.
DisplayTexts librarySongTexts(const M::Song_V0& song) {
    return {song.title.value_or(std::string(untitledSongText)),
            joined(song.albumTitle.value_or(std::string(untitledAlbumText)),
                   song.artist.value_or(std::string(unknownArtistText)))};
}

// Album members prefer the record's album title and album artist over those of the album they were
// listed under.
DisplayTexts librarySongTexts(const M::Song_V0& song, const M::LibrarySongSummary& summary,
                              const M::LibraryAlbumDetails& album) {
    return {song.title.value_or(summary.title),
            joined(song.albumTitle.value_or(album.title), song.albumArtist.value_or(album.artist))};
}

// Playlist members always show the playlist title as subtitle, whatever the record says; only the
// title can come from the record.
DisplayTexts librarySongTexts(const M::Song_V0& song, const M::LibrarySongSummary& summary,
                              const M::LibraryPlaylistDetails& playlist) {
    return {song.title.value_or(summary.title), playlist.title};
}

// Same rule as a playlist member, with the collection title as the subtitle.
DisplayTexts librarySongTexts(const M::Song_V0& song, const M::LibrarySongSummary& summary,
                              const M::LibraryCollectionDetails& collection) {
    return {song.title.value_or(summary.title), collection.title};
}

namespace {

// The kernel's own files: they pass as regular files but are views of processes and devices
// (the memory and environment of this very process among them), never songs.
bool isKernelPath(std::string_view path) {
    // Matches the root itself or anything below it: "/proc" and "/proc/1" match, "/processes" does
    // not.
    for (std::string_view root : {"/proc", "/sys"}) {
        if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/')) return true;
    }
    return false;
}

} // namespace

// Returns true only for a file URL with no host or localhost and an absolute path that resolves
// outside /proc and /sys to a regular file this process can open for reading. Every failure along
// the way, including resolve or open errors, gives false.
bool isUsableAssetURL(const Foundation::URL& url) {
    if (!url.isFileURL()) return false;
    const auto host = url.host();
    if (!host.empty() && host != "localhost") return false;
    const auto path = url.path();
    if (path.empty() || path.front() != '/') return false;
    // A decoded NUL ("%00") would cut the path short: the file checked would not be the one named.
    if (path.find('\0') != std::string::npos) return false;
    // Links resolved first, so that none leads into the kernel's files; then only a regular file
    // is opened, so that no device or FIFO is ever opened to be checked.
    char* resolved = ::realpath(path.c_str(), nullptr);
    // realpath fails for a missing file or a broken link, and either counts as unusable.
    if (!resolved) return false;
    const std::string real(resolved);
    std::free(resolved);
    if (isKernelPath(real)) return false;
    struct stat looked {};
    // The resolved path holds no links, so lstat here describes the file itself.
    if (::lstat(real.c_str(), &looked) != 0 || !S_ISREG(looked.st_mode)) return false;
    // Opened, not merely looked at: the file must be readable by us now. It must still be the
    // file looked at (O_NONBLOCK keeps a FIFO put in its place from holding the open).
    const int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat opened {};
    // Device and inode must match what lstat saw, so a different file swapped in between the two
    // looks is refused.
    const bool same = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == looked.st_dev &&
                      opened.st_ino == looked.st_ino;
    ::close(fd);
    return same;
}

SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             SonavelConnect::SyncItem syncItem) {
    // Copied before syncItem is moved into the text rule within the same call.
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
                                             M::LibrarySongSummary song, const M::LibraryAlbumDetails& album) {
    auto id = song.identifier;
    return libraryProvider(
        std::move(client), std::move(authToken), std::move(id),
        [song = std::move(song), album = M::LibraryAlbumDetails{album.identifier, album.title, album.artist, {}, {}}](
            const M::Song_V0& s) { return librarySongTexts(s, song, album); });
}

SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             M::LibrarySongSummary song, const M::LibraryPlaylistDetails& playlist) {
    auto id = song.identifier;
    return libraryProvider(
        std::move(client), std::move(authToken), std::move(id),
        // Only the title is shown: a member keeps no copy of the other songs.
        [song = std::move(song), playlist = M::LibraryPlaylistDetails{playlist.identifier, playlist.title, {}}](
            const M::Song_V0& s) { return librarySongTexts(s, song, playlist); });
}

SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             M::LibrarySongSummary song,
                                             const M::LibraryCollectionDetails& collection) {
    auto id = song.identifier;
    return libraryProvider(
        std::move(client), std::move(authToken), std::move(id),
        [song = std::move(song), collection = M::LibraryCollectionDetails{collection.identifier, collection.title, {}}](
            const M::Song_V0& s) { return librarySongTexts(s, song, collection); });
}

} // namespace Sonavel_Transfer
