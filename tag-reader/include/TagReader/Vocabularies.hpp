/*
 * Gives each tag format a closed enum whose numeric value is the index of its raw identifier in
 * the matching Vocabulary::names array: rawValue indexes that array, fromRawValue searches it, and
 * allCases counts up to its size. All of this rests on each enum listing the same cases in the
 * same order as its array, so a new case needs its string at the same position. tagType then sorts
 * ID3v2 identifiers by the kind of frame body they carry.
 */
#pragma once
// The closed vocabularies of tag identifiers, one per tag format.
//
// A raw value is the identifier as it appears in the file (or the field name for ID3v1);
// matching a raw value is exact: case-sensitive, no trimming.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace TagReader {

enum class ID3v1Tag : std::uint8_t { title, artist, albumName, year, comment, trackNumber };

enum class ID3v2_TagType : std::uint8_t { text, unsyncedLyrics, syncedLyrics, comment };

enum class ID3v2_0Tag : std::uint8_t { TT1, TT2, TRK, TYE, TPA, TP1, TP2, TAL, TCR, TRD, TCO, TCP, COM, TRC, TPB };

enum class ID3v2_3Tag : std::uint8_t {
    TIT1,
    GRP1,
    TIT2,
    TRCK,
    TORY,
    TYER,
    TDAT,
    TPOS,
    TPE1,
    TPE2,
    TALB,
    TCOP,
    TCON,
    USLT,
    COMM,
    TCMP,
    TSRC,
    TPUB
};

// TDRC and TDOR come after TCOP here, so from TCON on the numbers differ from ID3v2_3Tag (TCON is
// 12 there, 14 here): a case never converts between the two enums by its value.
enum class ID3v2_4Tag : std::uint8_t {
    TIT1,
    GRP1,
    TIT2,
    TRCK,
    TORY,
    TYER,
    TDAT,
    TPOS,
    TPE1,
    TPE2,
    TALB,
    TCOP,
    TDRC,
    TDOR,
    TCON,
    USLT,
    COMM,
    TCMP,
    TSRC,
    TPUB
};

enum class ListInfoTag : std::uint8_t { IART, IAAR, ICRD, IGNR, ITRK, ICMT, IPRD, INAM, TSRC };

// Raw values in declaration order; allCases() is the same order.
template <class E>
struct Vocabulary;

template <>
struct Vocabulary<ID3v1Tag> {
    static constexpr std::array<std::string_view, 6> names{"title", "artist",  "albumName",
                                                           "year",  "comment", "trackNumber"};
};
template <>
struct Vocabulary<ID3v2_0Tag> {
    static constexpr std::array<std::string_view, 15> names{"TT1", "TT2", "TRK", "TYE", "TPA", "TP1", "TP2", "TAL",
                                                            "TCR", "TRD", "TCO", "TCP", "COM", "TRC", "TPB"};
};
template <>
struct Vocabulary<ID3v2_3Tag> {
    static constexpr std::array<std::string_view, 18> names{"TIT1", "GRP1", "TIT2", "TRCK", "TORY", "TYER",
                                                            "TDAT", "TPOS", "TPE1", "TPE2", "TALB", "TCOP",
                                                            "TCON", "USLT", "COMM", "TCMP", "TSRC", "TPUB"};
};
template <>
struct Vocabulary<ID3v2_4Tag> {
    static constexpr std::array<std::string_view, 20> names{"TIT1", "GRP1", "TIT2", "TRCK", "TORY", "TYER", "TDAT",
                                                            "TPOS", "TPE1", "TPE2", "TALB", "TCOP", "TDRC", "TDOR",
                                                            "TCON", "USLT", "COMM", "TCMP", "TSRC", "TPUB"};
};
template <>
struct Vocabulary<ListInfoTag> {
    static constexpr std::array<std::string_view, 9> names{"IART", "IAAR", "ICRD", "IGNR", "ITRK",
                                                           "ICMT", "IPRD", "INAM", "TSRC"};
};

// Precondition: e is a declared case, because the index is not checked against the array's size.
template <class E>
constexpr std::string_view rawValue(E e) {
    return Vocabulary<E>::names[static_cast<std::size_t>(e)];
}

// The case whose raw value is exactly `raw`, or none.
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    const auto& names = Vocabulary<E>::names;
    // A linear scan that returns the first match: fromRawValue<ID3v2_3Tag>("TCON") stops at i = 12
    // and returns TCON, while "tcon" or " TCON" gives none.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == raw) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <class E>
constexpr auto allCases() {
    // Value-initialised, then filled with 0 up to size - 1, which gives 20 cases for ID3v2_4Tag.
    std::array<E, Vocabulary<E>::names.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
    return cases;
}

// ID3v2.0 has no lyrics case, so only COM maps to comment and every other identifier, TCP
// included, maps to text.
constexpr ID3v2_TagType tagType(ID3v2_0Tag t) {
    return t == ID3v2_0Tag::COM ? ID3v2_TagType::comment : ID3v2_TagType::text;
}
// USLT and COMM get their own body kinds; every other ID3v2.3 identifier is read as text.
constexpr ID3v2_TagType tagType(ID3v2_3Tag t) {
    if (t == ID3v2_3Tag::COMM) return ID3v2_TagType::comment;
    if (t == ID3v2_3Tag::USLT) return ID3v2_TagType::unsyncedLyrics;
    return ID3v2_TagType::text;
}
constexpr ID3v2_TagType tagType(ID3v2_4Tag t) {
    if (t == ID3v2_4Tag::COMM) return ID3v2_TagType::comment;
    if (t == ID3v2_4Tag::USLT) return ID3v2_TagType::unsyncedLyrics;
    return ID3v2_TagType::text;
}

} // namespace TagReader
