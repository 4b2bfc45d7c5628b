#pragma once
// A desktop-library playlist or collection, sent to the phone as one container after its
// member songs. A playlist names the phone's own identifiers for the songs the phone already
// had; a collection asks the phone ("/v0/resolve-albums", at most 10 albums a request, one
// request after another) for its identifiers of the albums.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "SonavelConnect/TransferTaskGroup.hpp"
#include "SonavelConnectModels/Collection_V0.hpp"
#include "SonavelConnectModels/LibraryLookupResponse.hpp"
#include "SonavelConnectModels/Playlist_V0.hpp"

namespace Sonavel_Transfer {

// Separator in group subtitles: space, U+00B7 MIDDLE DOT, space.
inline constexpr std::string_view groupSubtitleSeparator = " \u00B7 ";
inline constexpr std::size_t resolveAlbumsBatchSize = 10;

// "Playlist · 3 songs", "Playlist · 1 song".
std::string playlistSubtitle(std::size_t songCount);
// "Collection · 3 albums", "Collection · 1 album".
std::string collectionSubtitle(std::size_t albumCount);

using PlaylistContainerReply = std::function<void(
    std::expected<SonavelConnect::GroupDataProvider<SonavelConnectModels::Playlist_V0>, Foundation::Error>)>;
using CollectionContainerReply = std::function<void(
    std::expected<SonavelConnect::GroupDataProvider<SonavelConnectModels::Collection_V0>, Foundation::Error>)>;

// A playlist's container from its live members: the phone's identifier for each song a member
// found on the phone (the last member of an identifier decides), the library identifier for
// the others. Reads the members on the main queue; replies from a worker thread. Never fails.
void playlistContainer(SonavelConnectModels::LibraryPlaylistDetails playlist,
                       SonavelConnect::TransferTaskGroup::Members members, PlaylistContainerReply reply);

// A collection's container: the albums in batches of at most 10, one "/v0/resolve-albums"
// request after another; the first answer for an album wins, an album nobody resolved keeps its
// library identifier. A failed request ends the run with its error and sends no later batch.
void collectionContainer(SonavelConnectModels::LibraryCollectionDetails collection,
                         std::shared_ptr<SonavelConnect::TransferDevice> device, std::string token,
                         CollectionContainerReply reply);

class TransferItemGroup final : public SonavelConnect::TransferTaskGroup {
    struct Key {};

public:
    static std::shared_ptr<TransferItemGroup> make(const SonavelConnectModels::LibraryPlaylistDetails& playlist);
    static std::shared_ptr<TransferItemGroup> make(const SonavelConnectModels::LibraryCollectionDetails& collection);

    // Groups are made only by make().
    TransferItemGroup(Key, std::string identifier, std::string title, std::string subtitle, ErasedDataProvider provider)
        : TransferTaskGroup(std::move(identifier), std::move(title), std::move(subtitle), std::move(provider)) {}
};

} // namespace Sonavel_Transfer
