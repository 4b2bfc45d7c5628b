/*
 * Tests the tag readers end to end over byte images built in memory with the Bytes helper. They
 * cover ID3v2 versions 2 to 4, format detection, the merging entry point, ID3v1, FLAC comment and
 * picture blocks, RIFF/WAVE INFO lists and the error texts. Most tests go through readBytes, which
 * wraps the bytes in a memory FileReader and calls TagReader::readTags with no initial tags; the
 * rest call detectReaders, ID3Reader, FLACReader or the error factories directly. Outcomes are
 * compared as description strings, with errorText giving "none" on success, so one table can hold
 * both passing and failing cases.
 */
#include <gtest/gtest.h>

#include "Bytes.hpp"
#include "TagReader/FormatReaders.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;
using TagReaderTests::Bytes;

namespace {

struct Read {
    std::vector<std::uint8_t> bytes;
    ReadResult result;
};

// The whole entry over bytes in memory, without the media framework.
ReadResult readBytes(const Bytes& bytes, const std::string& ext = "mp3") {
    // The reader sees exactly the given bytes, and the empty initial map means every value comes
    // from the file; the extension is the one named in the unhandled-file-type error, as the Entry
    // test's "Unhandled file type: ogg" shows.
    auto reader = FileReader::overMemory(bytes.b);
    return TagReader::TagReader::readTags(*reader, {}, ext);
}

// Maps success to the literal "none", so a table can expect either "none" or an exact description
// in one field.
std::string errorText(const ReadResult& r) { return r.error ? r.error->errorDescription() : std::string("none"); }

// Looks in the raw tag map, not the common accessors; returns nullopt both for a missing key and
// for a value that is not a string, such as artwork data or an empty placeholder, so those two
// cases are not told apart.
std::optional<std::string> textAt(const ReadResult& r, const TagId& key) {
    auto it = r.tags.rawTags().find(key);
    if (it == r.tags.rawTags().end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

// Four header bytes followed by 200 zero bytes, 204 in all; the Detection table's ID3v1 offset of
// 204 comes from this length. On its own it is detected with no tags and fails as "No
// information".
Bytes mpegFrame() { return Bytes().raw({0xFF, 0xFB, 0x90, 0x64}).zeros(200); }

} // namespace

// ---- ID3v2 ----------------------------------------------------------------------------------

TEST(ID3Reader, Version22HandMade) {
    // Version 2 frames use three-letter ids. The COM content is encoding 0, language "eng", the
    // NUL-ended description "d", then the text. PIC is one of the frames the reader passes over,
    // and the ten zero bytes after the frames are padding that ends the frame loop.
    Bytes frames;
    frames.append(Bytes::frame(2, "TT2", Bytes::text("Title22")))
        .append(Bytes::frame(2, "TP1", Bytes::text("Artist22")))
        .append(Bytes::frame(2, "TAL", Bytes::text("Album22")))
        .append(Bytes::frame(2, "TRK", Bytes::text("5/9")))
        .append(Bytes::frame(2, "TYE", Bytes::text("1999")))
        .append(Bytes::frame(2, "TCO", Bytes::text("Jazz")))
        .append(Bytes::frame(2, "PIC", Bytes::text("skipped")))
        .append(Bytes::frame(2, "COM", Bytes().raw({0}).str("eng").raw({'d', 0}).str("Hi")))
        .zeros(10);
    auto r = readBytes(Bytes::id3Tag(2, frames).append(mpegFrame()));
    EXPECT_EQ(errorText(r), "none");
    EXPECT_EQ(r.tags.title(), "Title22");
    EXPECT_EQ(r.tags.artist(), "Artist22");
    EXPECT_EQ(r.tags.album(), "Album22");
    // "5/9" yields track 5; the count after the slash does not become the track number.
    EXPECT_EQ(r.tags.trackNumber(), 5);
    // A year alone gives a date with no month and day.
    EXPECT_EQ(r.tags.date(), (MetadataDate{1999, std::nullopt}));
    EXPECT_EQ(r.tags.genre(), "Jazz");
    EXPECT_EQ(textAt(r, TagId::id3v2_0(ID3v2_0Tag::COM)), "Hi");
    // The file reports one tag type, the version 2 one.
    EXPECT_EQ(r.tags.tagTypes(), std::vector<TagType>{TagType::id3v2_0});
}

TEST(ID3Reader, TextFrames) {
    // Each content starts with the encoding byte: 0 is Latin-1 and comes back as UTF-8, 1 is
    // UTF-16 with a byte-order mark, 2 big-endian UTF-16, 3 UTF-8 and 4 little-endian UTF-16,
    // while 5 is refused. Only a trailing NUL is dropped; inner NULs and spaces stay in the value.
    struct Case {
        const char* name;
        Bytes content;
        std::optional<std::string> expected; // none: the call fails
        // The expected description when expected is empty; unused otherwise.
        std::string error;
    };
    std::vector<Case> cases{
        {"latin1 trailing NUL", Bytes::text(std::string_view("Caf\xE9\0", 5)), "Caf\xC3\xA9", ""},
        {"only encoding byte", Bytes().raw({0}), "", ""},
        {"utf16 BOM and NUL", Bytes().raw({1, 0xFF, 0xFE, 'O', 0, 'k', 0, 0, 0}), "Ok", ""},
        {"utf16be", Bytes().raw({2, 0, 'O', 0, 'k'}), "Ok", ""},
        {"utf8", Bytes().raw({3}).str("\xC3\xBC"), "\xC3\xBC", ""},
        {"utf16le", Bytes().raw({4, 'O', 0, 'k', 0}), "Ok", ""},
        {"inner NUL kept", Bytes::text(std::string_view("Rock\0Pop", 8)), std::string("Rock\0Pop", 8), ""},
        {"spaces kept", Bytes::text(" A "), " A ", ""},
        {"encoding 5", Bytes().raw({5}).str("x"), std::nullopt, "Decoding error: Unsupported string encoding"},
        {"bad utf8", Bytes().raw({3, 0xC3}), std::nullopt, "Decoding error: Missing expected string"},
    };
    // Each case becomes a version 3 tag with one TIT2 frame. A failing frame fails the whole read
    // and leaves the result with no tags at all.
    for (const auto& c : cases) {
        auto r = readBytes(Bytes::id3Tag(3, Bytes::frame(3, "TIT2", c.content)).append(mpegFrame()));
        if (c.expected) {
            EXPECT_EQ(errorText(r), "none") << c.name;
            EXPECT_EQ(textAt(r, TagId::id3v2_3(ID3v2_3Tag::TIT2)), c.expected) << c.name;
        } else {
            EXPECT_EQ(errorText(r), c.error) << c.name;
            EXPECT_TRUE(r.tags.isEmpty()) << c.name;
        }
    }
}

TEST(ID3Reader, FrameLoopRules) {
    // Unwanted frames are skipped whatever their content; a later frame replaces an earlier one;
    // padding stops the loop.
    Bytes frames;
    frames.append(Bytes::frame(3, "TIT2", Bytes::text("first")))
        .append(Bytes::frame(3, "TDRC", Bytes::text("2001")))
        .append(Bytes::frame(3, "APIC", Bytes().raw({5, 1, 2, 3})))
        .append(Bytes::frame(3, "TIT2", Bytes::text("second")))
        .zeros(20);
    auto r = readBytes(Bytes::id3Tag(3, frames).append(mpegFrame()));
    EXPECT_EQ(errorText(r), "none");
    EXPECT_EQ(r.tags.title(), "second");
    // Only one raw tag is kept: TDRC is not read in version 3, and APIC is skipped unparsed, even
    // though its encoding byte 5 would fail the read if it were decoded as text, as TextFrames
    // shows.
    EXPECT_EQ(r.tags.rawTags().size(), 1u);

    // Version 4: TDRC is read; the size is syncsafe.
    auto v4 = readBytes(Bytes::id3Tag(4, Bytes::frame(4, "TDRC", Bytes::text("2004-05-06"))).append(mpegFrame()));
    // A version 4 date fills year, month and day from "2004-05-06".
    EXPECT_EQ(v4.tags.date(), (MetadataDate{2004, MetadataDate::MonthDay{5, 6}}));

    // Fewer than 8 bytes left: skipped.
    auto tail = readBytes(
        Bytes::id3Tag(3, Bytes().append(Bytes::frame(3, "TIT2", Bytes::text("t"))).raw({1, 2, 3})).append(mpegFrame()));
    // The three leftover bytes are too few for a frame header and are passed over without an
    // error.
    EXPECT_EQ(errorText(tail), "none");
    EXPECT_EQ(tail.tags.title(), "t");

    // Tag size 0.
    auto empty = readBytes(Bytes::id3Header(3, 0, 0).append(mpegFrame()));
    // A header for an empty tag, followed by audio, reads with no error and no tags.
    EXPECT_EQ(errorText(empty), "none");
    EXPECT_TRUE(empty.tags.isEmpty());
}

TEST(ID3Reader, ExtendedHeaderIsSkipped) {
    // Header flags 0x40, given below, make the reader expect an extended header before these
    // frames; the four trailing zero bytes are padding.
    const auto frames = Bytes().append(Bytes::frame(3, "TIT2", Bytes::text("Behind ext"))).zeros(4);
    // Version 3: size 6 (not counting itself), flags, padding size; and size 10 with a CRC.
    for (std::uint32_t extSize : {6u, 10u}) {
        Bytes tag;
        // The version 3 size is big-endian and excludes its own four bytes, so 6 means 10 bytes
        // are skipped and 10 means 14; after that the TIT2 frame must be found.
        tag.be(extSize, 4).zeros(extSize).append(frames);
        auto r = readBytes(Bytes::id3Tag(3, tag, 0x40).append(mpegFrame()));
        EXPECT_EQ(errorText(r), "none") << extSize;
        EXPECT_EQ(r.tags.title(), "Behind ext") << extSize;
    }
    // Version 4: syncsafe size counting itself.
    Bytes v4;
    // The version 4 size is syncsafe and includes itself: four size bytes plus the two bytes {1,
    // 0} make 6.
    v4.syncsafe(6).raw({1, 0}).append(Bytes::frame(4, "TIT2", Bytes::text("Four"))).zeros(4);
    auto r4 = readBytes(Bytes::id3Tag(4, v4, 0x40).append(mpegFrame()));
    EXPECT_EQ(errorText(r4), "none");
    EXPECT_EQ(r4.tags.title(), "Four");
    // An extended header claiming more than the tag holds leaves no frames, and no failure.
    Bytes bogus;
    bogus.be(0x7FFFFFFF, 4).append(frames);
    // Because the claimed size runs past the tag, the intact TIT2 frame behind it is lost as well.
    auto rb = readBytes(Bytes::id3Tag(3, bogus, 0x40).append(mpegFrame()));
    EXPECT_EQ(errorText(rb), "none");
    EXPECT_TRUE(rb.tags.isEmpty());
}

TEST(ID3Reader, Unsynchronisation) {
    // The tag as written: every 0xFF is followed by an inserted 0x00.
    Bytes frames;
    // Five raw content bytes: encoding 0, 'a', 0xFF, the inserted 0x00 and 'A'. Header flags 0x80,
    // given below, ask the reader to drop the inserted zero.
    frames.append(Bytes::frame(3, "TIT2", Bytes().raw({0, 'a', 0xFF, 0x00, 0x41})));
    frames.append(Bytes::frame(3, "TPE1", Bytes::text("Band"))).zeros(8);
    // TIT2's stored size counts delivered bytes (4), not the 5 raw ones.
    frames.b[7] = 4;
    auto r = readBytes(Bytes::id3Tag(3, frames, 0x80).append(mpegFrame()));
    EXPECT_EQ(errorText(r), "none");
    // The Latin-1 0xFF becomes UTF-8 C3 BF. Reading TPE1 correctly right afterwards shows the loop
    // resumed at the right offset after the shrunken frame.
    EXPECT_EQ(textAt(r, TagId::id3v2_3(ID3v2_3Tag::TIT2)), "a\xC3\xBF"
                                                           "A");
    EXPECT_EQ(r.tags.artist(), "Band");
}

TEST(ID3Reader, CommentFrames) {
    // Builds a version 3 tag with one COMM frame and calls ID3Reader::readComment directly on a
    // reader at the start of the file, bypassing detection.
    auto comment = [](const Bytes& content) {
        auto tag = Bytes::id3Tag(3, Bytes::frame(3, "COMM", content));
        std::vector<std::uint8_t> bytes = tag.append(mpegFrame()).b;
        auto reader = FileReader::overMemory(bytes);
        return ID3Reader::readComment(*reader);
    };
    EXPECT_EQ(comment(Bytes().raw({0}).str("eng").raw({'d', 0}).str("Hi")).value(), "Hi");
    // UTF-16: the description ends at the first two zero bytes, whatever their alignment.
    EXPECT_EQ(comment(Bytes().raw({1}).str("eng").raw({0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'H', 0, 'i', 0})).value(), "Hi");
    // Content holding only the encoding and language has no description terminator, so the search
    // for one fails at its length limit.
    auto short4 = comment(Bytes().raw({0}).str("eng"));
    ASSERT_FALSE(short4);
    EXPECT_EQ(short4.error().errorDescription(), "Decoding error: Read until maxLength but bytes not found");
    // A tag without a comment frame: empty text.
    std::vector<std::uint8_t> bytes = Bytes::id3Tag(3, Bytes::frame(3, "TIT2", Bytes::text("x"))).b;
    EXPECT_EQ(ID3Reader::readComment(*FileReader::overMemory(bytes)).value(), "");
}

TEST(ID3Reader, HeaderFailures) {
    std::vector<std::uint8_t> three = Bytes().str("ID3").b;
    // Three bytes hold the magic but no version. A nested failure reads as the outer message, then
    // " - Error: ", then the inner description.
    auto h = ID3Reader::readHeader(*FileReader::overMemory(three));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().errorDescription(),
              "Decoding error: Expected version - Error: Decoding error: Unexpected end of file");

    // A version 5 header is refused through readTags, with an error naming revision and version as
    // two-digit values.
    auto r = readBytes(Bytes::id3Header(5, 0, 0).append(mpegFrame()));
    EXPECT_EQ(errorText(r), "Unhandled data version: { revision: 00, version: 05 }");
}

// ---- detection ------------------------------------------------------------------------------

TEST(Detection, Table) {
    using P = TagReader::TagReader::Parser;
    using Config = TagReader::TagReader::ReaderConfig;
    // A version 3 tag with one frame, and a 128-byte ID3v1 block made of "TAG" plus 125 zero
    // bytes.
    const auto id3 = Bytes::id3Tag(3, Bytes::frame(3, "TIT2", Bytes::text("x")));
    const auto v1 = Bytes().str("TAG").zeros(125);
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Config> configs;
        std::string error;
    };
    // Each config pairs a parser with the offset where its data starts. A tag followed by "fLaC"
    // or "RIFF" chains a second parser at the tag's end. Four bytes left after a tag, or a file of
    // only four bytes, fails by reading past the end. Plain audio with no tag fails as "No
    // information", but an unknown "OggS" file succeeds with an empty list. In the last case, the
    // flac offset 148 is the 10-byte tag header plus the 128-byte block plus 10 zero bytes.
    std::vector<Case> cases{
        {"id3 alone", id3, {{P::id3, 0}}, ""},
        {"id3 then flac",
         Bytes(id3).str("fLaC").zeros(8),
         {{P::id3, 0}, {P::flac, static_cast<std::int64_t>(id3.size())}},
         ""},
        {"id3 then riff",
         Bytes(id3).str("RIFF").zeros(8),
         {{P::id3, 0}, {P::wav, static_cast<std::int64_t>(id3.size())}},
         ""},
        {"id3 then 4 bytes", Bytes(id3).raw({1, 2, 3, 4}), {}, "Decoding error: Attempt to read past end of file"},
        {"id3 beyond end",
         Bytes::id3Header(3, 0, 1000).zeros(10),
         {},
         "Decoding error: id3 frame extends beyond end of file"},
        {"mpeg without tags", mpegFrame(), {}, "No information"},
        {"mpeg with v1", Bytes(mpegFrame()).append(v1), {{P::id3v1, 204}}, ""},
        {"unknown", Bytes().str("OggS").zeros(300), {}, "unhandled"},
        {"short riff", Bytes().str("RIFF").le32(4).str("WAVE"), {{P::wav, 0}}, ""},
        {"shorter than 8", Bytes().str("RIFF"), {}, "Decoding error: Attempt to read past end of file"},
        // The last 128 bytes overlap the leading ID3v2 tag: no ID3v1 probe in it.
        {"v1 inside id3",
         Bytes::id3Tag(3, Bytes().append(v1).zeros(10)).str("fLaC").zeros(20),
         {{P::id3, 0}, {P::flac, 148}},
         ""},
    };
    // An empty expected error demands exactly this config list; the "unhandled" marker demands
    // success with no configs; any other text is the expected failure description.
    for (const auto& c : cases) {
        auto reader = FileReader::overMemory(c.bytes.b);
        auto got = TagReader::TagReader::detectReaders(*reader);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().errorDescription();
            EXPECT_EQ(*got, c.configs) << c.name;
        } else if (c.error == "unhandled") {
            ASSERT_TRUE(got) << c.name;
            EXPECT_TRUE(got->empty()) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().errorDescription(), c.error) << c.name;
        }
    }
}

