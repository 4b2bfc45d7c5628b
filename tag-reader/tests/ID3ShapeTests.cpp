// Tags in the shapes that real writers produced, read from real files through the entry the
// application calls: ID3v2.4 frame sizes as plain integers (iTunes), ID3v2.3 and 2.2 tags
// unsynchronised as a whole (id3lib, transcoders), ID3v2.4 tag-wide and per-frame
// unsynchronisation, data-length indicators, compressed, encrypted and grouped frames, each with
// the cover before and after the text frames; and ID3v1 fields and RIFF INFO values in Latin-1.
//
// Every file is written by id3_shapes.py: by mutagen where it writes the shape, byte by byte
// otherwise. The same script reads every file back with a reference reader (mutagen; eyeD3 for
// grouped frames, whose group byte mutagen takes for the encoding byte), so each case is a file
// that reader reads as written. The cover is a JPEG of ffmpeg's with its many 0xFF bytes (FF D8,
// FF E0, FF 00 in the entropy data), so that unsynchronisation puts many 0x00 bytes into it, and
// larger than the 8192 bytes the unsynchronising reader buffers; or a small PNG of noise, which
// has a few such bytes too.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "OwnReadingComparison.hpp"
#include "TempDir.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;
using TagReaderTests::TempDir;

namespace {

namespace fs = std::filesystem;

enum class Kind { id3v2, id3v1, info };
enum class Cover { jpeg, png };
enum class Reference { mutagen, eyed3, none };

// The values of every ID3v2 case: TIT2 is written in UTF-16 with the mark FF FE, TALB in Latin-1,
// where "ÿè" is FF E8; unsynchronisation escapes both.
const std::string title = "T\xC3\xADtulo";                 // Título
const std::string artist = "Bj\xC3\xB6rk";                 // Björk
const std::string album = "Cr\xC3\xA8me \xC3\xBF\xC3\xA8"; // Crème ÿè
// An ID3v2.4 frame holds several values separated by NUL: the artist of the version 4 cases has
// two, which stay one text with the NUL inside through every shape.
const std::string artists = std::string("Bj\xC3\xB6rk\0Sj\xC3\xB3n", 12); // Björk, Sjón

struct Shape {
    std::string name = {}; // the shape, as the test's name begins
    Kind kind = Kind::id3v2;
    int version = 4;
    bool coverFirst = false;
    std::size_t padding = 0;
    Cover cover = Cover::jpeg;
    bool byMutagen = false; // mutagen's ID3.save writes the whole tag (else byte by byte)
    bool plainSizes = false;
    std::string sizeBytes = {}; // "syncsafe-looking" or "high-bit": the cover frame's size as written
    bool tagUnsync = false;
    std::vector<std::string> frameFlags = {}; // "unsync", "dli", "compress", "group"
    bool encrypted = false;
    Reference reference = Reference::mutagen;
    std::vector<std::string> texts = {title, artist, album}; // title, artist, album as written
    std::vector<std::string> encodings = {};                 // ID3v1 and INFO: each text's bytes, "latin-1" or "utf-8"

