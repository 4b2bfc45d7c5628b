/*
 * Makes a fresh directory under /tmp for one test and writes byte files into it; copying is
 * deleted, so a single object alone removes the directory.
 */
#pragma once
// A private folder for a test's files, removed with everything in it when the test ends.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Bytes.hpp"

namespace TagReaderTests {

struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& prefix = "tagreader") {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        // mkdtemp replaces the X's inside name's own buffer, so path receives the created name; a
        // failure only marks the test failed.
        EXPECT_NE(mkdtemp(name.data()), nullptr);
        path = name;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path write(const std::string& name, const Bytes& bytes) const {
        const auto file = path / name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.b.data()), static_cast<std::streamsize>(bytes.b.size()));
        return file;
    }
};

} // namespace TagReaderTests
