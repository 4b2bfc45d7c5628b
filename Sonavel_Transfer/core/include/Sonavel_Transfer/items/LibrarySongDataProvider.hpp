#pragma once
// The data providers of desktop-library song items: each run looks the one song up with the
// player ("/v0/library"), and answers its local file, its record as received, and the title
// and subtitle the item shows, with fallbacks from what the item was made from.
//
// Only file: URLs naming a readable regular file are uploaded: the player chooses which local
// file goes to the phone, so anything else fails the item with fileUnavailable.

#include <memory>
#include <string>
#include <string_view>

#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "SonavelConnect/SyncSession.hpp"
#include "SonavelConnectModels/LibraryLookupResponse.hpp"

namespace Sonavel_Transfer {

class LibraryLookupClient;

inline constexpr std::string_view untitledSongText = "Untitled Song";
inline constexpr std::string_view untitledAlbumText = "Untitled Album";
// Between album and artist in a library song's subtitle: space, U+2014 EM DASH, space.
inline constexpr std::string_view librarySubtitleSeparator = " \u2014 ";

// The texts of each member, from the song record the player answered.
DisplayTexts librarySongTexts(const SonavelConnectModels::Song_V0& song, const SonavelConnect::SyncItem& syncItem);
DisplayTexts librarySongTexts(const SonavelConnectModels::Song_V0& song);
DisplayTexts librarySongTexts(const SonavelConnectModels::Song_V0& song,
                              const SonavelConnectModels::LibrarySongSummary& summary,
                              const SonavelConnectModels::LibraryAlbumDetails& album);
DisplayTexts librarySongTexts(const SonavelConnectModels::Song_V0& song,
                              const SonavelConnectModels::LibrarySongSummary& summary,
                              const SonavelConnectModels::LibraryPlaylistDetails& playlist);
DisplayTexts librarySongTexts(const SonavelConnectModels::Song_V0& song,
                              const SonavelConnectModels::LibrarySongSummary& summary,
                              const SonavelConnectModels::LibraryCollectionDetails& collection);

// Whether a library answer's asset URL may be uploaded: a file: URL of a readable regular file.
bool isUsableAssetURL(const Foundation::URL& url);

// The five members. Each holds the client and the token until the provider goes away.
SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             SonavelConnect::SyncItem syncItem);
SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             std::string songId);
SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             SonavelConnectModels::LibrarySongSummary song,
                                             const SonavelConnectModels::LibraryAlbumDetails& album);
SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             SonavelConnectModels::LibrarySongSummary song,
                                             const SonavelConnectModels::LibraryPlaylistDetails& playlist);
SongDataProvider makeLibrarySongDataProvider(std::shared_ptr<LibraryLookupClient> client, std::string authToken,
                                             SonavelConnectModels::LibrarySongSummary song,
                                             const SonavelConnectModels::LibraryCollectionDetails& collection);

} // namespace Sonavel_Transfer