    std::string testName() const {
        std::string n = name;
        if (kind == Kind::id3v2) {
            n += coverFirst ? "_cover_first" : "_cover_last";
            n += padding ? "_padding" : "_no_padding";
            n += cover == Cover::jpeg ? "_jpeg" : "_png";
        }
        return n;
    }
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.testName(); }

// Each shape with the cover first and last; where the end of the tag matters (plain sizes,
// unsynchronisation), with and without padding, and with the small PNG whose plain size has a
// byte from 0x80 where the JPEG's looks like a valid syncsafe size.
std::vector<Shape> table() {
    std::vector<Shape> t;
    const auto both = [&](Shape s) {
        for (bool first : {true, false}) {
            s.coverFirst = first;
            t.push_back(s);
        }
    };
    // Standard syncsafe sizes: mutagen writes the cover last; guards for the size rule below.
    t.push_back({.name = "v24_syncsafe", .padding = 1024, .byMutagen = true});
    t.push_back({.name = "v24_syncsafe", .cover = Cover::png, .byMutagen = true});
    t.push_back({.name = "v24_syncsafe", .coverFirst = true, .padding = 1024});
    t.push_back({.name = "v24_syncsafe", .coverFirst = true, .cover = Cover::png});
    // iTunes: plain sizes. The JPEG frame's size bytes are all below 0x80, so its syncsafe reading
    // is a valid number that leads into the picture.
    for (bool first : {true, false}) {
        for (std::size_t padding : {std::size_t{0}, std::size_t{512}}) {
            t.push_back({.name = "v24_plain_sizes",
                         .coverFirst = first,
                         .padding = padding,
                         .plainSizes = true,
                         .sizeBytes = "syncsafe-looking"});
        }
        t.push_back({.name = "v24_plain_sizes",
                     .coverFirst = first,
                     .cover = Cover::png,
                     .plainSizes = true,
                     .sizeBytes = "high-bit"});
    }
    t.push_back({.name = "v24_tag_unsync", .coverFirst = true, .padding = 256, .tagUnsync = true});
    t.push_back({.name = "v24_tag_unsync", .tagUnsync = true});
    t.push_back({.name = "v24_frame_unsync", .coverFirst = true, .padding = 256, .frameFlags = {"unsync"}});
    t.push_back({.name = "v24_frame_unsync", .frameFlags = {"unsync"}});
    both({.name = "v24_frame_unsync_dli", .padding = 256, .frameFlags = {"unsync", "dli"}});
    both({.name = "v24_dli", .padding = 256, .frameFlags = {"dli"}});
    both({.name = "v24_compressed", .padding = 256, .frameFlags = {"compress"}});
    both({.name = "v24_compressed_unsync", .padding = 256, .frameFlags = {"compress", "unsync"}});
    both({.name = "v24_encrypted", .padding = 256, .encrypted = true});
    both({.name = "v24_grouped", .padding = 256, .frameFlags = {"group"}, .reference = Reference::eyed3});
    both({.name = "v24_grouped_compressed_unsync_dli",
          .padding = 256,
          .frameFlags = {"group", "compress", "unsync", "dli"},
          .reference = Reference::eyed3});

    t.push_back({.name = "v23", .version = 3, .padding = 1024, .byMutagen = true});
    t.push_back({.name = "v23", .version = 3, .cover = Cover::png, .byMutagen = true});
    t.push_back({.name = "v23", .version = 3, .coverFirst = true, .padding = 1024});
    for (bool first : {true, false}) {
        for (std::size_t padding : {std::size_t{0}, std::size_t{512}})
            t.push_back(
                {.name = "v23_unsync", .version = 3, .coverFirst = first, .padding = padding, .tagUnsync = true});
    }
    t.push_back({.name = "v23_unsync",
                 .version = 3,
                 .coverFirst = true,
                 .padding = 512,
                 .cover = Cover::png,
                 .tagUnsync = true});
    t.push_back({.name = "v23_unsync", .version = 3, .cover = Cover::png, .tagUnsync = true});
    both({.name = "v23_compressed", .version = 3, .padding = 256, .frameFlags = {"compress"}});
    both({.name = "v23_encrypted", .version = 3, .padding = 256, .encrypted = true});
    both({.name = "v23_grouped", .version = 3, .padding = 256, .frameFlags = {"group"}, .reference = Reference::eyed3});
    both(
        {.name = "v23_unsync_compressed", .version = 3, .padding = 256, .tagUnsync = true, .frameFlags = {"compress"}});

    both({.name = "v22", .version = 2, .padding = 256});
    t.push_back({.name = "v22_unsync", .version = 2, .coverFirst = true, .padding = 256, .tagUnsync = true});
    t.push_back({.name = "v22_unsync", .version = 2, .tagUnsync = true});
    t.push_back({.name = "v22_unsync", .version = 2, .coverFirst = true, .cover = Cover::png, .tagUnsync = true});

    // ID3v1 fields and INFO values: each field is Latin-1 unless it is valid UTF-8. mutagen reads
    // ID3v1 as Latin-1 always and INFO not at all: it vouches for the Latin-1 ID3v1 file alone.
    const std::vector<std::string> latin1Texts = {"T\xC3\xADtle", "\xC3\x84rtist",
                                                  "\xC3\x81lbum"}; // Títle Ärtist Álbum
    const std::vector<std::string> latin1 = {"latin-1", "latin-1", "latin-1"};
    const std::vector<std::string> utf8 = {"utf-8", "utf-8", "utf-8"};
    const std::vector<std::string> mixed = {"utf-8", "latin-1", "utf-8"};
    t.push_back({.name = "id3v1_latin1", .kind = Kind::id3v1, .texts = latin1Texts, .encodings = latin1});
    t.push_back({.name = "id3v1_utf8",
                 .kind = Kind::id3v1,
                 .reference = Reference::none,
                 .texts = {title, artist, "Cr\xC3\xA8me"},
                 .encodings = utf8});
    t.push_back({.name = "id3v1_utf8_and_latin1",
                 .kind = Kind::id3v1,
                 .reference = Reference::none,
                 .texts = {title, "\xC3\x84rtist", "Cr\xC3\xA8me"},
                 .encodings = mixed});
    t.push_back({.name = "info_latin1",
                 .kind = Kind::info,
                 .reference = Reference::none,
                 .texts = latin1Texts,
                 .encodings = latin1});
    t.push_back({.name = "info_utf8",
                 .kind = Kind::info,
                 .reference = Reference::none,
                 .texts = {title, artist, "Cr\xC3\xA8me"},
                 .encodings = utf8});
    t.push_back({.name = "info_utf8_and_latin1",
                 .kind = Kind::info,
                 .reference = Reference::none,
                 .texts = {title, "\xC3\x84rtist", "Cr\xC3\xA8me"},
                 .encodings = mixed});
    for (auto& s : t) {
        if (s.kind == Kind::id3v2 && s.version == 4) s.texts[1] = artists;
    }
    return t;
}

// A JSON string of the table's texts (they hold no quote or backslash; NUL is escaped).
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    return out + "\"";
}

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& i : items) out += (out.size() > 1 ? ", " : "") + quoted(i);
    return out + "]";
}

