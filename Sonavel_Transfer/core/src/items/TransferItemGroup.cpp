/*
 * Builds transfer groups for playlists and collections and the container records each group sends.
 * make gives each group a subtitle counting its songs or albums, plus a provider type-erased by
 * erase that yields the container type and a closure encoding the container to JSON. A playlist's
 * record lists its songs in order, replacing each with the song id its member task resolved. A
 * collection's record asks the device to resolve its albums in batches, one request at a time, and
 * replaces the album ids the device answered for.
 */
#include "Sonavel_Transfer/items/TransferItemGroup.hpp"

#include <map>
#include <vector>

#include "Foundation/MainQueue.hpp"
#include "Foundation/ThreadPool.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "SonavelConnectModels/Collection_V0.hpp"
#include "SonavelConnectModels/Playlist_V0.hpp"
#include "SonavelConnectModels/SongContent.hpp"

namespace Sonavel_Transfer {

namespace M = SonavelConnectModels;
using SonavelConnect::GroupDataProvider;
using SonavelConnect::TransferTaskGroup;

namespace {

// counted("Playlist", 1, "song") gives "Playlist" + separator + "1 song"; a count of 3 gives "3
// songs" and a count of 0 gives "0 songs".
std::string counted(std::string_view kind, std::size_t n, std::string_view unit) {
    return std::string(kind) + std::string(groupSubtitleSeparator) + std::to_string(n) + " " + std::string(unit) +
           (n == 1 ? "" : "s");
}

template <class T>
TransferTaskGroup::ErasedDataProvider erase(TransferTaskGroup::AsyncDataProvider<T> provider) {
    // The erasure the base does in its own make(), for groups of this type.
    return [provider = std::move(provider)](TransferTaskGroup::Members members,
                                            std::shared_ptr<SonavelConnect::TransferDevice> device, std::string token,
                                            TransferTaskGroup::ProviderReply reply) {
        provider(std::move(members), std::move(device), std::move(token),
                 [reply = std::move(reply)](std::expected<GroupDataProvider<T>, Foundation::Error> r) {
                     if (!r) {
                         reply(std::unexpected(std::move(r.error())));
                         return;
                     }
                     TransferTaskGroup::ProvidedGroup g;
                     g.containerType = r->containerType;
                     g.encodeContainer =
                         [container = std::move(r->container)]() -> std::expected<Foundation::Data, Foundation::Error> {
                         auto json = Foundation::JSONEncoder().encode(container);
                         if (!json) return std::unexpected(Foundation::Error(json.error()));
                         return std::move(*json);
                     };
                     reply(std::move(g));
                 });
    };
}

// One run of a collection's provider: the batches one after another, the first answer for an
// album winning, any failure ending the run with that request's error.
struct CollectionRun : std::enable_shared_from_this<CollectionRun> {
    M::LibraryCollectionDetails collection;
    std::shared_ptr<SonavelConnect::TransferDevice> device;
    std::string token;
    CollectionContainerReply reply;
    // ids maps an album's library id to the id the device answered; next is the index of the first
    // album not yet sent.
    std::map<std::string, std::string> ids;
    std::size_t next = 0;

    void sendNextBatch() {
        const auto& albums = collection.albums;
        // This is also the end for a collection with no albums: finish runs at once and sends an
        // empty album list.
        if (next >= albums.size()) {
            finish();
            return;
        }
        // With n albums and batch size b, ceil(n/b) requests go out; for example, 120 albums with
        // a batch size of 50 go as 0–49, 50–99 and 100–119.
        const auto end = std::min(albums.size(), next + resolveAlbumsBatchSize);
        std::vector<M::AlbumContent> content;
        for (auto i = next; i < end; ++i) {
            M::AlbumContent c;
            c.id = albums[i].identifier;
            c.title = albums[i].title;
            c.artist = albums[i].artist;
            content.push_back(std::move(c));
        }
        // Advanced before the request, so the callback's next call starts after this batch.
        next = end;
        device->resolveAlbums(content, token,
                              [self = shared_from_this()](SonavelConnect::TransferDevice::ResolveAlbumsResult result) {
                                  if (!result) {
                                      self->reply(std::unexpected(Foundation::Error(std::move(result.error()))));
                                      return;
                                  }
                                  // emplace keeps the first id stored for a key, so a later answer
                                  // for the same album is ignored.
                                  for (auto& [key, id] : *result) self->ids.emplace(key, id);
                                  self->sendNextBatch();
                              });
    }