TEST(Entry, MergeAndErrors) {
    // Unknown format: the initial tags with the extension.
    std::vector<std::uint8_t> ogg = Bytes().str("OggS").zeros(300).b;
    // An "OggS" file has no parser, so readTags returns the initial map unchanged, gives an
    // unhandled-type error naming the extension, and closes the reader.
    auto reader = FileReader::overMemory(ogg);
    TagMap initial{{TagId::common(CommonTag::title), std::string("Framework")}};
    auto r = TagReader::TagReader::readTags(*reader, initial, "ogg");
    EXPECT_EQ(errorText(r), "Unhandled file type: ogg");
    EXPECT_EQ(r.tags.title(), "Framework");
    EXPECT_FALSE(reader->isOpen());

    // An initial value wins unless it is an empty placeholder; a failing reader keeps nothing,
    // the next still runs, and the first error is returned.
    auto bytes = Bytes::id3Tag(3, Bytes::frame(3, "TIT2", Bytes().raw({9}).str("x")))
                     .append(mpegFrame())
                     .str("TAG")
                     .str("V1 title")
                     .zeros(22)
                     .zeros(95);
    // The image is a version 3 tag whose TIT2 frame uses the refused encoding 9, then the audio,
    // then a 128-byte ID3v1 block. That block is "TAG", a 30-byte title ("V1 title" plus 22
    // zeros), and 95 zero bytes for the remaining fields (30 + 30 + 4 + 30 + 1).
    auto reader2 = FileReader::overMemory(bytes.b);
    TagMap initial2{{TagId::id3v1(ID3v1Tag::title), std::monostate{}},
                    {TagId::common(CommonTag::artist), std::string("kept")}};
    auto r2 = TagReader::TagReader::readTags(*reader2, initial2, "mp3");
    // Because the ID3v2 reader fails, the title can only come from the ID3v1 block read
    // afterwards, yet the error reported is still the ID3v2 one.
    EXPECT_EQ(errorText(r2), "Decoding error: Unsupported string encoding");
    EXPECT_EQ(r2.tags.title(), "V1 title");
    EXPECT_EQ(r2.tags.artist(), "kept");
}

