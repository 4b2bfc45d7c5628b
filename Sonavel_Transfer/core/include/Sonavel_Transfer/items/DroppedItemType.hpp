#pragma once
// What a drop onto the application carries, flattened: desktop-player songs, albums, playlists
// and collections by identifier, and files (folders are walked into their files).
//
// On Linux a drag offers MIME formats: files as "text/uri-list", library items in formats
// named by the library item types, each holding newline-separated identifiers. The n-th line
// of every format together makes the drag's n-th item (as one pasteboard item carries several
// types), and the first type in conversion order with a non-empty line gives that item.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/URL.hpp"

namespace Sonavel_Transfer {

class DroppedItemType {
public:
    enum class Kind { song, album, playlist, collection, file };

    static DroppedItemType song(std::string identifier) { return {Kind::song, std::move(identifier), {}}; }
    static DroppedItemType album(std::string identifier) { return {Kind::album, std::move(identifier), {}}; }
    static DroppedItemType playlist(std::string identifier) { return {Kind::playlist, std::move(identifier), {}}; }
    static DroppedItemType collection(std::string identifier) { return {Kind::collection, std::move(identifier), {}}; }
    static DroppedItemType file(Foundation::URL url) { return {Kind::file, {}, std::move(url)}; }

    Kind kind() const { return kind_; }
    // The library identifier of a song, album, playlist or collection.
    const std::string& identifier() const { return identifier_; }
    // The URL of a file.
    const Foundation::URL& url() const { return url_; }

    bool operator==(const DroppedItemType&) const = default;

private:
    DroppedItemType(Kind kind, std::string identifier, Foundation::URL url)
        : kind_(kind), identifier_(std::move(identifier)), url_(std::move(url)) {}
    Kind kind_;
    std::string identifier_;
    Foundation::URL url_;
};

// The drag formats a drop target registers for, in order.
inline constexpr std::string_view fileURLDragType = "text/uri-list";
inline constexpr std::string_view songDragType = "co.quillstream.sonavelcore.snrsong";
inline constexpr std::string_view albumDragType = "co.quillstream.sonavelcore.snralbum";
inline constexpr std::string_view playlistDragType = "co.quillstream.sonavelcore.playlist";
inline constexpr std::string_view collectionDragType = "co.quillstream.sonavelcore.collection";
std::vector<std::string_view> registeredDragTypes();

// The formats of a drag and their bytes, as the toolkit hands them over.
using DragPayload = std::vector<std::pair<std::string, std::string>>;

// The drag's items, converted and expanded (folders walked); nullopt when the drag carries none
// of the registered formats, which refuses the drop. A line that names no file URL is skipped.
std::optional<std::vector<DroppedItemType>> droppedItems(const DragPayload& payload);

// The drag's items before folders are expanded, one per position, skipping positions that give
// nothing; nullopt as above.
std::optional<std::vector<DroppedItemType>> convertDragItems(const DragPayload& payload);

// An item stands for itself, unless it is a file URL naming a folder (found by stat): then for
// the folder's files.
std::vector<DroppedItemType> expandDroppedItem(const DroppedItemType& item);

// Every file below `folder`, depth first in name order: hidden entries (names starting with a
// dot) and the contents of packages (folders named *.app, *.bundle, *.framework, *.plugin) are
// skipped, folders themselves never listed, symbolic links to folders not followed. A folder
// that cannot be read gives nothing.
std::vector<std::filesystem::path> filesInFolder(const std::filesystem::path& folder);

} // namespace Sonavel_Transfer
