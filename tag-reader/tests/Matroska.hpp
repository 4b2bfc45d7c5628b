#pragma once
// Builds small Matroska files for the tests: 10 ms of 16-bit mono PCM at 44.1 kHz, with whatever
// elements a test puts around it.

#include <cstdint>
#include <optional>

#include "Bytes.hpp"

namespace TagReaderTests::Matroska {

// An EBML element with an eight-byte size (or, for none, one of unknown size).
inline Bytes element(std::uint32_t id, const std::optional<Bytes>& body) {
    Bytes e;
    e.be(id, id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1);
    if (!body) return e.raw({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    return e.raw({0x01}).be(body->size(), 7).append(*body);
}

inline Bytes unsignedElement(std::uint32_t id, std::uint64_t value) { return element(id, Bytes().be(value, 8)); }

// The Info element: a millisecond time scale and a duration of 10 ms.
inline Bytes info() {
    return element(0x1549A966,
                   unsignedElement(0x2AD7B1, 1'000'000).append(element(0x4489, Bytes().be(0x4024000000000000, 8))));
}

// The Tracks element of one PCM audio track.
inline Bytes tracks() {
    const Bytes audio = element(0xB5, Bytes().be(0x40E5888000000000, 8))
                            .append(unsignedElement(0x9F, 1))
                            .append(unsignedElement(0x6264, 16));
    return element(0x1654AE6B, element(0xAE, unsignedElement(0xD7, 1)
                                                 .append(unsignedElement(0x73C5, 1))
                                                 .append(unsignedElement(0x83, 2))
                                                 .append(element(0x86, Bytes().str("A_PCM/INT/LIT")))
                                                 .append(element(0xE1, audio))));
}

// The contents of a Cluster: its time code and one block of the 10 ms.
inline Bytes clusterContents() {
    return unsignedElement(0xE7, 0).append(element(0xA3, Bytes().raw({0x81, 0, 0, 0x80}).zeros(882)));
}

// The whole file around a Segment's contents.
inline Bytes file(const Bytes& segment) {
    return element(0x1A45DFA3, element(0x4282, Bytes().str("matroska"))).append(element(0x18538067, segment));
}

} // namespace TagReaderTests::Matroska