// ---- ID3v1 ----------------------------------------------------------------------------------

TEST(ID3v1Reader, Fields) {
    // Pads s with zeros to n bytes; s must not be longer than n.
    auto field = [](std::string_view s, std::size_t n) {
        Bytes b;
        b.str(s);
        b.zeros(n - s.size());
        return b;
    };
    Bytes tag;
    // After "TAG" come a 30-byte title (12 characters, three spaces, 15 zeros), a 30-byte artist
    // with no terminator, a 30-byte album, the year, a 28-byte comment, a zero byte followed by
    // track 7, and genre 17.
    tag.str("TAG")
        .append(Bytes().str("Padded title").raw({' ', ' ', ' '}).zeros(15))
        .append(Bytes().str("123456789012345678901234567890"))
        .append(Bytes().raw({'C', 'a', 'f', 0xE9}).zeros(26))
        .str("1987")
        .append(field("comment", 28))
        .raw({0, 7})
        .raw({17});
    auto r = readBytes(Bytes(mpegFrame()).append(tag));
    EXPECT_EQ(errorText(r), "none");
    // The trailing spaces survive, while the zero bytes after them are dropped.
    EXPECT_EQ(r.tags.title(), "Padded title   ");
    EXPECT_EQ(r.tags.artist(), "123456789012345678901234567890");
    EXPECT_EQ(r.tags.album(), "Caf\xC3\xA9"); // not UTF-8: read as the standard's Latin-1
    EXPECT_EQ(r.tags.date(), (MetadataDate{1987, std::nullopt}));
    EXPECT_EQ(r.tags.trackNumber(), 7);
    // The comment field is not stored as a raw tag.
    EXPECT_FALSE(r.tags.rawTags().contains(TagId::id3v1(ID3v1Tag::comment)));

    Bytes noTrack;
    // Every text and year field is zero, and the byte before the 7 is 0x20 rather than zero. So no
    // track number is taken, and the read yields no tags at all.
    noTrack.str("TAG").zeros(90).zeros(4).append(field("c", 28)).raw({0x20, 7}).raw({0});
    auto r2 = readBytes(Bytes(mpegFrame()).append(noTrack));
    EXPECT_TRUE(r2.tags.isEmpty());
}

