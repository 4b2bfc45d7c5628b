#pragma once
// The application's transfer item: one song or file that a transfer window hands to its
// phone's TransferManager. Items for dropped files read the file's tags into a Song_V0 when
// the engine prepares them; items for songs of the desktop player's library ask the player.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/Error.hpp"
#include "Foundation/URL.hpp"
#include "SonavelConnect/SyncSession.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "SonavelConnectModels/Song_V0.hpp"

namespace SonavelConnect {
class TransferManager;
} // namespace SonavelConnect
namespace TagReader {
class MetadataTags;
} // namespace TagReader

namespace Sonavel_Transfer {

class DroppedItemType;
class LibraryLookupClient;

using SongDataProvider = SonavelConnect::TransferTask::AsyncDataProvider<SonavelConnectModels::Song_V0>;
using SongProviderResult =
    std::expected<SonavelConnect::DataProvider<SonavelConnectModels::Song_V0>, Foundation::Error>;

class TransferItem : public SonavelConnect::TransferTask {
public:
    // Everything lives in the task; an item only names its kind.
    using TransferTask::TransferTask;

    template <class T>
    static std::shared_ptr<TransferItem> make(std::string identifier, std::string title, std::string subtitle,
                                              AsyncDataProvider<T> dataProvider) {
        return std::make_shared<TransferItem>(std::move(identifier), std::move(title), std::move(subtitle),
                                              eraseProvider<T>(std::move(dataProvider)));
    }

    // A dropped file: a new upper-case UUID as identifier, the file name as title, the full
    // path as subtitle (both as UTF-8 text: Foundation::fileNameDisplayText); its tags are read
    // only when the engine prepares it.
    static std::shared_ptr<TransferItem> fileItem(const Foundation::URL& url);

    // The song items of a sync session (each must be of type song), in order; their providers
    // look the song up with the client and token.
    static std::vector<std::shared_ptr<TransferItem>> items(const std::vector<SonavelConnect::SyncItem>& syncItems,
                                                            const std::shared_ptr<LibraryLookupClient>& client,
                                                            const std::string& authToken);
    // Dropped library song identifiers: the identifier as title, an empty subtitle.
    static std::vector<std::shared_ptr<TransferItem>> items(const std::vector<std::string>& songIds,
                                                            const std::shared_ptr<LibraryLookupClient>& client,
                                                            const std::string& authToken);
};

// ---- File items ----

inline constexpr std::string_view unknownArtistText = "Unknown Artist";
inline constexpr std::string_view variousArtistsText = "Various Artists";
// Between artist and album in a file item's subtitle: space, U+2014 EM DASH, U+00A0 NO-BREAK SPACE.
inline constexpr std::string_view fileSubtitleSeparator = " \u2014\u00A0";

struct DisplayTexts {
    std::string title;
    std::string subtitle;
    bool operator==(const DisplayTexts&) const = default;
};

// A file item's title and subtitle from its title, artist and album tags.
DisplayTexts fileDisplayTexts(const std::optional<std::string>& title, const std::optional<std::string>& artist,
                              const std::optional<std::string>& album, std::string_view fileName);

// The record a file's tags make, for the item `identifier`.
SonavelConnectModels::Song_V0 fileSongRecord(const TagReader::MetadataTags& tags, std::string_view fileName,
                                             const std::string& identifier);

// One run of a file item's provider: reads the file's tags afresh. A file the reader does not
// handle, or without tags, still gives a record; any other reader error is returned unchanged.
// Where the file name stands in for a title, it is the name as UTF-8 text
// (Foundation::fileNameDisplayText).
SongProviderResult readFileItem(const Foundation::URL& url, const std::string& identifier);

// The provider of a file item: every run reads the file again (on the thread the engine runs
// providers on, never the main thread).
SongDataProvider makeFileDataProvider(const Foundation::URL& url, const std::string& identifier);

// The dropped items that may be sent to the manager's phone, in their order: library items
// always, files whose lower-cased extension the phone lists.
std::vector<DroppedItemType> supportedItems(const std::vector<DroppedItemType>& items,
                                            const SonavelConnect::TransferManager& manager);

} // namespace Sonavel_Transfer
