#pragma once
// Our own reading against libavformat on files made by standard tools.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "TagReader/TagReader.hpp"

namespace TagReaderTests {

// A file made by standard tools, read by our own reading and by libavformat itself.
struct OwnReadingCase {
    std::string maker; // a shell command run in the folder that writes the file
    bool own;          // our own reading answers it (else it is left to libavformat)
};

// The entries of our own reading are libavformat's, value for value (the duration to the last
// bit), and the files it is not sure of are left to libavformat. The folder holds cover.png
// (32x32) and cover.jpg (24x24) for the makers.
inline void expectOwnReadingGivesLibavformatsEntries(const std::string& name,
                                                     const std::vector<OwnReadingCase>& cases) {
    using namespace TagReader;
    TempDir dir;
    const auto folder = dir.path.string();
    const std::string make = "cd '" + folder + "' && ";
    const std::string quiet = " >/dev/null 2>&1";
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
        EXPECT_GT(std::get<double>(libav.at(TagId::common(CommonTag::duration))), 0.3);
    }
}

} // namespace TagReaderTests