// ---- FLAC -----------------------------------------------------------------------------------

TEST(FLACReader, VorbisCommentsAndPictures) {
    // The 34-byte first block is followed by a comment block and two picture blocks. 0x86 sets the
    // high bit that marks the last block, so the 50 zero bytes after it are never parsed as a
    // block.
    Bytes flac;
    flac.str("fLaC")
        .append(Bytes::block(0, Bytes().zeros(34)))
        .append(Bytes::block(4, Bytes::vorbis("vend", {"title=a", "Title=b", "TITLE=c", "Artist=X", "_vendor=v",
                                                       "stra\xC3\x9F"
                                                       "e=s",
                                                       "EMPTY=", "=noname", "K=a=b"})))
        .append(Bytes::block(6, Bytes::picture(Bytes().str("one"))))
        .append(Bytes::block(0x86, Bytes::picture(Bytes().str("two"))))
        .zeros(50);
    auto r = readBytes(flac, "flac");
    EXPECT_EQ(errorText(r), "none");
    // Names match whatever their case, and repeated values are joined with ", " in file order.
    EXPECT_EQ(r.tags.title(), "a, b, c");
    EXPECT_EQ(r.tags.artist(), "X");
    // The vendor string is stored under "_vendor" itself, while the comment "_vendor=v" is stored
    // under its uppercased name, so the two do not clash.
    EXPECT_EQ(textAt(r, TagId::vorbis("_vendor")), "vend");
    EXPECT_EQ(textAt(r, TagId::vorbis("_VENDOR")), "v");
    // Uppercasing turns the sharp s into "SS".
    EXPECT_EQ(textAt(r, TagId::vorbis("STRASSE")), "s");
    EXPECT_EQ(textAt(r, TagId::vorbis("EMPTY")), "");
    // A comment starting with "=" has an empty name, and "K=a=b" splits at the first "=" only.
    EXPECT_EQ(textAt(r, TagId::vorbis("")), "noname");
    EXPECT_EQ(textAt(r, TagId::vorbis("K")), "a=b");
    // With two pictures, the later one's data becomes the artwork.
    EXPECT_EQ(r.tags.artwork(), Foundation::Data::fromString("two"));

    // Where an artwork is stored already it stays, and everything else reads the same.
    const TagMap initial{{TagId::common(CommonTag::artwork), Foundation::Data::fromString("known")}};
    // The initial map already holds artwork, so the file's pictures must not replace it; every
    // other raw tag must match the first read exactly.
    auto reader = FileReader::overMemory(flac.b);
    auto known = TagReader::TagReader::readTags(*reader, initial, "flac");
    EXPECT_EQ(errorText(known), "none");
    auto expected = r.tags.rawTags();
    expected.insert_or_assign(TagId::common(CommonTag::artwork), Foundation::Data::fromString("known"));
    EXPECT_EQ(known.tags.rawTags(), expected);
}

