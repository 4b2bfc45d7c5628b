/*
 * Keeps JSON values in a private folder, one file per key. Each key is hashed to a file name, and
 * each value is stored wrapped as {"object": value}; read() unwraps it again. write() and remove()
 * use the same file names. One mutex serialises file access within the process, and open() creates
 * the folder before any instance exists.
 */
#include "Sonavel_Transfer/store/DiskCache.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/PrivateFiles.hpp"

namespace fs = std::filesystem;

namespace Sonavel_Transfer {

namespace {
// Far above anything the store keeps; a larger file is not one of ours.
constexpr std::size_t maximumEntrySize = 16 * 1024 * 1024;

// Builds the error value that every failing path returns.
std::unexpected<DiskCacheError> failure(DiskCacheError::Kind kind, int systemError, std::string message) {
    return std::unexpected(DiskCacheError{kind, systemError, std::move(message)});
}
} // namespace

std::expected<std::shared_ptr<DiskCache>, DiskCacheError> DiskCache::open(const fs::path& directory,
                                                                          const std::string& name) {
    // The cache lives in a subfolder called name; failures of makePrivateFolder are reported as
    // unreadable.
    const auto folder = directory / name;
    if (auto made = PrivateFiles::makePrivateFolder(folder); !made)
        return failure(DiskCacheError::Kind::unreadable, made.error().systemError, made.error().message);
    return std::shared_ptr<DiskCache>(new DiskCache(folder));
}

// The key's bytes are hashed with MD5 and written as uppercase hex, so every key gives a
// 32-character name whatever characters it holds.
std::string DiskCache::fileName(std::string_view key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(key.data(), key.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

std::expected<std::string, DiskCacheError> DiskCache::read(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto file = folder_ / fileName(key);
    // Reading is bounded by maximumEntrySize. An empty optional means the file does not exist and
    // is reported as notFound.
    auto content = PrivateFiles::readFile(file, maximumEntrySize);
    if (!content)
        return failure(DiskCacheError::Kind::unreadable, content.error().systemError, content.error().message);
    if (!*content) return failure(DiskCacheError::Kind::notFound, ENOENT, "no entry \"" + std::string(key) + "\"");
    // Parsed without exceptions. Bad JSON, a non-object and a missing "object" key all count as
    // undecodable.
    const auto json = nlohmann::ordered_json::parse(**content, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("object"))
        return failure(DiskCacheError::Kind::undecodable, 0,
                       "the entry \"" + std::string(key) + "\" is not an object cache entry");
    // The value is returned as compact JSON text; invalid UTF-8 in strings is replaced rather than
    // failing the dump.
    return json["object"].dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, DiskCacheError> DiskCache::write(std::string_view key, std::string_view valueJSON,
                                                     std::time_t expiry) {
    // The value is checked and serialised again before the lock is taken. Malformed input
    // therefore never reaches the disk, and the lock covers only the file write.
    auto value = nlohmann::ordered_json::parse(valueJSON, nullptr, false);
    if (value.is_discarded())
        return failure(DiskCacheError::Kind::writeFailed, 0, "the value for \"" + std::string(key) + "\" is not JSON");
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["object"] = std::move(value);
    const auto text = entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    // Replace::yes lets a write overwrite an existing entry; expiry is passed on to writeFile().
    auto written = PrivateFiles::writeFile(folder_, fileName(key), text, PrivateFiles::Replace::yes, expiry);
    if (!written)
        return failure(DiskCacheError::Kind::writeFailed, written.error().systemError, written.error().message);
    return {};
}

std::expected<void, DiskCacheError> DiskCache::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto file = folder_ / fileName(key);
    if (::unlink(file.c_str()) != 0) {
        const int error = errno;
        // A key with no file reports notFound, so callers can tell "already gone" from a real
        // failure.
        return failure(error == ENOENT ? DiskCacheError::Kind::notFound : DiskCacheError::Kind::writeFailed, error,
                       "cannot remove " + file.string() + ": " + std::strerror(error));
    }
    return {};
}

} // namespace Sonavel_Transfer
