// The ID3v2 frame walk on tags laid out byte by byte in the shapes writers produced: how sizes
// are counted (plain or syncsafe in version 4, delivered bytes in an unsynchronised version 3
// tag), and what frame flags add before a frame's data. Each case has a large frame (a cover)
// before the title, so that a walk that miscounts one size loses everything after it.

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "Bytes.hpp"
#include "OwnReadingComparison.hpp"
#include "TempDir.hpp"
#include "TagReader/FormatReaders.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;
using TagReaderTests::Bytes;

namespace {

// Audio after the tag, long enough that a frame read past the tag's end stays within the file.
Bytes mpegFrame() { return Bytes().raw({0xFF, 0xFB, 0x90, 0x64}).zeros(8000); }

// Bytes that unsynchronisation changes: many 0xFF, some followed by 0x00 or by 0xE0 and above.
Bytes coverLike(std::size_t n) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.raw({static_cast<int>(i % 3 == 0 ? 0xFF : (i * 37) & 0xFF)});
    return b;
}

Bytes unsynchronised(const Bytes& plain) {
    Bytes out;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        out.b.push_back(plain.b[i]);
        const bool last = i + 1 == plain.size();
        if (plain.b[i] == 0xFF && (last || plain.b[i + 1] == 0 || plain.b[i + 1] >= 0xE0)) out.b.push_back(0);
    }
    return out;
}

Bytes deflated(const Bytes& plain) {
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    Bytes out;
    out.b.resize(size);
    EXPECT_EQ(compress(out.b.data(), &size, plain.b.data(), static_cast<uLong>(plain.size())), Z_OK);
    out.b.resize(size);
    return out;
}

// A version 3 or 4 frame with the given size field and flags.
Bytes frameWith(std::string_view id, std::uint32_t sizeField, bool syncsafeSize, int flags, const Bytes& data) {
    Bytes f;
    f.str(id);
    if (syncsafeSize)
        f.syncsafe(sizeField);
    else
        f.be(sizeField, 4);
    return f.raw({flags >> 8, flags & 0xFF}).append(data);
}

// A version 4 frame whose size is syncsafe (or plain, as iTunes wrote it).
Bytes v4(std::string_view id, int flags, const Bytes& data, bool plainSize = false) {
    return frameWith(id, static_cast<std::uint32_t>(data.size()), !plainSize, flags, data);
}

struct Case {
    const char* name;
    Bytes tag; // the whole tag, header included
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::string error = "none";
};

