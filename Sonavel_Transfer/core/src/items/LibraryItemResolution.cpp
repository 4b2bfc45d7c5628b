/*
 * Turns lists of album, playlist and collection identifiers into transfer tasks with one library
 * lookup, then builds a song item for each song the answer names. resolveLibraryItems logs the
 * request and answers an empty request at once. Otherwise it hands deduplicated id sets to the
 * lookup client, and the answer is carried back to the main queue captured at call time, where
 * buildItems makes the items and groups. Songs from playlists and collections are tied to a group
 * made for each container, while album songs stand alone. Every item gets a data provider that
 * looks its song up again by identifier.
 */
#include "Sonavel_Transfer/items/LibraryItemResolution.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include "Foundation/MainQueue.hpp"
#include "Sonavel_Transfer/bridge/LibraryLookupClient.hpp"
#include "Sonavel_Transfer/items/LibrarySongDataProvider.hpp"
#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "Sonavel_Transfer/items/TransferItemGroup.hpp"
#include "SonavelConnect/TransferTaskGroup.hpp"
#include "SystemLog/SystemLog.hpp"

namespace Sonavel_Transfer {

namespace M = SonavelConnectModels;
using SonavelConnect::TransferTask;

namespace {

// Built once on first use and then shared by every call; initialisation of a static local is
// thread-safe in C++.
const SystemLog::Logger& log() {
    static const SystemLog::Logger logger = AppLog::syncUtils();
    return logger;
}

// The separator goes only between entries: {"a","b","c"} with "," gives "a,b,c", and an empty list
// gives an empty string.
std::string joinedIds(const std::vector<std::string>& ids, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += separator;
        out += ids[i];
    }
    return out;
}

std::string errorText(const Foundation::Error& error) {
    const auto ns = error.nsError();
    // Formats the error as Error Domain=D Code=3 "message", for log lines only.
    return "Error Domain=" + ns.domain + " Code=" + std::to_string(ns.code) + " \"" + ns.localizedDescription() + "\"";
}

// Order of the result: all album songs first, then playlist members, then collection members, each
// in the answer's order. A song named in two containers yields two items.
std::vector<std::shared_ptr<TransferTask>> buildItems(M::LibraryLookupResponse& response,
                                                      const std::shared_ptr<LibraryLookupClient>& client,
                                                      const std::string& token) {
    std::vector<std::shared_ptr<TransferTask>> items;
    for (const auto& album : response.albums) {
        for (const auto& song : album.songs) {
            // Album songs get no group; their subtitle is the album title and artist joined by a
            // dash and a no-break space.
            const auto subtitle = album.title + " \u2013\u00A0" + album.artist;
            items.push_back(TransferItem::make<M::Song_V0>(song.identifier, song.title, subtitle,
                                                           makeLibrarySongDataProvider(client, token, song, album)));
        }
    }
    for (const auto& playlist : response.playlists) {
        // One group per playlist, shared by all its member items; only the items carry it, so a
        // playlist with no songs leaves no trace in the result.
        auto group = TransferItemGroup::make(playlist);
        for (const auto& song : playlist.songs) {
            auto item = TransferItem::make<M::Song_V0>(song.identifier, song.title, playlist.title,
                                                       makeLibrarySongDataProvider(client, token, song, playlist));
            item->setTaskGroup(group);
            items.push_back(std::move(item));
        }
    }
    for (const auto& collection : response.collections) {
        // A collection flattens all its albums into one group, and each item's subtitle is the
        // collection title, not its album.
        auto group = TransferItemGroup::make(collection);
        for (const auto& album : collection.albums) {
            for (const auto& song : album.songs) {
                auto item =
                    TransferItem::make<M::Song_V0>(song.identifier, song.title, collection.title,
                                                   makeLibrarySongDataProvider(client, token, song, collection));
                item->setTaskGroup(group);
                items.push_back(std::move(item));
            }
        }
    }
    return items;
}

} // namespace

// Log form: {id}, or {id container=groupId} when the task belongs to a group.
std::string itemLogDescription(const TransferTask& task) {
    if (const auto group = task.taskGroup())
        return "{" + task.persistentId() + " container=" + group->persistentId() + "}";
    return "{" + task.persistentId() + "}";
}

void resolveLibraryItems(const std::vector<std::string>& albums, const std::vector<std::string>& playlists,
                         const std::vector<std::string>& collections, std::shared_ptr<LibraryLookupClient> client,
                         std::string authToken, std::function<void(ResolvedItems)> completion) {
    log().info("resolving items: albums=[" + joinedIds(albums, ",") + "] playlists=[" + joinedIds(playlists, ",") +
               "] collections=[" + joinedIds(collections, ",") + "]");
    // Captured now so that the result is handled on the main queue taken here, whichever thread
    // the lookup answers on.
    auto main = Foundation::MainQueue::current();
    // Even with nothing to look up, the completion is posted rather than called inline, so callers
    // always get an asynchronous answer.
    if (albums.empty() && playlists.empty() && collections.empty()) {
        log().info("no items to resolve, skipping");
        main->post([completion = std::move(completion)] { completion(ResolvedItems{}); });
        return;
    }
    // Sets drop duplicate ids; the first set passed to the lookup, which is for songs, stays
    // empty.
    const std::set<std::string> albumSet(albums.begin(), albums.end());
    const std::set<std::string> playlistSet(playlists.begin(), playlists.end());
    const std::set<std::string> collectionSet(collections.begin(), collections.end());
    // The call goes through a separate copy because client itself is moved into the callback in
    // the same expression.
    auto lookup = client;
    lookup->libraryLookup(
        {}, albumSet, playlistSet, collectionSet, authToken,
        [main, client = std::move(client), authToken,
         completion = std::move(completion)](LibraryLookupClient::LookupResult result) mutable {
            // Items and groups are main-queue objects: they are made there.
            main->post([client = std::move(client), authToken = std::move(authToken),
                        completion = std::move(completion), result = std::move(result)]() mutable {
                // A failed lookup yields no partial items: the error goes straight to the
                // completion.
                if (!result) {
                    log().info("error resolving items: " + errorText(Foundation::Error(result.error())));
                    completion(std::unexpected(std::move(result.error())));
                    return;
                }
                // client and token are kept so that each item's provider can look its song up
                // again later.
                auto items = buildItems(*result, client, authToken);
                std::vector<std::string> descriptions;
                descriptions.reserve(items.size());
                for (const auto& item : items) descriptions.push_back(itemLogDescription(*item));
                log().info("finished resolving items: [\n  " + joinedIds(descriptions, ",\n  ") + "\n]");
                completion(std::move(items));
            });
        });
}

} // namespace Sonavel_Transfer
