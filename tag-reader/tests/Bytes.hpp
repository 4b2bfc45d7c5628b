/*
 * Builds test files byte by byte: each appending method returns the same Bytes, so calls chain and
 * bytes land in call order. The static helpers nest these chains into ID3v2, FLAC, Vorbis comment
 * and RIFF pieces, taking each size field from content already built. sumOggPage sets an Ogg
 * page's checksum once its bytes are final.
 */
#pragma once
// Builds the bytes of hand-made tags for the tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace TagReaderTests {

struct Bytes {
    std::vector<std::uint8_t> b;

    Bytes& raw(std::initializer_list<int> bytes) {
        // Keeps only the low 8 bits of each value, so 0x1FF appends 0xFF.
        for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
        return *this;
    }
    Bytes& str(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& zeros(std::size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Bytes& be(std::uint64_t v, int n) {
        // Writes the low n bytes, most significant first: be(0x010203, 3) appends 01 02 03, and an
        // n of 0 appends nothing.
        for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& le32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& syncsafe(std::uint32_t v) {
        // Seven bits per byte, high byte first, with bits above the 28th dropped: 257 becomes 00
        // 00 02 01.
        return raw({static_cast<int>((v >> 21) & 0x7F), static_cast<int>((v >> 14) & 0x7F),
                    static_cast<int>((v >> 7) & 0x7F), static_cast<int>(v & 0x7F)});
    }
    Bytes& append(const Bytes& other) {
        b.insert(b.end(), other.b.begin(), other.b.end());
        return *this;
    }
    std::size_t size() const { return b.size(); }

    // ID3v2 pieces.
    static Bytes id3Header(int version, int flags, std::uint32_t size) {
        Bytes h;
        // The size counts the frames alone, without this 10-byte header, and the byte after the
        // version is zero.
        h.str("ID3").raw({version, 0, flags}).syncsafe(size);
        return h;
    }
    // A text frame with a Latin-1 / chosen encoding byte.
    static Bytes frame(int version, std::string_view id, const Bytes& content) {
        Bytes f;
        f.str(id);
        // Version 2 has a 3-byte size and no flags, version 3 a plain 4-byte size, and later
        // versions a syncsafe size; all but version 2 get two zero flag bytes.
        if (version == 2)
            f.be(content.size(), 3);
        else if (version == 3)
            f.be(content.size(), 4);
        else
            f.syncsafe(static_cast<std::uint32_t>(content.size()));
        if (version != 2) f.raw({0, 0});
        return f.append(content);
    }
    static Bytes text(std::string_view s, int encoding = 0) {
        Bytes c;
        c.raw({encoding}).str(s);
        return c;
    }
    static Bytes id3Tag(int version, const Bytes& frames, int flags = 0) {
        return id3Header(version, flags, static_cast<std::uint32_t>(frames.size())).append(frames);
    }
    // FLAC metadata block.
    static Bytes block(int header, const Bytes& body) {
        Bytes f;
        // One header byte, then a 24-bit big-endian body length.
        f.raw({header}).be(body.size(), 3);
        return f.append(body);
    }
    static Bytes vorbis(std::string_view vendor, std::initializer_list<std::string_view> comments) {
        Bytes v;
        v.le32(static_cast<std::uint32_t>(vendor.size())).str(vendor).le32(static_cast<std::uint32_t>(comments.size()));
        for (auto c : comments) v.le32(static_cast<std::uint32_t>(c.size())).str(c);
        return v;
    }
    static Bytes picture(const Bytes& data) {
        Bytes p;
        // The 9 is the length of "image/png" and the 1 that of the description "d"; four zero
        // 32-bit fields and the data length follow.
        p.be(3, 4).be(9, 4).str("image/png").be(1, 4).str("d").zeros(16).be(data.size(), 4);
        return p.append(data);
    }
    // RIFF chunk, padded.
    static Bytes chunk(std::string_view id, const Bytes& data, bool pad = true) {
        Bytes c;
        c.str(id).le32(static_cast<std::uint32_t>(data.size())).append(data);
        // The size field counts only the data; odd data gets one zero pad byte, so 7 bytes make a
        // 16-byte chunk.
        if (pad && (data.size() & 1)) c.raw({0});
        return c;
    }
    static Bytes wave(const Bytes& chunks) {
        Bytes w;
        // The RIFF size includes the 4 bytes of "WAVE".
        w.str("RIFF").le32(static_cast<std::uint32_t>(4 + chunks.size())).str("WAVE");
        return w.append(chunks);
    }
};

// Sets the checksum of the Ogg page of `length` bytes at `page` (polynomial 0x04C11DB7, not
// reflected, over the page with its checksum field zero), so that a page made or edited by hand
// holds.
inline void sumOggPage(std::uint8_t* page, std::size_t length) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    // The four checksum bytes at offset 22 are zeroed first, since the sum runs over them.
    for (std::size_t i = 22; i < 26; ++i) page[i] = 0;
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ page[i]) & 0xFF];
    // The sum is stored least significant byte first.
    for (std::size_t i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

} // namespace TagReaderTests