std::vector<Case> table() {
    const Bytes cover = Bytes().str("image/jpeg").raw({0, 3, 0}).append(coverLike(700));
    const Bytes title = Bytes::text("Title");
    const Bytes artist = Bytes::text("Artist");
    // Latin-1 "Tÿàtle": unsynchronisation writes its FF E0 as FF 00 E0.
    const Bytes ffTitle = Bytes().raw({0}).str("T").raw({0xFF, 0xE0}).str("tle");
    std::vector<Case> cases;

    // Version 4, plain sizes: the cover's size is read as a plain number wherever its syncsafe
    // reading would land inside it.
    for (const bool coverFirst : {true, false}) {
        for (const bool padding : {true, false}) {
            Bytes frames;
            if (coverFirst) frames.append(v4("APIC", 0, cover, true));
            frames.append(v4("TIT2", 0, title, true)).append(v4("TPE1", 0, artist, true));
            if (!coverFirst) frames.append(v4("APIC", 0, cover, true));
            if (padding) frames.zeros(256);
            cases.push_back({coverFirst
                                 ? (padding ? "v4 plain sizes, cover first, padded" : "v4 plain sizes, cover first")
                                 : (padding ? "v4 plain sizes, cover last, padded" : "v4 plain sizes, cover last"),
                             Bytes::id3Tag(4, frames), "Title", "Artist"});
        }
    }
    {
        // Syncsafe sizes stay syncsafe (the plain reading of the same bytes would not fit).
        Bytes frames;
        frames.append(v4("APIC", 0, cover)).append(v4("TIT2", 0, title)).append(v4("TPE1", 0, artist)).zeros(64);
        cases.push_back({"v4 syncsafe sizes, cover first", Bytes::id3Tag(4, frames), "Title", "Artist"});
    }
    {
        // A size that fits neither reading: the standard's syncsafe reading is kept, and the
        // frames before it are read as ever.
        Bytes frames;
        frames.append(v4("TIT2", 0, title)).append(frameWith("APIC", 5000, false, 0, cover)).zeros(64);
        cases.push_back({"v4 size fitting neither reading", Bytes::id3Tag(4, frames), "Title", std::nullopt});
    }

    // Version 3 and 2 unsynchronised as a whole: sizes count the bytes after un-escaping.
    for (const int version : {3, 2}) {
        const bool three = version == 3;
        Bytes frames;
        frames.append(Bytes::frame(version, three ? "APIC" : "PIC", cover))
            .append(Bytes::frame(version, three ? "TIT2" : "TT2", ffTitle))
            .append(Bytes::frame(version, three ? "TPE1" : "TP1", artist))
            .zeros(64);
        cases.push_back({three ? "v3 unsynchronised, cover first" : "v2 unsynchronised, cover first",
                         Bytes::id3Tag(version, unsynchronised(frames), 0x80), "T\xC3\xBF\xC3\xA0tle", "Artist"});
    }

    // Version 4 frame flags.
    {
        Bytes frames;
        frames.append(v4("APIC", 0x0002, unsynchronised(cover)))
            .append(v4("TIT2", 0x0002, unsynchronised(ffTitle)))
            .append(v4("TPE1", 0, artist))
            .zeros(64);
        cases.push_back({"v4 frames unsynchronised", Bytes::id3Tag(4, frames), "T\xC3\xBF\xC3\xA0tle", "Artist"});
    }
    {
        // The tag's flag: every frame is unsynchronised, and sizes count the bytes in the file.
        Bytes frames;
        frames.append(v4("APIC", 0, unsynchronised(cover)))
            .append(v4("TIT2", 0, unsynchronised(ffTitle)))
            .append(v4("TPE1", 0, artist))
            .zeros(64);
        cases.push_back({"v4 tag unsynchronised", Bytes::id3Tag(4, frames, 0x80), "T\xC3\xBF\xC3\xA0tle", "Artist"});
    }
    {
        Bytes dli = Bytes().syncsafe(static_cast<std::uint32_t>(ffTitle.size()));
        Bytes frames;
        frames
            .append(v4("APIC", 0x0003,
                       Bytes().syncsafe(static_cast<std::uint32_t>(cover.size())).append(unsynchronised(cover))))
            .append(v4("TIT2", 0x0003, Bytes(dli).append(unsynchronised(ffTitle))))
            .append(v4("TPE1", 0x0001, Bytes().syncsafe(static_cast<std::uint32_t>(artist.size())).append(artist)))
            .zeros(64);
        cases.push_back({"v4 data length indicators", Bytes::id3Tag(4, frames), "T\xC3\xBF\xC3\xA0tle", "Artist"});
    }
    {
        Bytes frames;
        frames
            .append(
                v4("APIC", 0x0009, Bytes().syncsafe(static_cast<std::uint32_t>(cover.size())).append(deflated(cover))))
            .append(
                v4("TIT2", 0x0009, Bytes().syncsafe(static_cast<std::uint32_t>(title.size())).append(deflated(title))))
            .append(v4("TPE1", 0x0040, Bytes().raw({7}).append(artist))) // grouped: its group byte first
            .zeros(64);
        cases.push_back({"v4 compressed and grouped", Bytes::id3Tag(4, frames), "Title", "Artist"});
    }
    {
        // An encrypted title is passed over; so is compressed data that does not inflate.
        Bytes frames;
        frames.append(v4("TIT2", 0x0004, Bytes().raw({0x80}).append(title)))
            .append(v4("TPE1", 0x0009, Bytes().syncsafe(40).raw({0x78, 0x9C, 0xFF, 0xFF, 0x00})))
            .append(v4("TALB", 0, Bytes::text("Album")))
            .zeros(64);
        cases.push_back(
            {"v4 encrypted and broken compressed frames", Bytes::id3Tag(4, frames), std::nullopt, std::nullopt});
    }
    {
        // Version 3 flags: compression with its 4-byte size, grouping with its byte, encryption.
        Bytes frames;
        frames
            .append(frameWith("APIC", static_cast<std::uint32_t>(deflated(cover).size() + 4), false, 0x0080,
                              Bytes().be(cover.size(), 4).append(deflated(cover))))
            .append(frameWith("TIT2", static_cast<std::uint32_t>(deflated(title).size() + 4), false, 0x0080,
                              Bytes().be(title.size(), 4).append(deflated(title))))
            .append(frameWith("TPE1", static_cast<std::uint32_t>(artist.size() + 1), false, 0x0020,
                              Bytes().raw({9}).append(artist)))
            .append(frameWith("TALB", 6, false, 0x0040, Bytes().raw({1}).append(Bytes::text("Alb"))))
            .zeros(64);
        cases.push_back({"v3 compressed, grouped and encrypted", Bytes::id3Tag(3, frames), "Title", "Artist"});
    }
    {
        // A flagged frame whose text is invalid in its own encoding still fails the file.
        Bytes frames;
        frames.append(v4("TIT2", 0x0001, Bytes().syncsafe(3).raw({3, 0xC3, 0x28}))).zeros(64);
        cases.push_back({"v4 flagged frame with invalid UTF-8", Bytes::id3Tag(4, frames), std::nullopt, std::nullopt,
                         "Decoding error: Missing expected string"});
    }
    return cases;
}