std::string flag(bool b) { return b ? "true" : "false"; }

// The files of the table, written once for a suite: audio by ffmpeg, tags by id3_shapes.py.
struct Files {
    TempDir dir{"id3-shapes"};
    std::vector<Shape> shapes = table();
    fs::path cases = dir.path / "cases.json";

    fs::path coverPath(Cover c) const { return dir.path / (c == Cover::jpeg ? "cover.jpg" : "cover.png"); }
    fs::path pathOf(const Shape& s) const {
        return dir.path / (s.testName() + (s.kind == Kind::info ? ".wav" : ".mp3"));
    }

    std::string caseJson(const Shape& s, const fs::path& path) const {
        const auto reference = s.reference == Reference::mutagen ? "mutagen"
                               : s.reference == Reference::eyed3 ? "eyed3"
                                                                 : "";
        std::string j = "{\"path\": " + quoted(path.string()) + ", \"reference\": " + quoted(reference) +
                        ", \"title\": " + quoted(s.texts[0]) + ", \"artist\": " + quoted(s.texts[1]) +
                        ", \"album\": " + quoted(s.texts[2]);
        if (s.kind != Kind::id3v2) {
            return j + ", \"kind\": " + quoted(s.kind == Kind::id3v1 ? "id3v1" : "info") +
                   ", \"audio\": " + quoted((dir.path / (s.kind == Kind::id3v1 ? "audio.mp3" : "audio.wav")).string()) +
                   ", \"encodings\": " + list(s.encodings) + "}";
        }
        return j + ", \"kind\": \"id3v2\", \"audio\": " + quoted((dir.path / "audio.mp3").string()) +
               ", \"version\": " + std::to_string(s.version) +
               ", \"writer\": " + quoted(s.byMutagen ? "mutagen" : "bytes") +
               ", \"coverFirst\": " + flag(s.coverFirst) + ", \"cover\": " + quoted(coverPath(s.cover).string()) +
               ", \"mime\": " + quoted(s.cover == Cover::jpeg ? "image/jpeg" : "image/png") +
               ", \"padding\": " + std::to_string(s.padding) + ", \"plainSizes\": " + flag(s.plainSizes) +
               ", \"sizeBytes\": " + quoted(s.sizeBytes) + ", \"tagUnsync\": " + flag(s.tagUnsync) +
               ", \"frameFlags\": " + list(s.frameFlags) + ", \"encrypted\": " + flag(s.encrypted) + "}";
    }

    // Empty when all went well, else what failed. The WAV is written bit-exact: ffmpeg adds no
    // INFO chunk of its own.
    std::string make() {
        for (const char* command : {
                 "ffmpeg -y -f lavfi -i sine=duration=0.5 -c:a libmp3lame -id3v2_version 0 audio.mp3",
                 "ffmpeg -y -f lavfi -i sine=duration=0.5 -fflags +bitexact -flags +bitexact -c:a pcm_s16le audio.wav",
                 "ffmpeg -y -f lavfi -i 'testsrc2=s=240x180,noise=alls=40:allf=u' -frames:v 1 -q:v 2 cover.jpg",
                 "ffmpeg -y -f lavfi -i 'testsrc2=s=32x32,noise=alls=40:allf=u' -frames:v 1 cover.png",
             }) {
            if (std::system(("cd '" + dir.path.string() + "' && " + command + " >/dev/null 2>&1").c_str()) != 0)
                return std::string("failed: ") + command;
        }
        std::string json;
        for (const auto& s : shapes) json += (json.empty() ? "[" : ",\n") + caseJson(s, pathOf(s));
        std::ofstream(cases) << json << "]\n";
        if (std::system(("/usr/bin/python3 '" SONAVEL_SOURCE_DIR "/tag-reader/tests/id3_shapes.py' write '" +
                         cases.string() + "'")
                            .c_str()) != 0)
            return "id3_shapes.py write failed";
        return {};
    }
};

