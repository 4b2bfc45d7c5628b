/*
 * Helpers for the transfer tests. A temporary folder named with a fresh UUID is created on
 * construction and removed with its contents on destruction. Seeded byte strings give repeatable
 * payloads, and pull drains a BoundStream into its bytes and chunk sizes. runCommand captures a
 * shell command's standard output, and quoted makes a string into one single-quoted shell word.
 */
#pragma once
// Helpers of the transfer tests: files in a private folder, whole bodies pulled from a stream,
// and the reference multipart parsers (Python's email package and busboy).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "Foundation/Data.hpp"
#include "Foundation/UUID.hpp"
#include "SonavelConnect/BoundStream.hpp"

namespace TransferTest {

class TempFolder {
public:
    // The UUID suffix keeps tests that run at the same time from sharing a folder.
    TempFolder() : path_(std::filesystem::temp_directory_path() / ("transfer-test-" + Foundation::UUID().uuidString())) {
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    // Replaces any file of that name, in binary mode so the bytes pass unchanged, and returns its
    // full path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        const auto p = path_ / name;
        std::ofstream out(p, std::ios::binary);
        out << bytes;
        return p;
    }

private:
    std::filesystem::path path_;
};

// A linear congruential generator in which each byte is the top 8 bits of the next state. For the
// default seed 7, the state becomes 1025555898, so the first byte is 61.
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
    // Reading stops when the stream closes, when a chunk is missing (failure) or when a chunk is
    // empty (end of body).
    while (stream.isOpen) {
        auto chunk = stream.readChunk();
        // The bytes read before the failure are kept in the result.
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

// Reads only standard output, discards the exit status and returns an empty string when popen
// fails.
inline std::string runCommand(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Each embedded quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
// 'it'\''s'.
inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace TransferTest
