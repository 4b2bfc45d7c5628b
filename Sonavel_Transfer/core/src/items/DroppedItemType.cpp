/*
 * Turns a drag payload, a list of named formats each holding text, into dropped items: songs,
 * albums, playlists and collections from the library formats, and file URLs from the file format.
 * convertDragItems lines the formats up line by line. Each position gives at most one item, taken
 * from the first non-empty line among song, album, playlist, collection and then file URL.
 * droppedItems then replaces each dropped folder with the files a sorted recursive walk finds,
 * skipping hidden entries, folder links and package folders.
 */
#include "Sonavel_Transfer/items/DroppedItemType.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "Foundation/Text.hpp"

namespace Sonavel_Transfer {

namespace fs = std::filesystem;

namespace {

// The lines of one format; a CR before the LF is dropped, a trailing line break ends the list.
std::vector<std::string> linesOf(std::string_view text) {
    // For example "a\r\nb\n" gives {"a", "b"}, and "a\n\nb" gives {"a", "", "b"}: an empty line
    // keeps its position.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

const std::string* formatData(const DragPayload& payload, std::string_view format) {
    for (const auto& [name, data] : payload) {
        // The first entry with that name wins.
        if (name == format) return &data;
    }
    return nullptr;
}

bool isPackageName(const std::string& name) {
    const auto lower = Foundation::asciiLowercased(name);
    for (const std::string_view ext : {".app", ".bundle", ".framework", ".plugin"}) {
        // Case does not matter ("Tool.APP" is a package), and the name must be longer than the
        // suffix, so a bare ".app" is not one.
        if (lower.size() > ext.size() && lower.ends_with(ext)) return true;
    }
    return false;
}

void walk(const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened adds nothing.
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while listing stops the listing, keeping the entries read so far.
        if (ec) break;
        const auto name = it->path().filename().string();
        if (name.starts_with(".")) continue;
        entries.push_back(*it);
    }
    // Sorted by name so the output order does not depend on the directory's own order.
    std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
    for (const auto& entry : entries) {
        std::error_code statusError;
        const bool isLink = entry.is_symlink(statusError);
        // The directory check follows links, so a link to a folder counts as a folder; it is then
        // neither walked nor listed.
        const bool isDirectory = entry.is_directory(statusError);
        if (isDirectory) {
            // Folders are walked into, but never through a link (no loops) or into a package.
            if (!isLink && !isPackageName(entry.path().filename().string())) walk(entry.path(), out);
            continue;
        }
        // An entry that cannot be looked at is skipped; a dangling link is still a file entry.
        if (statusError && !isLink) continue;
        out.push_back(entry.path());
    }
}

} // namespace

std::vector<std::string_view> registeredDragTypes() {
    return {fileURLDragType, songDragType, albumDragType, playlistDragType, collectionDragType};
}

std::optional<std::vector<DroppedItemType>> convertDragItems(const DragPayload& payload) {
    const std::array<std::string_view, 4> libraryTypes{songDragType, albumDragType, playlistDragType,
                                                       collectionDragType};
    bool any = false;
    std::array<std::vector<std::string>, 4> library;
    for (std::size_t i = 0; i < libraryTypes.size(); ++i) {
        if (const auto* data = formatData(payload, libraryTypes[i])) {
            any = true;
            library[i] = linesOf(*data);
        }
    }
    std::vector<std::string> uris;
    if (const auto* data = formatData(payload, fileURLDragType)) {
        any = true;
        for (auto& line : linesOf(*data)) {
            if (!line.starts_with("#")) uris.push_back(std::move(line)); // comments take no position
        }
    }
    // Nothing when no known format is present. A known format whose lines give no items yields an
    // empty list instead.
    if (!any) return std::nullopt;

    // The longest list sets the number of positions. For example, songs {"s1", ""} with URLs {a,
    // b} give song s1 and then file b.
    std::size_t positions = uris.size();
    for (const auto& lines : library) positions = std::max(positions, lines.size());
    std::vector<DroppedItemType> items;
    for (std::size_t n = 0; n < positions; ++n) {
        const auto lineAt = [n](const std::vector<std::string>& lines) -> const std::string* {
            return n < lines.size() && !lines[n].empty() ? &lines[n] : nullptr;
        };
        if (const auto* s = lineAt(library[0])) {
            items.push_back(DroppedItemType::song(*s));
        } else if (const auto* a = lineAt(library[1])) {
            items.push_back(DroppedItemType::album(*a));
        } else if (const auto* p = lineAt(library[2])) {
            items.push_back(DroppedItemType::playlist(*p));
        } else if (const auto* c = lineAt(library[3])) {
            items.push_back(DroppedItemType::collection(*c));
        } else if (const auto* u = lineAt(uris)) {
            auto url = Foundation::URL::fromString(*u);
            // A line that is not a file URL with a path is dropped, and its position yields no
            // item.
            if (url && url->isFileURL() && !url->path().empty())
                items.push_back(DroppedItemType::file(std::move(*url)));
        }
    }
    return items;
}

std::vector<DroppedItemType> expandDroppedItem(const DroppedItemType& item) {
    // Only file items can be folders; any other kind is kept as it is.
    if (item.kind() != DroppedItemType::Kind::file) return {item};
    const auto path = item.url().path();
    struct stat st {};
    // stat follows links, so a link to a folder is expanded too. An empty folder expands to
    // nothing and its item disappears.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {item};
    std::vector<DroppedItemType> out;
    for (const auto& file : filesInFolder(path))
        out.push_back(DroppedItemType::file(Foundation::URL::fileURL(file.string())));
    return out;
}

std::optional<std::vector<DroppedItemType>> droppedItems(const DragPayload& payload) {
    auto converted = convertDragItems(payload);
    if (!converted) return std::nullopt;
    std::vector<DroppedItemType> out;
    for (const auto& item : *converted) {
        auto expanded = expandDroppedItem(item);
        out.insert(out.end(), std::make_move_iterator(expanded.begin()), std::make_move_iterator(expanded.end()));
    }
    return out;
}

std::vector<fs::path> filesInFolder(const fs::path& folder) {
    std::vector<fs::path> out;
    walk(folder, out);
    return out;
}

} // namespace Sonavel_Transfer
