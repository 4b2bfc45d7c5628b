#pragma once
// Secret key material: private keys, chaining keys, transport keys, shared secrets. Moved,
// never copied by accident (clone() is the one way to duplicate), and wiped with
// OPENSSL_cleanse whenever bytes are given up: on destruction, on a move (the source), on
// assignment and on truncate(). Keys of up to 64 bytes live inside the object, so no
// reallocation leaves a stray copy on the heap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Foundation/Data.hpp"

namespace Noise {

class SecretBytes {
public:
    static constexpr std::size_t inlineCapacity = 64;

    SecretBytes() noexcept = default;
    // Takes the bytes over and wipes the argument, so that a temporary leaves nothing behind.
    SecretBytes(Foundation::Data bytes); // NOLINT(google-explicit-constructor): byte vectors stay usable as keys
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    // `count` zero bytes, to be filled in place through data().
    static SecretBytes zeros(std::size_t count);

    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    // An explicit copy, for the rare holder that must keep its own.
    SecretBytes clone() const { return SecretBytes(span()); }

    const std::uint8_t* data() const noexcept { return heap_ ? heap_.get() : inline_.data(); }
    std::uint8_t* data() noexcept { return heap_ ? heap_.get() : inline_.data(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint8_t* begin() const noexcept { return data(); }
    const std::uint8_t* end() const noexcept { return data() + size_; }
    std::span<const std::uint8_t> span() const noexcept { return {data(), size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); } // NOLINT

    // Keeps the first `count` bytes and wipes the rest.
    void truncate(std::size_t count) noexcept;
    // Wipes every byte and leaves the value empty.
    void clear() noexcept;

    // Lower-case hexadecimal, for key files the owner writes on purpose.
    std::string hexString() const;

    // Constant time in the contents (lengths are not secret).
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept { return equal(a.span(), b.span()); }
    friend bool operator==(const SecretBytes& a, const Foundation::Data& b) noexcept {
        return equal(a.span(), b.span());
    }

private:
    static bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
    void assign(std::span<const std::uint8_t> bytes);

    std::array<std::uint8_t, inlineCapacity> inline_{};
    std::unique_ptr<std::uint8_t[]> heap_; // only beyond inlineCapacity
    std::size_t size_ = 0;
};

} // namespace Noise