std::string errorText(const ReadResult& r) { return r.error ? r.error->errorDescription() : std::string("none"); }

} // namespace

TEST(ID3FrameWalk, WritersShapesReadAsWritten) {
    for (auto& c : table()) {
        SCOPED_TRACE(c.name);
        const auto bytes = Bytes(c.tag).append(mpegFrame());
        auto reader = FileReader::overMemory(bytes.b);
        const auto r = TagReader::TagReader::readTags(*reader, {}, "mp3");
        EXPECT_EQ(errorText(r), c.error);
        if (c.error != "none") continue;
        EXPECT_EQ(r.tags.title(), c.title);
        EXPECT_EQ(r.tags.artist(), c.artist);
        // Nothing flagged is read as text: no value holds a byte-order mark, a NUL or a length.
        for (const auto& [key, value] : r.tags.rawTags()) {
            if (const auto* s = std::get_if<std::string>(&value)) {
                EXPECT_EQ(s->find('\0'), std::string::npos) << *s;
            }
        }
    }
}

// The comment entry walks the same way: a comment after a cover in an unsynchronised version 3 tag.
TEST(ID3FrameWalk, CommentAfterACoverOfAnUnsynchronisedTag) {
    Bytes frames;
    frames.append(Bytes::frame(3, "APIC", Bytes().str("image/png").raw({0, 3, 0}).append(coverLike(500))))
        .append(Bytes::frame(3, "COMM", Bytes().raw({0}).str("eng").raw({0}).str("Hi")))
        .zeros(32);
    const auto bytes = Bytes::id3Tag(3, unsynchronised(frames), 0x80).append(mpegFrame());
    auto reader = FileReader::overMemory(bytes.b);
    EXPECT_EQ(ID3Reader::readComment(*reader).value(), "Hi");
}

// libavformat reads the "id3 " chunk of a WAVE file as it reads an MP3's tag, and misreads an
// unsynchronised version 3 tag there the same way: the cover is the tag's own there too.
TEST(ID3FrameWalk, CoverOfAnUnsynchronisedTagInAWaveChunk) {
    TagReaderTests::TempDir dir("id3-wave-chunk");
    const auto wavPath = dir.path / "audio.wav";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=0.2 -c:a pcm_s16le '" + wavPath.string() +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
    Bytes wav;
    wav.b = TagReaderTests::fileContents(wavPath.string());
    ASSERT_GT(wav.size(), 44u);
    const Bytes picture = coverLike(9000);
    Bytes frames;
    frames.append(Bytes::frame(3, "APIC", Bytes().raw({0}).str("image/jpeg").raw({0, 3, 0}).append(picture)))
        .append(Bytes::frame(3, "TIT2", Bytes::text("Title")))
        .zeros(32);
    const auto tag = Bytes::id3Tag(3, unsynchronised(frames), 0x80);
    wav.append(Bytes::chunk("id3 ", tag));
    const auto riffSize = static_cast<std::uint32_t>(wav.size() - 8);
    for (int i = 0; i < 4; ++i) wav.b[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(riffSize >> (8 * i));
    const auto path = dir.write("tagged.wav", wav);

    const auto read = TagReader::TagReader::readMetadata(Foundation::URL::fileURL(path.string()));
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.tags.title(), "Title");
    const auto artwork = read.tags.artwork();
    ASSERT_TRUE(artwork);
    EXPECT_EQ(artwork->size(), picture.size());
    EXPECT_TRUE(*artwork == Foundation::Data(picture.b));
    // The case is one libavformat gets wrong: its own cover is not the one written.
    auto file = OpenedFile::open(path.string());
    ASSERT_TRUE(file);
    const auto libav = mediaFrameworkTagsThroughLibav(*file, defaultMediaFrameworkBudget);
    const auto it = libav.find(TagId::common(CommonTag::artwork));
    EXPECT_TRUE(it == libav.end() || it->second != TagValue(Foundation::Data(picture.b)));
}