// What a file keeps of names no lookup reads is bounded across all its comment blocks, not per
// block: blocks of 4,096 new names each add nothing once the file's 4,096 are kept, while every
// name a lookup reads is kept, and a name kept already still takes a later block's value.
TEST(FLACReader, UnreadNamesAreBoundedPerFileAcrossBlocks) {
    // Forty blocks of 4,096 or more comments each, about 164,000 names in all, so an unbounded
    // store would grow far past the asserted size.
    constexpr int blocks = 40, perBlock = 4096;
    auto comments = [](const std::vector<std::string>& texts) {
        Bytes v;
        // Writes a comment block body by hand: the little-endian vendor length 4, "vend", the
        // comment count, then each comment preceded by its length.
        v.le32(4).str("vend").le32(static_cast<std::uint32_t>(texts.size()));
        for (const auto& t : texts) v.le32(static_cast<std::uint32_t>(t.size())).str(t);
        return v;
    };
    Bytes flac;
    flac.str("fLaC").append(Bytes::block(0, Bytes().zeros(34)));
    for (int block = 0; block < blocks; ++block) {
        std::vector<std::string> texts;
        if (block == 0) texts = {"TITLE=t", "EARLY=first"};
        if (block == blocks - 1) texts = {"ARTIST=a", "EARLY=last", "LATE=dropped", "TRACKNUMBER=4"};
        // Block 0 is filled to exactly 4,096 comments and the other blocks to 4,100. Block 0's
        // unread names are EARLY plus N0_2 to N0_4095, 4,095 in all, so the bound is reached with
        // one name from block 1.
        for (int i = static_cast<int>(texts.size()); i < perBlock + (block == 0 ? 0 : 4); ++i)
            texts.push_back("N" + std::to_string(block) + "_" + std::to_string(i) + "=v");
        // Only the last block carries the 0x84 last-block marker; earlier blocks use plain type 4.
        flac.append(Bytes::block(block == blocks - 1 ? 0x84 : 4, comments(texts)));
    }
    const auto r = readBytes(flac, "flac");
    EXPECT_EQ(errorText(r), "none");
    // The vendor, the three looked-up names, and the first 4,096 unread ones (EARLY among them).
    EXPECT_EQ(r.tags.rawTags().size(), 1u + 3u + perBlock);
    EXPECT_EQ(r.tags.title(), "t");
    EXPECT_EQ(r.tags.artist(), "a");
    EXPECT_EQ(r.tags.trackNumber(), 4);
    // EARLY was kept from block 0, so its value from the last block still replaces "first".
    EXPECT_EQ(textAt(r, TagId::vorbis("EARLY")), "last");
    EXPECT_EQ(textAt(r, TagId::vorbis("N0_4095")), "v");
    // LATE arrives after the bound is reached and is dropped, although ARTIST and TRACKNUMBER in
    // the same block are kept because lookups read them.
    EXPECT_FALSE(textAt(r, TagId::vorbis("LATE")));
    // N1_4 lies past the 4,096th unread name.
    EXPECT_FALSE(textAt(r, TagId::vorbis("N1_4")));
}

