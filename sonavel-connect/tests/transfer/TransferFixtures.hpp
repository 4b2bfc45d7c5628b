#pragma once
// Helpers of the transfer tests: files in a private folder, whole bodies pulled from a stream,
// and the reference multipart parsers (Python's email package and busboy).

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Data.hpp"
#include "SonavelConnect/BoundStream.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/TempDir.hpp"

namespace SonavelConnect::ConnectFixtures {

// Files in a private folder, removed afterwards.
using TempFolder = TestSupport::TempDir;

inline std::string patterned(std::size_t size, unsigned seed = 7) {
    std::string s(size, '\0');
    std::uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct PulledBody {
    std::string bytes;
    std::vector<std::size_t> chunkSizes;
    bool failed = false;
};

// Opens the stream and reads it to its end (or its failure).
inline PulledBody pull(SonavelConnect::BoundStream& stream) {
    PulledBody body;
    stream.open();
    while (stream.isOpen) {
        auto chunk = stream.readChunk();
        if (!chunk) {
            body.failed = true;
            break;
        }
        if (chunk->empty()) break;
        body.chunkSizes.push_back(chunk->size());
        body.bytes.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
    return body;
}

using TestSupport::quoted;
using TestSupport::runCommand;

} // namespace SonavelConnect::ConnectFixtures
