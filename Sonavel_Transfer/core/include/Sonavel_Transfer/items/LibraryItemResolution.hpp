#pragma once
// Turning desktop-library albums, playlists and collections into transfer items: one lookup for
// all of them, then album songs, playlist songs (members of their playlist's group) and
// collection songs (members of their collection's group), in that order.

#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SonavelConnect/TransferError.hpp"
#include "SonavelConnect/TransferTask.hpp"

namespace Sonavel_Transfer {

class LibraryLookupClient;

inline constexpr const char* syncUtilsLogCategory = "SyncUtils";

using ResolvedItems =
    std::expected<std::vector<std::shared_ptr<SonavelConnect::TransferTask>>, SonavelConnect::TransferError>;

// Call on the main queue; the completion runs there, once. Duplicated identifiers are looked up
// once; with nothing to resolve no request is made. A failed lookup is logged and handed back
// unchanged, with no items.
void resolveLibraryItems(const std::vector<std::string>& albums, const std::vector<std::string>& playlists,
                         const std::vector<std::string>& collections, std::shared_ptr<LibraryLookupClient> client,
                         std::string authToken, std::function<void(ResolvedItems)> completion);

// "{id}", or "{id container=group id}" for a group member.
std::string itemLogDescription(const SonavelConnect::TransferTask& task);

// The elements at the indexes, in ascending index order; every index must be in range.
template <class T>
std::vector<T> elements(const std::vector<T>& array, const std::set<std::size_t>& indexes) {
    std::vector<T> out;
    out.reserve(indexes.size());
    for (const auto i : indexes) out.push_back(array.at(i));
    return out;
}

} // namespace Sonavel_Transfer