TEST(FLACReader, Failures) {
    struct Case {
        const char* name;
        Bytes body;
        std::string error;
    };
    // Each body follows the "fLaC" magic. The skipped type-1 block claims 0x001000 bytes but has
    // five; the picture claims a data length of 0xFFFFFFF0; and the comment count 0xFFFFFFFF fails
    // only when the first comment's size cannot be read.
    std::vector<Case> cases{
        {"end after magic", Bytes(), "none"},
        {"comment without =", Bytes::block(0x84, Bytes::vorbis("", {"novalue"})).zeros(4),
         "Decoding error: Invalid comment content"},
        {"empty comment", Bytes::block(0x84, Bytes::vorbis("", {""})).zeros(4),
         "Decoding error: Invalid comment content"},
        {"skipped block past end", Bytes().raw({0x81, 0x00, 0x10, 0x00}).zeros(5),
         "Decoding error: Attempt to read past end of file"},
        {"picture data past end",
         Bytes().raw({0x86, 0, 0, 50}).be(3, 4).be(0, 4).be(0, 4).zeros(16).be(0xFFFFFFF0, 4).zeros(6),
         "Decoding error: Expected image data - Error: Decoding error: Attempt to read past end of file"},
        {"vendor length past end", Bytes().raw({0x84, 0, 0, 8}).le32(0xFFFFFFFF).zeros(4),
         "Decoding error: Expected vendor string - Error: Decoding error: Attempt to read past end of file"},
        {"huge comment count", Bytes().raw({0x84, 0, 0, 8}).le32(0).le32(0xFFFFFFFF),
         "Decoding error: Expected comment size - Error: Decoding error: Unexpected end of file"},
        {"block size cut", Bytes().raw({0x00, 0x00}),
         "Decoding error: Expected block size - Error: Decoding error: Attempt to read past end of file"},
    };
    for (const auto& c : cases) {
        auto bytes = Bytes().str("fLaC").append(c.body);
        // A picture's bytes left unread when the artwork is known already: the same failures.
        for (const bool artworkKnown : {false, true}) {
            // FLACReader::readTags is handed the reader at offset 0, with the magic still to be
            // read.
            auto r = FLACReader::readTags(*FileReader::overMemory(bytes.b), artworkKnown);
            EXPECT_EQ(r ? std::string("none") : r.error().errorDescription(), c.error) << c.name;
            if (r) {
                // The only success here, the bare magic, must yield an empty map.
                EXPECT_TRUE(r->empty()) << c.name;
            }
        }
    }
}