Files* files = nullptr;

class ID3ShapeFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files = new Files;
        const auto failure = files->make();
        if (!failure.empty()) FAIL() << failure;
    }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
};

class ID3Shape : public ID3ShapeFiles, public ::testing::WithParamInterface<Shape> {};

std::optional<std::string> textAt(const ReadResult& r, const TagId& key) {
    auto it = r.tags.rawTags().find(key);
    if (it == r.tags.rawTags().end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

// The keys where the case's own tag holds title, artist and album.
std::vector<TagId> keysOf(const Shape& s) {
    switch (s.kind) {
    case Kind::id3v1:
        return {TagId::id3v1(ID3v1Tag::title), TagId::id3v1(ID3v1Tag::artist), TagId::id3v1(ID3v1Tag::albumName)};
    case Kind::info:
        return {TagId::riffListInfo(ListInfoTag::INAM), TagId::riffListInfo(ListInfoTag::IART),
                TagId::riffListInfo(ListInfoTag::IPRD)};
    case Kind::id3v2: break;
    }
    if (s.version == 2)
        return {TagId::id3v2_0(ID3v2_0Tag::TT2), TagId::id3v2_0(ID3v2_0Tag::TP1), TagId::id3v2_0(ID3v2_0Tag::TAL)};
    if (s.version == 3)
        return {TagId::id3v2_3(ID3v2_3Tag::TIT2), TagId::id3v2_3(ID3v2_3Tag::TPE1), TagId::id3v2_3(ID3v2_3Tag::TALB)};
    return {TagId::id3v2_4(ID3v2_4Tag::TIT2), TagId::id3v2_4(ID3v2_4Tag::TPE1), TagId::id3v2_4(ID3v2_4Tag::TALB)};
}

// The artwork against the cover written, told briefly: the same, or its size and first difference.
std::string artworkAgainst(const std::optional<Foundation::Data>& artwork, const std::vector<std::uint8_t>& cover) {
    if (!artwork) return "no artwork";
    if (*artwork == Foundation::Data(cover)) return "the " + std::to_string(cover.size()) + " bytes written";
    std::size_t i = 0;
    while (i < artwork->size() && i < cover.size() && (*artwork)[i] == cover[i]) ++i;
    return std::to_string(artwork->size()) + " bytes, first difference at " + std::to_string(i);
}

std::string errorText(const std::optional<TagReaderError>& e) { return e ? e->errorDescription() : "none"; }

} // namespace

// The reference reader reads every file as it was written: the table is of files a reader gets
// right.
TEST_F(ID3ShapeFiles, ReferenceReaderReadsEveryFileAsWritten) {
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(std::system(("/usr/bin/python3 '" SONAVEL_SOURCE_DIR "/tag-reader/tests/id3_shapes.py' check '" +
                           files->cases.string() + "' >'" + (files->dir.path / "check.txt").string() + "' 2>&1")
                              .c_str()),
              0)
        << std::string(std::istreambuf_iterator<char>(std::ifstream(files->dir.path / "check.txt").rdbuf()), {});
}

// Title, artist and album in the file's own tag and through the getters, the cover byte for byte,
// and no error.
TEST_P(ID3Shape, ReadsWhatWasWritten) {
    ASSERT_NE(files, nullptr);
    const auto& s = GetParam();
    const auto read = TagReader::TagReader::readMetadata(Foundation::URL::fileURL(files->pathOf(s).string()));
    EXPECT_EQ(errorText(read.error), "none");
    const auto keys = keysOf(s);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(textAt(read, keys[i]), s.texts[i]) << keys[i].description();
    }
    EXPECT_EQ(read.tags.title(), s.texts[0]);
    EXPECT_EQ(read.tags.artist(), s.texts[1]);
    EXPECT_EQ(read.tags.album(), s.texts[2]);
    if (s.kind == Kind::id3v2) {
        const auto cover = TagReaderTests::fileContents(files->coverPath(s.cover).string());
        ASSERT_GT(cover.size(), 127u);
        EXPECT_EQ(artworkAgainst(read.tags.artwork(), cover), "the " + std::to_string(cover.size()) + " bytes written");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ID3Shape, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Shape>& info) { return info.param.testName(); });
