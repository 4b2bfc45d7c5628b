#pragma once
// A small key-value object cache on disk, without a memory layer, laid out as the paired-device
// store's files have always been: one file per key in the cache's folder, named by the upper-case
// hex MD5 of the key's UTF-8 bytes, holding compact JSON {"object":<value>}, its modification
// time set to the entry's expiry.
//
// Values are records with a JSON coding (Foundation/JSON.hpp). Files are written to a temporary
// file in the same folder and renamed into place (0600); the folder is made 0700 and must belong
// to this user. An entry's file is read only up to maximumEntrySize, and through the strict
// decoder (bounded nesting, no re-encoding), so a spoiled file costs only its own entry. Each
// operation is synchronous and serialised by the cache's own lock.

#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "Foundation/JSON.hpp"

namespace Sonavel_Transfer {

struct DiskCacheError {
    enum class Kind {
        notFound,    // no entry under the key
        unreadable,  // the file is there but cannot be read (or the folder cannot be made)
        undecodable, // the file's text is not {"object":...}, or not the record asked for
        writeFailed,
    };
    Kind kind = Kind::unreadable;
    int systemError = 0; // errno where the system gave one
    std::string message;

    bool operator==(const DiskCacheError&) const = default;
};

// What one entry's file holds.
template <class T>
struct DiskCacheEntry {
    T object;
};

class DiskCache {
public:
    // Entries that never expire carry this date: 2037-12-15 00:00:00 UTC.
    static constexpr std::time_t neverExpires = 2144448000;
    // The largest entry file read: room for thousands of phones in the index, far below what
    // would make a spoiled file costly to read.
    static constexpr std::size_t maximumEntrySize = 1024 * 1024;

    // Opens the cache in directory/name, making the folders that are missing.
    static std::expected<std::shared_ptr<DiskCache>, DiskCacheError> open(const std::filesystem::path& directory,
                                                                          const std::string& name);

    const std::filesystem::path& folder() const { return folder_; }

    // The 32 upper-case hex digits of the MD5 of `key`.
    static std::string fileName(std::string_view key);

    // The value stored under `key`.
    template <class T>
    std::expected<T, DiskCacheError> read(std::string_view key) const {
        auto text = readText(key);
        if (!text) return std::unexpected(text.error());
        auto entry = Foundation::JSONDecoder{}.decode<DiskCacheEntry<T>>(std::string_view(*text));
        if (!entry)
            return std::unexpected(DiskCacheError{DiskCacheError::Kind::undecodable, 0,
                                                  "the entry \"" + std::string(key) +
                                                      "\" cannot be read: " + entry.error().description()});
        return std::move(entry->object);
    }

    // Stores `value` under `key`, replacing any earlier value. Text that is not UTF-8 is stored
    // with U+FFFD in its place.
    template <class T>
    std::expected<void, DiskCacheError> write(std::string_view key, const T& value, std::time_t expiry = neverExpires) {
        auto text = entryEncoder.encodeToString(DiskCacheEntry<T>{value});
        if (!text)
            return std::unexpected(DiskCacheError{DiskCacheError::Kind::writeFailed, 0,
                                                  "the value for \"" + std::string(key) +
                                                      "\" cannot be written: " + text.error().description()});
        return writeText(key, *text, expiry);
    }

    // Removes the entry; notFound when there was none.
    std::expected<void, DiskCacheError> remove(std::string_view key);

    // How entries are written: compact, members in table order, bad UTF-8 replaced.
    static constexpr Foundation::JSONEncoder entryEncoder{.replacingInvalidUTF8 = true};

private:
    explicit DiskCache(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::expected<std::string, DiskCacheError> readText(std::string_view key) const;
    std::expected<void, DiskCacheError> writeText(std::string_view key, std::string_view text, std::time_t expiry);

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
};

} // namespace Sonavel_Transfer

template <class T>
struct Foundation::JSONRecord<Sonavel_Transfer::DiskCacheEntry<T>> {
    static constexpr auto fields = std::tuple{field("object", &Sonavel_Transfer::DiskCacheEntry<T>::object)};
};