// ---- RIFF/WAVE ------------------------------------------------------------------------------

TEST(WAVReader, InfoLists) {
    // Eight INFO sub-chunks. "Name\0x" keeps only the text before the NUL, IART has an odd size
    // and needs a pad byte, and IGNR is empty.
    Bytes info;
    info.str("INFO")
        .append(Bytes::chunk("INAM", Bytes().str("Name").raw({0, 'x'})))
        .append(Bytes::chunk("IART", Bytes().str("Odd"))) // odd size, padded
        .append(Bytes::chunk("ISFT", Bytes().str("Lavf")))
        .append(Bytes::chunk("iprd", Bytes().str("lower")))
        .append(Bytes::chunk("ICRD", Bytes().str("2003-04-05")))
        .append(Bytes::chunk("ITRK", Bytes().str("3/12")))
        .append(Bytes::chunk("IGNR", Bytes()))
        .append(Bytes::chunk("IPRD", Bytes().raw({'A', 0xE9, 'B'})));
    Bytes chunks;
    chunks.append(Bytes::chunk("fmt ", Bytes().zeros(16)))
        .append(Bytes::chunk("LIST", Bytes().str("adtl").zeros(8)))
        .append(Bytes::chunk("LIST", info))
        .append(Bytes::chunk("data", Bytes().zeros(101)));
    auto r = readBytes(Bytes::wave(chunks), "wav");
    EXPECT_EQ(errorText(r), "none");
    EXPECT_EQ(r.tags.title(), "Name");
    EXPECT_EQ(r.tags.artist(), "Odd");
    EXPECT_EQ(r.tags.album(), "A\xC3\xA9"
                              "B"); // not UTF-8: read as Latin-1
    // An empty IGNR chunk gives an empty genre, not a missing one.
    EXPECT_EQ(r.tags.genre(), "");
    EXPECT_EQ(r.tags.date(), (MetadataDate{2003, MetadataDate::MonthDay{4, 5}}));
    EXPECT_FALSE(r.tags.trackNumber()); // rule W: the whole text must be a number
    EXPECT_EQ(r.tags.rawTags().size(), 6u);
}

