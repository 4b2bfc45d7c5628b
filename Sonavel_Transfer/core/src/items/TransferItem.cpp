/*
 * Makes transfer items for dropped files and library songs, and reads a file's tags into the song
 * record and texts sent with it. fileItem gives a file a fresh UUID and a provider that reads the
 * file's tags through readFileItem when called; the two items overloads wrap sync items or bare
 * song ids with library providers. readFileItem tolerates an unhandled file type or missing tags,
 * and builds the record from whatever tags it got. fileSongRecord and fileDisplayTexts fill gaps
 * from the file name and placeholder texts. supportedItems filters drops by what the transfer
 * manager accepts.
 */
#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include "Foundation/Text.hpp"
#include "Foundation/UUID.hpp"
#include "Sonavel_Transfer/items/DroppedItemType.hpp"
#include "Sonavel_Transfer/items/LibrarySongDataProvider.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnectModels/ReleaseDate.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TagReader/TagReader.hpp"

namespace Sonavel_Transfer {

namespace M = SonavelConnectModels;
using SonavelConnect::DataProvider;

// The identifier is a new UUID on each call, so dropping the same file twice makes two distinct
// items.
std::shared_ptr<TransferItem> TransferItem::fileItem(const Foundation::URL& url) {
    auto identifier = Foundation::UUID().uuidString();
    // A large drop makes thousands of these at once: the provider is one closure holding the URL
    // and the identifier, not a chain of wrappers around makeFileDataProvider's.
    ErasedDataProvider provider = [url, identifier](ProviderReply reply) {
        // Tags are read only when the provider runs, not when the item is made.
        reply(provided<M::Song_V0>(readFileItem(url, identifier)));
    };
    // The row shows text: a name or folder that is not UTF-8 shows U+FFFD where its bytes are not.
    return std::make_shared<TransferItem>(identifier, Foundation::fileNameDisplayText(url.lastPathComponent()),
                                          Foundation::fileNameDisplayText(url.path()), std::move(provider));
}

std::vector<std::shared_ptr<TransferItem>> TransferItem::items(const std::vector<SonavelConnect::SyncItem>& syncItems,
                                                               const std::shared_ptr<LibraryLookupClient>& client,
                                                               const std::string& authToken) {
    std::vector<std::shared_ptr<TransferItem>> out;
    // The reserve assumes most entries are songs; entries left out only leave spare capacity.
    out.reserve(syncItems.size());
    for (const auto& item : syncItems) {
        if (item.type != SonavelConnect::SyncItemType::song) {
            // Playlists and collections are resolved as groups; a caller that passes one here
            // has mixed them up, and the item is left out rather than sent as a song.
            AppLog::syncUtils.error("sync item " + item.identifier + " is not a song, left out");
            continue;
        }
        out.push_back(make<M::Song_V0>(item.identifier, item.title, item.subtitle,
                                       makeLibrarySongDataProvider(client, authToken, item)));
    }
    return out;
}

std::vector<std::shared_ptr<TransferItem>> TransferItem::items(const std::vector<std::string>& songIds,
                                                               const std::shared_ptr<LibraryLookupClient>& client,
                                                               const std::string& authToken) {
    std::vector<std::shared_ptr<TransferItem>> out;
    out.reserve(songIds.size());
    for (const auto& id : songIds) {
        // With only an id known, the row's title is the id itself and its subtitle is empty;
        // better texts come only in the provider's answer.
        out.push_back(make<M::Song_V0>(id, id, "", makeLibrarySongDataProvider(client, authToken, id)));
    }
    return out;
}

// Falls back in order: with no title it shows the file name and unknownArtistText, whatever else
// is known; with a title but no artist it shows unknownArtistText; with all three, "Song" gets the
// subtitle "Artist" + separator + "Album".
DisplayTexts fileDisplayTexts(const std::optional<std::string>& title, const std::optional<std::string>& artist,
                              const std::optional<std::string>& album, std::string_view fileName) {
    if (!title) return {std::string(fileName), std::string(unknownArtistText)};
    if (!artist) return {*title, std::string(unknownArtistText)};
    if (!album) return {*title, *artist};
    return {*title, *artist + std::string(fileSubtitleSeparator) + *album};
}

M::Song_V0 fileSongRecord(const TagReader::MetadataTags& tags, std::string_view fileName,
                          const std::string& identifier) {
    M::Song_V0 song;
    song.identifier = identifier;
    // The record always has a title: a file without a title tag takes its file name.
    song.title = tags.title().value_or(std::string(fileName));
    song.artist = tags.artist();
    song.albumArtist = tags.albumArtist();
    // A compilation with no album artist tag is credited to variousArtistsText.
    if (!song.albumArtist && tags.compilation()) song.albumArtist = std::string(variousArtistsText);
    song.albumTitle = tags.album();
    song.trackNumber = tags.trackNumber();
    song.discNumber = tags.discNumber();
    // A date with a year of 0 or less is dropped entirely; with month and day present the full
    // date is kept, otherwise only the year.
    if (const auto date = tags.date(); date && date->year > 0) {
        song.releaseYear = date->year;
        song.releaseDate = date->monthDay ? M::ReleaseDate(date->year, date->monthDay->month, date->monthDay->day)
                                          : M::ReleaseDate(date->year);
    }
    song.duration = tags.duration();
    song.artwork = tags.artwork();
    song.isCompilation = tags.compilation();
    song.genre = tags.genre();
    song.isrc = tags.isrc();
    song.label = tags.releaseLabel();
    return song;
}

SongProviderResult readFileItem(const Foundation::URL& url, const std::string& identifier) {
    auto read = TagReader::TagReader::readMetadata(url);
    // Other reader errors fail the item; unhandledFileType and noTags carry on with whatever tags
    // were read, which may be none.
    if (read.error) {
        using Kind = TagReader::TagReaderError::Kind;
        const auto kind = read.error->kind();
        if (kind != Kind::unhandledFileType && kind != Kind::noTags)
            return std::unexpected(Foundation::Error(*read.error));
    }
    // The record and the texts are JSON and UTF-8 text; the file is still read by its own bytes.
    const auto fileName = Foundation::fileNameDisplayText(url.lastPathComponent());
    const auto& tags = read.tags;
    auto texts = fileDisplayTexts(tags.title(), tags.artist(), tags.album(), fileName);
    return DataProvider<M::Song_V0>{url, std::string(M::Song_V0::containerType),
                                    fileSongRecord(tags, fileName, identifier), std::move(texts.title),
                                    std::move(texts.subtitle)};
}

// Does the same work as fileItem's provider but is typed as a SongDataProvider; each call reads
// the file again.
SongDataProvider makeFileDataProvider(const Foundation::URL& url, const std::string& identifier) {
    return [url, identifier](std::function<void(SongProviderResult)> reply) { reply(readFileItem(url, identifier)); };
}

std::vector<DroppedItemType> supportedItems(const std::vector<DroppedItemType>& items,
                                            const SonavelConnect::TransferManager& manager) {
    std::vector<DroppedItemType> out;
    for (const auto& item : items) {
        // Drops that are not files always pass, and files pass only if the manager supports them;
        // input order is kept.
        if (item.kind() != DroppedItemType::Kind::file || manager.isSupportedFile(item.url())) out.push_back(item);
    }
    return out;
}

} // namespace Sonavel_Transfer
