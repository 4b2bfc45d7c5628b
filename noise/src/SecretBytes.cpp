/*
 * Keeps secret bytes in an inline array when they fit inlineCapacity, and otherwise in an owned
 * heap block. The bytes are wiped with OPENSSL_cleanse whenever they are dropped: on truncate,
 * clear, destruction and after a move. Moves hand the heap block over or copy the inline bytes,
 * then clear the source, so the secret is not left in two places. equal compares lengths openly
 * and contents with CRYPTO_memcmp, whose time does not depend on where the bytes differ.
 */
#include "Noise/SecretBytes.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace Noise {

SecretBytes::SecretBytes(Foundation::Data bytes) {
    assign(bytes.span());
    // The argument's own buffer is wiped too, so Data moved in leaves no plain copy behind.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) { assign(bytes); }

SecretBytes SecretBytes::zeros(std::size_t count) {
    SecretBytes out;
    // The () value-initialises the heap block, so it starts zeroed.
    if (count > inlineCapacity) out.heap_.reset(new std::uint8_t[count]());
    out.size_ = count;
    return out;
}

void SecretBytes::assign(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > inlineCapacity) heap_.reset(new std::uint8_t[bytes.size()]);
    size_ = bytes.size();
    if (size_ > 0) std::memcpy(data(), bytes.data(), size_);
}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : heap_(std::move(other.heap_)), size_(other.size_) {
    if (!heap_ && size_ > 0) std::memcpy(inline_.data(), other.inline_.data(), size_);
    other.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this == &other) return *this;
    clear();
    heap_ = std::move(other.heap_);
    size_ = other.size_;
    if (!heap_ && size_ > 0) std::memcpy(inline_.data(), other.inline_.data(), size_);
    other.clear();
    return *this;
}

void SecretBytes::truncate(std::size_t count) noexcept {
    if (count >= size_) return;
    // Only the cut tail is wiped: for example, a 64-byte value cut to 32 wipes bytes 32 to 63.
    OPENSSL_cleanse(data() + count, size_ - count);
    size_ = count;
}

void SecretBytes::clear() noexcept {
    // The whole inline array, whatever the size: a moved-in heap value may follow an inline one.
    OPENSSL_cleanse(inline_.data(), inline_.size());
    if (heap_) {
        OPENSSL_cleanse(heap_.get(), size_);
        heap_.reset();
    }
    size_ = 0;
}

std::string SecretBytes::hexString() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size_ * 2);
    for (std::uint8_t b : span()) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

bool SecretBytes::equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace Noise