    void finish() {
        M::Collection_V0 container{collection.identifier, collection.title, {}};
        for (const auto& album : collection.albums) {
            const auto it = ids.find(album.identifier);
            // Albums the device did not answer for keep their library id.
            container.albumIds.push_back(it != ids.end() ? it->second : album.identifier);
        }
        reply(GroupDataProvider<M::Collection_V0>{std::string(M::Collection_V0::containerType), std::move(container)});
    }
};

} // namespace

std::string playlistSubtitle(std::size_t songCount) { return counted("Playlist", songCount, "song"); }
std::string collectionSubtitle(std::size_t albumCount) { return counted("Collection", albumCount, "album"); }

void playlistContainer(M::LibraryPlaylistDetails playlist, TransferTaskGroup::Members members,
                       PlaylistContainerReply reply) {
    // The members' found identifiers are main-queue state; the answer is encoded on a worker.
    Foundation::MainQueue::current()->post([playlist = std::move(playlist), members = std::move(members),
                                            reply = std::move(reply)]() mutable {
        // Members without a resolved song id are erased, so when two members share a persistent
        // id, the last one decides.
        std::map<std::string, std::string> ids;
        for (const auto& member : members) {
            if (auto songId = member->resolvedIds().songId)
                ids[member->persistentId()] = *songId;
            else
                ids.erase(member->persistentId());
        }
        M::Playlist_V0 container{playlist.identifier, playlist.title, {}};
        for (const auto& song : playlist.songs) {
            const auto it = ids.find(song.identifier);
            container.songIds.push_back(it != ids.end() ? it->second : song.identifier);
        }
        // Members are dropped on the main queue, so the worker holds only the plain container.
        members.clear();
        Foundation::ThreadPool::shared().post([reply = std::move(reply), container = std::move(container)]() mutable {
            reply(GroupDataProvider<M::Playlist_V0>{std::string(M::Playlist_V0::containerType), std::move(container)});
        });
    });
}

void collectionContainer(M::LibraryCollectionDetails collection, std::shared_ptr<SonavelConnect::TransferDevice> device,
                         std::string token, CollectionContainerReply reply) {
    auto run = std::make_shared<CollectionRun>();
    run->collection = std::move(collection);
    run->device = std::move(device);
    run->token = std::move(token);
    run->reply = std::move(reply);
    // Starts the first batch; from then on the run lives only through its pending callbacks.
    run->sendNextBatch();
}

// The playlist provider ignores the device and token, because a playlist's ids come from its
// members.
std::shared_ptr<TransferItemGroup> TransferItemGroup::make(const M::LibraryPlaylistDetails& playlist) {
    TransferTaskGroup::AsyncDataProvider<M::Playlist_V0> provider =
        [playlist](Members members, std::shared_ptr<SonavelConnect::TransferDevice>, std::string,
                   PlaylistContainerReply reply) { playlistContainer(playlist, std::move(members), std::move(reply)); };
    return std::make_shared<TransferItemGroup>(Key{}, playlist.identifier, playlist.title,
                                               playlistSubtitle(playlist.songs.size()), erase(std::move(provider)));
}

std::shared_ptr<TransferItemGroup> TransferItemGroup::make(const M::LibraryCollectionDetails& collection) {
    // A collection ignores its members and asks the device to resolve its albums instead.
    TransferTaskGroup::AsyncDataProvider<M::Collection_V0> provider =
        [collection](Members, std::shared_ptr<SonavelConnect::TransferDevice> device, std::string token,
                     CollectionContainerReply reply) {
            collectionContainer(collection, std::move(device), std::move(token), std::move(reply));
        };
    return std::make_shared<TransferItemGroup>(Key{}, collection.identifier, collection.title,
                                               collectionSubtitle(collection.albums.size()),
                                               erase(std::move(provider)));
}

} // namespace Sonavel_Transfer
