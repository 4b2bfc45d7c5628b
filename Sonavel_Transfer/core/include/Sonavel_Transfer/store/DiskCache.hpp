#pragma once
// A small key-value object cache on disk, without a memory layer, laid out as the paired-device
// store's files have always been: one file per key in the cache's folder, named by the upper-case
// hex MD5 of the key's UTF-8 bytes, holding compact JSON {"object":<value>}, its modification
// time set to the entry's expiry.
//
// Files are written to a temporary file in the same folder and renamed into place (0600); the
// folder is made 0700 and must belong to this user. Each operation is synchronous and
// serialised by the cache's own lock.

#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

class DiskCache {
public:
    // Entries that never expire carry this date: 2037-12-15 00:00:00 UTC.
    static constexpr std::time_t neverExpires = 2144448000;

    // Opens the cache in directory/name, making the folders that are missing.
    static std::expected<std::shared_ptr<DiskCache>, DiskCacheError> open(const std::filesystem::path& directory,
                                                                          const std::string& name);

    const std::filesystem::path& folder() const { return folder_; }

    // The 32 upper-case hex digits of the MD5 of `key`.
    static std::string fileName(std::string_view key);

    // The JSON text of the value stored under `key`.
    std::expected<std::string, DiskCacheError> read(std::string_view key) const;
    // Stores `valueJSON` (JSON text, written compact) under `key`, replacing any earlier value.
    std::expected<void, DiskCacheError> write(std::string_view key, std::string_view valueJSON,
                                              std::time_t expiry = neverExpires);
    // Removes the entry; notFound when there was none.
    std::expected<void, DiskCacheError> remove(std::string_view key);

private:
    explicit DiskCache(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
};

} // namespace Sonavel_Transfer
