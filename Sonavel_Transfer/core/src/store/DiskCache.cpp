#include "Sonavel_Transfer/store/DiskCache.hpp"

#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

#include "Foundation/PrivateFile.hpp"

namespace fs = std::filesystem;

namespace Sonavel_Transfer {

namespace {
std::unexpected<DiskCacheError> failure(DiskCacheError::Kind kind, int systemError, std::string message) {
    return std::unexpected(DiskCacheError{kind, systemError, std::move(message)});
}
} // namespace

std::expected<std::shared_ptr<DiskCache>, DiskCacheError> DiskCache::open(const fs::path& directory,
                                                                          const std::string& name) {
    const auto folder = directory / name;
    if (auto made = Foundation::makePrivateFolder(folder); !made)
        return failure(DiskCacheError::Kind::unreadable, made.error().systemError, made.error().message);
    return std::shared_ptr<DiskCache>(new DiskCache(folder));
}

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

std::expected<std::string, DiskCacheError> DiskCache::readText(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto content = Foundation::readSmallFile(folder_ / fileName(key), maximumEntrySize);
    if (!content)
        return failure(DiskCacheError::Kind::unreadable, content.error().systemError, content.error().message);
    if (!*content) return failure(DiskCacheError::Kind::notFound, ENOENT, "no entry \"" + std::string(key) + "\"");
    return std::move(**content);
}

std::expected<void, DiskCacheError> DiskCache::writeText(std::string_view key, std::string_view text,
                                                         std::time_t expiry) {
    std::lock_guard lock(mutex_);
    auto written = Foundation::writeFileAtomically(folder_, fileName(key), text, {.modificationTime = expiry});
    if (!written)
        return failure(DiskCacheError::Kind::writeFailed, written.error().systemError, written.error().message);
    return {};
}

std::expected<void, DiskCacheError> DiskCache::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto file = folder_ / fileName(key);
    if (::unlink(file.c_str()) != 0) {
        const auto error = Foundation::FileError::system("cannot remove " + file.string());
        return failure(error.systemError == ENOENT ? DiskCacheError::Kind::notFound : DiskCacheError::Kind::writeFailed,
                       error.systemError, error.message);
    }
    return {};
}

} // namespace Sonavel_Transfer
