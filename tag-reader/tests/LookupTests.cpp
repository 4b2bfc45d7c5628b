/*
 * Tests the tag lookup from text conversion up to whole files. Integers, track numbers and dates
 * are parsed from text. Each tag format's own table answers one field, and the formats answer in a
 * fixed order, with the format-neutral common tags last. Reads of real temporary files check that
 * junk, a tag version the readers don't handle, a missing file and special files each end with the
 * right error and a usable duration.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "Bytes.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;

namespace {

using D = MetadataDate;
// ymd builds a date with month and day; y builds a date that has a year alone.
D ymd(std::int64_t y, std::int64_t m, std::int64_t d) { return D{y, D::MonthDay{m, d}}; }
D y(std::int64_t year) { return D{year, std::nullopt}; }

TagId v23(ID3v2_3Tag t) { return TagId::id3v2_3(t); }
TagId common(CommonTag t) { return TagId::common(t); }

} // namespace

TEST(Lookup, Conversions) {
    EXPECT_EQ(parseInteger("+12"), 12);
    // The accepted range is exactly that of int64: INT64_MIN parses, while INT64_MAX + 1 fails
    // instead of wrapping.
    EXPECT_EQ(parseInteger("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(parseInteger("9223372036854775808"));
    // The whole text must be the number: leading space, trailing letters, a lone sign and empty
    // text all fail.
    EXPECT_FALSE(parseInteger(" 1"));
    EXPECT_FALSE(parseInteger("1a"));
    EXPECT_FALSE(parseInteger("-"));
    EXPECT_FALSE(parseInteger(""));

    // Only the part before a single slash counts: an empty first part fails, and so does a second
    // slash.
    EXPECT_EQ(firstNumber("3/12"), 3);
    EXPECT_EQ(firstNumber("3"), 3);
    EXPECT_FALSE(firstNumber("/12"));
    EXPECT_FALSE(firstNumber("3/12/1"));

    // Only a four-digit year, optionally followed by -MM-DD, counts. "2004-05" and "2004/05/06"
    // fall back to the year alone, text after the day is ignored, and month 13 day 45 is kept
    // unchecked.
    const std::vector<std::pair<std::string, std::optional<D>>> dates{
        {"2004", y(2004)},
        {"2004-05-06", ymd(2004, 5, 6)},
        {"2004-05-06T10:00:00Z", ymd(2004, 5, 6)},
        {"2004-05", y(2004)},
        {"2004/05/06", y(2004)},
        {"2004-13-45", ymd(2004, 13, 45)},
        {"04-05-2006", std::nullopt},
        {"abc", std::nullopt},
        {"200", std::nullopt},
    };
    for (const auto& [text, expected] : dates) EXPECT_EQ(parseDate(text), expected) << text;
    // Of a year alone and a full date in the same year, the full date wins; no candidates gives no
    // date.
    EXPECT_EQ(preferredDate({y(2004), ymd(2004, 5, 6)}), ymd(2004, 5, 6));
    EXPECT_FALSE(preferredDate({}));
}

TEST(Lookup, FormatTables) {
    struct Case {
        const char* name;
        TagMap raw;
        LookupField field;
        FieldValue expected;
    };
    // The formats differ. Vorbis takes 3 from "3/12/1" although firstNumber refuses it, and ITRK
    // "3/12" gives nothing. TDAT "0503" is day then month, so with TYER 2004 it gives 2004-03-05.
    // "503" keeps only the year, and TDAT without TYER gives nothing. Vorbis DATE splits on ";"
    // only where no space follows, so "2004; 2004-05-06" gives the year. COMPILATION "01" is true,
    // and "2" gives nothing.
    std::vector<Case> cases{
        {"vorbis track 3/12/1",
         {{TagId::vorbis("TRACKNUMBER"), std::string("3/12/1")}},
         LookupField::trackNumber,
         std::int64_t{3}},
        {"vorbis empty track",
         {{TagId::vorbis("TRACKNUMBER"), std::string("")}},
         LookupField::trackNumber,
         std::monostate{}},
        {"info ITRK 3/12",
         {{TagId::riffListInfo(ListInfoTag::ITRK), std::string("3/12")}},
         LookupField::trackNumber,
         std::monostate{}},
        {"v2.3 TYER+TDAT",
         {{v23(ID3v2_3Tag::TYER), std::string("2004")}, {v23(ID3v2_3Tag::TDAT), std::string("0503")}},
         LookupField::date,
         ymd(2004, 3, 5)},
        {"v2.3 TDAT 503",
         {{v23(ID3v2_3Tag::TYER), std::string("2004")}, {v23(ID3v2_3Tag::TDAT), std::string("503")}},
         LookupField::date,
         y(2004)},
        {"v2.3 TDAT alone", {{v23(ID3v2_3Tag::TDAT), std::string("0503")}}, LookupField::date, std::monostate{}},
        {"v2.4 TDRC 200",
         {{TagId::id3v2_4(ID3v2_4Tag::TDRC), std::string("200")}},
         LookupField::date,
         std::monostate{}},
        {"vorbis DATE list",
         {{TagId::vorbis("DATE"), std::string("2004;2004-05-06")}},
         LookupField::date,
         ymd(2004, 5, 6)},
        {"vorbis DATE space", {{TagId::vorbis("DATE"), std::string("2004; 2004-05-06")}}, LookupField::date, y(2004)},
        {"vorbis DATE joined", {{TagId::vorbis("DATE"), std::string("2004, 2004-05-06")}}, LookupField::date, y(2004)},
        {"vorbis COMPILATION 2",
         {{TagId::vorbis("COMPILATION"), std::string("2")}},
         LookupField::compilation,
         std::monostate{}},
        {"vorbis COMPILATION 01", {{TagId::vorbis("COMPILATION"), std::string("01")}}, LookupField::compilation, true},
        {"grouping falls to TIT1",
         {{v23(ID3v2_3Tag::TIT1), std::string("G")}},
         LookupField::grouping,
         std::string("G")},
        {"v2.2 genre",
         {{TagId::id3v2_0(ID3v2_0Tag::TCO), std::string("Jazz")}},
         LookupField::genre,
         std::string("Jazz")},
        {"info isrc",
         {{TagId::riffListInfo(ListInfoTag::TSRC), std::string("X")}},
         LookupField::isrc,
         std::string("X")},
    };
    for (const auto& c : cases) {
        // The lookup is given the raw map and the format order that MetadataTags derives from it.
        MetadataTags tags(c.raw);
        EXPECT_EQ(lookupInFormats(c.field, tags.rawTags(), tags.tagTypes()), c.expected) << c.name;
    }
}

TEST(Lookup, PrecedenceAndFallbacks) {
    MetadataTags mixed({{TagId::id3v1(ID3v1Tag::title), std::string("v1")},
                        {v23(ID3v2_3Tag::TIT2), std::string("v23")},
                        {TagId::vorbis("TITLE"), std::string("")},
                        {TagId::riffListInfo(ListInfoTag::INAM), std::string("info")},
                        {common(CommonTag::title), std::string("common")}});
    // The common tags form no tag type; the four formats are asked in this order.
    EXPECT_EQ(mixed.tagTypes(),
              (std::vector<TagType>{TagType::vorbis, TagType::id3v2_3, TagType::listInfo, TagType::id3v1}));
    // Vorbis is asked first and its empty TITLE is an answer, so later formats are never
    // consulted.
    EXPECT_EQ(mixed.title(), ""); // an empty text answers

    MetadataTags track(
        {{v23(ID3v2_3Tag::TRCK), std::string("3/12/1")}, {TagId::id3v1(ID3v1Tag::trackNumber), std::int64_t{5}}});
    // The v2.3 TRCK "3/12/1" gives no number, so the lookup falls through to the ID3v1 track
    // number 5.
    EXPECT_EQ(track.trackNumber(), 5);

    MetadataTags commonOnly({{common(CommonTag::date), std::string("garbage")},
                             {common(CommonTag::year), std::string("1999")},
                             {common(CommonTag::trackNumber), std::string("7/10")},
                             {common(CommonTag::compilation), std::string("01")}});
    EXPECT_TRUE(commonOnly.tagTypes().empty());
    // A common date that doesn't parse blocks the year fallback; compare yearOnly below, where the
    // year 1999 is used.
    EXPECT_FALSE(commonOnly.date());
    EXPECT_EQ(commonOnly.trackNumber(), 7);
    // Among the common tags, compilation "01" counts as false while "1" counts as true.
    EXPECT_FALSE(commonOnly.compilation());
    EXPECT_FALSE(commonOnly.artwork());

    MetadataTags yearOnly({{common(CommonTag::year), std::string("1999")},
                           {common(CommonTag::compilation), std::string("1")},
                           {common(CommonTag::trackNumber), std::int64_t{7}}});
    EXPECT_EQ(yearOnly.date(), y(1999));
    EXPECT_TRUE(yearOnly.compilation());
    EXPECT_EQ(yearOnly.trackNumber(), 7);

    MetadataTags empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.compilation());
    // An empty tag set answers 0 for duration rather than nothing.
    EXPECT_EQ(empty.duration(), 0);
}

// ---- through real files ---------------------------------------------------------------------

namespace {

struct TempFile {
    std::string path;
    explicit TempFile(const std::vector<std::uint8_t>& bytes, const char* suffix) {
        // mkstemp needs the six trailing X's, which it replaces to make the name unique.
        char name[] = "/tmp/tagreader-test-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        // The file is renamed to carry the suffix, because the read decides the file type from the
        // extension, as the "bin" in the error below shows.
        path = std::string(name) + suffix;
        std::rename(name, path.c_str());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::remove(path.c_str()); }
};

} // namespace

TEST(ReadMetadata, UnknownDurationIsZeroAndFinite) {
    TempFile junk(std::vector<std::uint8_t>(64, 0x5A), ".bin");
    // Even for junk, the framework answers exactly one entry, a duration of 0.0.
    auto tags = mediaFrameworkTags(junk.path);
    ASSERT_EQ(tags.size(), 1u);
    const auto* d = std::get_if<double>(&tags.at(TagId::common(CommonTag::duration)));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d, 0.0);

    auto result = TagReader::TagReader::readMetadata(Foundation::URL::fileURL(junk.path));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->errorDescription(), "Unhandled file type: bin");
    EXPECT_TRUE(std::isfinite(result.tags.duration()));
}

TEST(ReadMetadata, UnhandledVersionDroppedWhenTagsExist) {
    // A version-5 tag in a file the framework reports on (its duration at least).
    auto bytes = TagReaderTests::Bytes::id3Header(5, 0, 0).raw({0xFF, 0xFB, 0x90, 0x64}).zeros(400).b;
    TempFile file(bytes, ".mp3");
    auto result = TagReader::TagReader::readMetadata(Foundation::URL::fileURL(file.path));
    // The framework still reports on the file, so the read succeeds; readTags alone, given no
    // initial tags, reports the unhandled version.
    EXPECT_FALSE(result.error);
    auto plain = TagReader::TagReader::readTags(Foundation::URL::fileURL(file.path), {});
    ASSERT_TRUE(plain.error);
    EXPECT_EQ(plain.error->kind(), TagReaderError::Kind::unhandledVersion);
}

TEST(ReadMetadata, MissingFileKeepsInitialTags) {
    auto result = TagReader::TagReader::readMetadata(Foundation::URL::fileURL("/nonexistent/dir/x.mp3"));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind(), TagReaderError::Kind::wrapped);
    // The initial tags, including their duration entry, survive the failed open.
    EXPECT_TRUE(result.tags.rawTags().contains(TagId::common(CommonTag::duration)));
}

TEST(ReadMetadata, SpecialFilesAreRefusedWithoutBlocking) {
    char dir[] = "/tmp/tagreader-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/pipe.mp3";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever opens the pipe: a blocking open would never return.
    for (const auto& path : {fifo, std::string(dir), std::string("/dev/zero")}) {
        auto result = TagReader::TagReader::readMetadata(Foundation::URL::fileURL(path));
        ASSERT_TRUE(result.error) << path;
        EXPECT_EQ(result.error->errorDescription(), "Failed to read file") << path;
        EXPECT_EQ(result.tags.duration(), 0) << path;
    }
    // The FIFO must be removed first, since rmdir only removes an empty directory.
    std::remove(fifo.c_str());
    rmdir(dir);
}
