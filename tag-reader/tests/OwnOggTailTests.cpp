// The length of an Ogg file from its last pages: our own reading checks only the last page's
// checksum, so each way libavformat's walk over the last 64 KiB could end elsewhere (a damaged,
// cut or mis-summed last page, a page it passes over, an "OggS" inside a page it looks through)
// must leave the file to libavformat or give its very answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "OwnReadingComparison.hpp"
#include "TempDir.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;
using TagReaderTests::Bytes;
using TagReaderTests::fileContents;
using TagReaderTests::TempDir;

namespace {

struct Page {
    std::size_t at = 0, length = 0, headerLength = 0;
};

// The pages of an intact file, as they follow one another from its start.
std::vector<Page> pagesOf(const std::vector<std::uint8_t>& b) {
    std::vector<Page> pages;
    for (std::size_t at = 0; at + 27 <= b.size();) {
        Page p{at, 27 + std::size_t{b[at + 26]}, 27 + std::size_t{b[at + 26]}};
        for (std::size_t i = 0; i < b[at + 26]; ++i) p.length += b[at + 27 + i];
        pages.push_back(p);
        at += p.length;
    }
    return pages;
}

// Makes the page's checksum hold again after an edit.
void resum(std::vector<std::uint8_t>& b, const Page& p) { TagReaderTests::sumOggPage(b.data() + p.at, p.length); }

void setGranule(std::vector<std::uint8_t>& b, const Page& p, std::int64_t granule) {
    for (std::size_t i = 0; i < 8; ++i)
        b[p.at + 6 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(granule) >> (8 * i));
}

// A page header inside the body of page p, at its middle, whose page would run past the end of
// the file: libavformat, looking for "OggS" there, reads that far and ends its walk.
void plantCapture(std::vector<std::uint8_t>& b, const Page& p) {
    ASSERT_GT(p.length - p.headerLength, 300u);
    const std::size_t at = p.at + p.headerLength + (p.length - p.headerLength - 283) / 2;
    Bytes header;
    header.str("OggS").raw({0, 0}).le32(0).le32(0).le32(b[p.at + 14] | b[p.at + 15] << 8 | b[p.at + 16] << 16 |
                                                        static_cast<std::uint32_t>(b[p.at + 17]) << 24);
    header.le32(0).le32(0).raw({255});
    std::copy(header.b.begin(), header.b.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at + 27), 255, 0xFF);
}

double durationOf(const TagMap& tags) { return std::get<double>(tags.at(TagId::common(CommonTag::duration))); }

// The file the damage starts from, made in the folder.
enum class Original {
    small,     // 3 s of Opus, 24 KB: the walk starts at the file's first page
    manyPages, // 12 s of Opus in pages of 20 ms: hundreds of pages in the last 64 KiB
    onePage,   // 0.9 s of Opus: the audio in one page, which the start checks already
    picture,   // 4 s of Opus with a picture over several pages: the last 64 KiB start in them
    vorbis,    // 5 s of Vorbis
};

struct Case {
    std::string what;
    Original original;
    // The damage done to the file's bytes, given its pages.
    std::function<void(std::vector<std::uint8_t>&, const std::vector<Page>&)> damage;
    bool own;             // our own reading answers (else it leaves the file to libavformat)
    bool changesDuration; // libavformat's length differs from the intact file's
};

} // namespace

