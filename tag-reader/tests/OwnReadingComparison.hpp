#pragma once
// Our own reading against libavformat on files made by standard tools.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

} // namespace TagReaderTests