TEST(WAVReader, EmbeddedID3AndLaterChunksWin) {
    Bytes chunks;
    chunks.append(Bytes::chunk("LIST", Bytes().str("INFO").append(Bytes::chunk("INAM", Bytes().str("first")))))
        .append(Bytes::chunk("id3 ", Bytes::id3Tag(3, Bytes::frame(3, "TIT2", Bytes::text("From ID3")))))
        .append(Bytes::chunk("LIST", Bytes().str("INFO").append(Bytes::chunk("INAM", Bytes().str("second")))));
    // The "id3 " chunk is read as an ID3v2 tag; of the two INFO lists, the later INAM replaces the
    // earlier one.
    auto r = readBytes(Bytes::wave(chunks), "wav");
    EXPECT_EQ(errorText(r), "none");
    EXPECT_EQ(textAt(r, TagId::riffListInfo(ListInfoTag::INAM)), "second");
    EXPECT_EQ(r.tags.title(), "From ID3"); // ID3v2 outranks INFO
}

TEST(WAVReader, TruncatedChunksEndTheWalkKeepingTags) {
    // Each body ends in a way that stops the chunk walk early, and each must still return the INAM
    // from the complete list before it, with no error.
    const auto list = Bytes::chunk("LIST", Bytes().str("INFO").append(Bytes::chunk("INAM", Bytes().str("Kept"))));
    // A streamed recording whose data size was never filled in.
    Bytes streamed;
    // A data size of 0xFFFFFFFF runs far past the 1,000 bytes that follow.
    streamed.append(list).str("data").le32(0xFFFFFFFF).zeros(1000);
    // The last chunk of odd size without its pad byte.
    Bytes unpadded;
    unpadded.append(list).append(Bytes::chunk("junk", Bytes().str("abc"), false));
    // A LIST chunk cut short after complete sub-chunks.
    Bytes cutList;
    // The LIST size of 500 exceeds the 16 bytes that follow: "INFO" and one 12-byte INAM
    // sub-chunk.
    cutList.str("LIST").le32(500).str("INFO").append(Bytes::chunk("INAM", Bytes().str("Kept")));
    for (const auto& body : {streamed, unpadded, cutList}) {
        auto r = readBytes(Bytes::wave(body), "wav");
        EXPECT_EQ(errorText(r), "none");
        EXPECT_EQ(r.tags.title(), "Kept");
    }
}

TEST(WAVReader, Failures) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // A WAVE file with no chunks reads with no error, a form type other than WAVE fails, 0xFF 0xFE
    // cannot be read as a chunk id, and an INFO value claiming 1,000 bytes fails. A LIST size of
    // 2, smaller than its four-byte type, is not an error.
    std::vector<Case> cases{
        {"end after header", Bytes::wave(Bytes()), "none"},
        {"not WAVE", Bytes().str("RIFF").le32(4).str("AVI ").zeros(20), "Decoding error: Expected `WAVE` form type"},
        {"bad chunk id", Bytes::wave(Bytes().raw({0xFF, 0xFE, 'a', 'b'}).le32(4).zeros(4)),
         "Decoding error: Expected chunk id - Error: Decoding error: Missing expected string"},
        {"INFO value past end", Bytes::wave(Bytes().str("LIST").le32(20).str("INFO").str("INAM").le32(1000).zeros(4)),
         "Decoding error: Expected INFO value - Error: Decoding error: Attempt to read past end of file"},
        {"LIST smaller than its type", Bytes::wave(Bytes().str("LIST").le32(2).str("INFO").zeros(8)), "none"},
    };
    for (const auto& c : cases) {
        auto r = readBytes(c.bytes, "wav");
        EXPECT_EQ(errorText(r), c.error) << c.name;
    }
}

TEST(Errors, Descriptions) {
    // Decoding errors are prefixed with "Decoding error: "; a wrapped error shows only the inner
    // error's text.
    EXPECT_EQ(TagReaderError::decodingError("Missing expected int").errorDescription(),
              "Decoding error: Missing expected int");
    EXPECT_EQ(TagReaderError::unhandledFileType("").errorDescription(), "Unhandled file type: ");
    EXPECT_EQ(TagReaderError::noTags().errorDescription(), "No information");
    EXPECT_EQ(TagReaderError::fileReadError().errorDescription(), "Failed to read file");
    EXPECT_EQ(TagReaderError::unsyncStream().errorDescription(), "Failed to unsync file");
    EXPECT_EQ(TagReaderError::wrapped(Foundation::NSError("D", 2, "inner text")).errorDescription(), "inner text");
    // Conversion gives the type's domain name and code 6 for noTags.
    const auto ns = toNSError(TagReaderError::noTags());
    EXPECT_EQ(ns.domain, "TagReader.TagReaderError");
    EXPECT_EQ(ns.code, 6);
}