TEST(MediaFramework, OwnReadingOfOggLengthChecksOnlyTheLastPageYetGivesLibavformatsLength) {
    TempDir dir;
    const auto folder = dir.path.string();
    const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=duration=";
    ASSERT_EQ(std::system(("cd '" + folder + "' && " + sine + "3 -c:a libopus -b:a 64k small.opus && " + sine +
                           "12 -c:a libopus -b:a 64k -page_duration 20000 many.opus && " + sine +
                           "0.9 -c:a libopus one.opus && " + sine + "5 -c:a libvorbis vorbis.ogg && " +
                           "ffmpeg -v error -y -f lavfi -i testsrc=s=500x500 -frames:v 1 big.png && " + sine +
                           "4 -c:a libopus picture.opus && /usr/bin/python3 '" SONAVEL_SOURCE_DIR
                           "/tag-reader/tests/vorbis_tagger.py' picture.opus --comment TITLE=T "
                           "--picture 3:image/png:big.png >/dev/null 2>&1")
                              .c_str()),
              0);
    auto nameOf = [](Original o) -> std::string {
        switch (o) {
        case Original::small: return "small.opus";
        case Original::manyPages: return "many.opus";
        case Original::onePage: return "one.opus";
        case Original::picture: return "picture.opus";
        case Original::vorbis: return "vorbis.ogg";
        }
        return {};
    };
    using B = std::vector<std::uint8_t>;
    using P = std::vector<Page>;
    auto last = [](const P& pages) { return pages.back(); };
    auto beforeLast = [](const P& pages) { return pages[pages.size() - 2]; };
    auto middleOfTail = [](const P& pages) { return pages[pages.size() - 1 - (pages.size() > 40 ? 20 : 2)]; };
    auto body = [](const Page& p) { return p.at + p.headerLength; };
    const Case cases[]{
        // intact
        {"intact", Original::small, [](B&, const P&) {}, true, false},
        {"intact", Original::manyPages, [](B&, const P&) {}, true, false},
        {"intact", Original::onePage, [](B&, const P&) {}, true, false},
        {"intact", Original::picture, [](B&, const P&) {}, true, false},
        {"intact", Original::vorbis, [](B&, const P&) {}, true, false},
        // the last page: its granule position is the length
        {"last page's granule position moved, checksum mended", Original::small,
         [&](B& b, const P& p) {
             setGranule(b, last(p), 48000 * 5);
             resum(b, last(p));
         },
         true, true},
        // a last page libavformat passes over: its length comes from the page before
        {"last page's body damaged", Original::small, [&](B& b, const P& p) { b[body(last(p)) + 5] ^= 0x10; }, false,
         true},
        {"last page's body damaged", Original::manyPages, [&](B& b, const P& p) { b[body(last(p))] ^= 1; }, false,
         true},
        {"last page's body damaged", Original::vorbis, [&](B& b, const P& p) { b[body(last(p)) + 3] ^= 0x80; }, false,
         true},
        {"last page's checksum wrong", Original::small, [&](B& b, const P& p) { b[last(p).at + 22] ^= 1; }, false,
         true},
        {"last page's granule position moved, checksum not", Original::manyPages,
         [&](B& b, const P& p) { setGranule(b, last(p), 48000 * 20); }, false, true},
        {"last page's version not 0", Original::small,
         [&](B& b, const P& p) {
             b[last(p).at + 4] = 1;
             resum(b, last(p));
         },
         false, true},
        {"last page cut short", Original::small, [&](B& b, const P&) { b.erase(b.end() - 7, b.end()); }, false, true},
        {"last page cut short", Original::manyPages, [&](B& b, const P&) { b.pop_back(); }, false, true},
        {"last page's header alone", Original::small,
         [&](B& b, const P& p) { b.erase(b.begin() + static_cast<std::ptrdiff_t>(body(last(p))), b.end()); }, false,
         true},
        {"bytes after the last page", Original::small, [&](B& b, const P&) { b.insert(b.end(), 40, 0x55); }, false,
         false},
        // the last page has no granule position: libavformat takes the one before
        {"last page without granule position, checksum mended", Original::manyPages,
         [&](B& b, const P& p) {
             setGranule(b, last(p), -1);
             resum(b, last(p));
         },
         true, true},
        // pages before the last: passed over by libavformat, which still reaches the last page
        {"page before the last damaged", Original::small, [&](B& b, const P& p) { b[body(beforeLast(p)) + 9] ^= 4; },
         true, false},
        {"a page in the middle of the tail damaged", Original::manyPages,
         [&](B& b, const P& p) { b[body(middleOfTail(p))] ^= 0x20; }, true, false},
        // "OggS" inside a page: libavformat reads a page there that runs past the end and stops
        {"\"OggS\" inside a damaged page", Original::small, [&](B& b, const P& p) { plantCapture(b, beforeLast(p)); },
         false, true},
        {"\"OggS\" inside a page that holds, before a damaged one", Original::small,
         [&](B& b, const P& p) {
             const auto pages = p;
             plantCapture(b, pages[pages.size() - 3]);
             resum(b, pages[pages.size() - 3]);
             b[body(beforeLast(pages)) + 1] ^= 2;
         },
         false, true},
        {"\"OggS\" inside a page that holds, the others intact", Original::small,
         [&](B& b, const P& p) {
             plantCapture(b, beforeLast(p));
             resum(b, beforeLast(p));
         },
         true, false},
    };
    for (const auto& c : cases) {
        const auto name = nameOf(c.original);
        SCOPED_TRACE(name + ": " + c.what);
        auto bytes = fileContents(folder + "/" + name);
        ASSERT_FALSE(bytes.empty());
        const auto pages = pagesOf(bytes);
        ASSERT_GT(pages.size(), 2u);
        Bytes damaged;
        damaged.b = bytes;
        c.damage(damaged.b, pages);
        ASSERT_NO_FATAL_FAILURE();
        auto intact = OpenedFile::open(folder + "/" + name);
        auto file = OpenedFile::open(dir.write("damaged-" + name, damaged).string());
        ASSERT_TRUE(intact && file);
        const auto libav = mediaFrameworkTagsThroughLibav(*file, defaultMediaFrameworkBudget);
        const auto own = mediaFrameworkTagsWithoutLibav(*file);
        EXPECT_EQ(own.has_value(), c.own);
        if (own) {
            EXPECT_EQ(*own, libav);
        }
        EXPECT_EQ(mediaFrameworkTags(*file), libav);
        // The damage did what the case says to libavformat's answer.
        const auto intactDuration = durationOf(mediaFrameworkTagsThroughLibav(*intact, defaultMediaFrameworkBudget));
        EXPECT_EQ(durationOf(libav) != intactDuration, c.changesDuration)
            << durationOf(libav) << " against " << intactDuration;
    }
}
