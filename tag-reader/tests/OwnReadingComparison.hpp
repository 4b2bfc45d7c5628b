#pragma once
// Our own reading against libavformat on files made by standard tools.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Bytes.hpp"
#include "TempDir.hpp"
#include "TagReader/TagReader.hpp"

namespace TagReaderTests {

// A file made by standard tools, read by our own reading and by libavformat itself.
struct OwnReadingCase {
    std::string maker; // a shell command run in the folder that writes the file
    bool own;          // our own reading answers it (else it is left to libavformat)
    // The file in the folder whose bytes are the artwork, "" for no artwork; unchecked if none.
    std::optional<std::string> artwork = std::nullopt;
    bool readable = true; // libavformat reads the file (else it reports nothing of it)
};

inline std::vector<std::uint8_t> fileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The entries of our own reading are libavformat's, value for value (the duration to the last
// bit), and the files it is not sure of are left to libavformat. The folder holds cover.png
// (32x32) and cover.jpg (24x24) for the makers, and `files` (name, contents), such as scripts
// they run.
inline void
expectOwnReadingGivesLibavformatsEntries(const std::string& name, const std::vector<OwnReadingCase>& cases,
                                         const std::vector<std::pair<std::string, std::string>>& files = {}) {
    using namespace TagReader;
    TempDir dir;
    const auto folder = dir.path.string();
    const std::string make = "cd '" + folder + "' && ";
    const std::string quiet = " >/dev/null 2>&1";
    for (const auto& [fileName, text] : files) std::ofstream(dir.path / fileName) << text;
    ASSERT_EQ(std::system((make + "ffmpeg -v error -y -f lavfi -i testsrc=s=32x32 -frames:v 1 cover.png" + quiet +
                           " && ffmpeg -v error -y -f lavfi -i testsrc=s=24x24 -frames:v 1 cover.jpg" + quiet)
                              .c_str()),
              0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maker);
        ASSERT_EQ(std::system((make + "rm -f " + name + " && (" + c.maker + ")" + quiet).c_str()), 0);
        auto file = OpenedFile::open(folder + "/" + name);
        ASSERT_TRUE(file);
        const auto own = mediaFrameworkTagsWithoutLibav(*file);
        const auto libav = mediaFrameworkTagsThroughLibav(*file, defaultMediaFrameworkBudget);
        EXPECT_EQ(own.has_value(), c.own);
        if (own) {
            EXPECT_EQ(*own, libav);
        }
        EXPECT_EQ(mediaFrameworkTags(*file), libav);
        const auto duration = std::get<double>(libav.at(TagId::common(CommonTag::duration)));
        if (c.readable) {
            EXPECT_GT(duration, 0.3);
        } else {
            EXPECT_LE(duration, 0.3);
        }
        if (c.artwork) {
            const auto artwork = libav.find(TagId::common(CommonTag::artwork));
            if (c.artwork->empty()) {
                EXPECT_EQ(artwork, libav.end());
            } else {
                ASSERT_NE(artwork, libav.end());
                EXPECT_EQ(std::get<Foundation::Data>(artwork->second),
                          Foundation::Data(fileContents(folder + "/" + *c.artwork)));
            }
        }
    }
}

// Random damage for files fed to our own reading, the same on every run.
class Damage {
public:
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % std::max<std::size_t>(n, 1)); }
    std::uint8_t anyByte() { return static_cast<std::uint8_t>(random_()); }
    // A byte changed as `how` (0 to 2) says: to any value, by one bit, or to a value at the edge
    // of sizes and counts.
    void change(std::uint8_t& byte, std::size_t how) {
        switch (how) {
        case 0: byte = anyByte(); break;
        case 1: byte ^= static_cast<std::uint8_t>(1u << below(8)); break;
        default: byte = std::array<std::uint8_t, 6>{0, 1, 2, 0x7F, 0x80, 0xFF}[below(6)];
        }
    }

private:
    std::mt19937 random_{20261213};
};

// A damaged file written as `name`: our own reading of it gives libavformat's entries or nothing
// (`own` counts the answers), and with entryPoint, the entry point gives libavformat's entries.
inline void expectDamagedGivesLibavformatsEntriesOrNothing(const TempDir& dir, const std::string& name,
                                                           const Bytes& damaged, std::size_t& own, bool entryPoint) {
    using namespace TagReader;
    auto file = OpenedFile::open(dir.write(name, damaged).string());
    ASSERT_TRUE(file);
    const auto libav = mediaFrameworkTagsThroughLibav(*file, defaultMediaFrameworkBudget);
    if (const auto tags = mediaFrameworkTagsWithoutLibav(*file)) {
        ++own;
        ASSERT_EQ(*tags, libav);
    }
    if (entryPoint) {
        ASSERT_EQ(mediaFrameworkTags(*file), libav);
    }
}

} // namespace TagReaderTests
