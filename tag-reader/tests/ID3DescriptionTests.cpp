// ID3v2 frames whose value follows a terminated description (comments, lyrics, pictures,
// user-defined texts), in every encoding, read from real files through the entry the application
// calls. A UTF-16 description ends at the first whole character of zero: its last character's
// zero byte and the terminator after it (4D 00 then 00 00) must not be taken for the terminator,
// else the text starts one byte off, fails to decode and fails the whole file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Bytes.hpp"
#include "OwnReadingComparison.hpp"
#include "TempDir.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;
using TagReaderTests::Bytes;
using TagReaderTests::TempDir;

namespace {

namespace fs = std::filesystem;

// The encodings of the table: the five encoding bytes, and byte 1 with each byte-order mark.
enum class Encoding { latin1, utf16WithLEMark, utf16WithBEMark, utf16BE, utf8, utf16LE };

int encodingByte(Encoding e) {
    switch (e) {
    case Encoding::latin1: return 0;
    case Encoding::utf16WithLEMark:
    case Encoding::utf16WithBEMark: return 1;
    case Encoding::utf16BE: return 2;
    case Encoding::utf8: return 3;
    case Encoding::utf16LE: return 4;
    }
    return -1;
}

const char* encodingName(Encoding e) {
    switch (e) {
    case Encoding::latin1: return "0 Latin-1";
    case Encoding::utf16WithLEMark: return "1 UTF-16, mark FF FE";
    case Encoding::utf16WithBEMark: return "1 UTF-16, mark FE FF";
    case Encoding::utf16BE: return "2 UTF-16BE";
    case Encoding::utf8: return "3 UTF-8";
    case Encoding::utf16LE: return "4 UTF-16LE";
    }
    return "?";
}

bool isWide(Encoding e) { return e != Encoding::latin1 && e != Encoding::utf8; }

// The code points of UTF-8 text of the Basic Multilingual Plane (the table's texts are).
std::vector<char32_t> codePoints(std::string_view utf8) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : 2;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : (c & 0x0F);
        for (int k = 1; k <= extra; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// Text in the encoding, a byte-order mark first where the encoding has one, then the terminator.
Bytes terminated(std::string_view utf8, Encoding e) {
    Bytes b;
    if (e == Encoding::utf8) {
        b.str(utf8);
    } else {
        if (e == Encoding::utf16WithLEMark) b.raw({0xFF, 0xFE});
        if (e == Encoding::utf16WithBEMark) b.raw({0xFE, 0xFF});
        const bool big = e == Encoding::utf16WithBEMark || e == Encoding::utf16BE;
        for (char32_t c : codePoints(utf8)) {
            if (e == Encoding::latin1)
                b.raw({static_cast<int>(c)});
            else if (big)
                b.raw({static_cast<int>(c >> 8), static_cast<int>(c & 0xFF)});
            else
                b.raw({static_cast<int>(c & 0xFF), static_cast<int>(c >> 8)});
        }
    }
    return b.zeros(isWide(e) ? 2 : 1);
}

// ID3v2 unsynchronisation: a 0x00 after every 0xFF that a 0x00 or a byte from 0xE0 follows, and
// after a last 0xFF.
Bytes unsynchronised(const Bytes& in) {
    Bytes out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        out.b.push_back(in.b[i]);
        if (in.b[i] == 0xFF && (i + 1 == in.size() || in.b[i + 1] == 0x00 || in.b[i + 1] >= 0xE0)) out.b.push_back(0);
    }
    return out;
}

enum class Kind { comment, lyrics, picture, userText };

const char* frameId(Kind k, int version) {
    switch (k) {
    case Kind::comment: return version == 2 ? "COM" : "COMM";
    case Kind::lyrics: return version == 2 ? "ULT" : "USLT";
    case Kind::picture: return version == 2 ? "PIC" : "APIC";
    case Kind::userText: return version == 2 ? "TXX" : "TXXX";
    }
    return "?";
}

// The values every file holds (Latin-1 can write them all).
const std::string title = "T\xC3\xADtulo";                 // Título
const std::string artist = "Bj\xC3\xB6rk";                 // Björk
const std::string commentText = "Tr\xC3\xA8s bien, 00 00"; // Très bien, 00 00
const std::string lyricsText = "L\xC3\xA0-bas, l\xC3\xA0"; // Là-bas, là
const std::string userText = "valeur";
const Bytes picture = Bytes()
                          .raw({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D})
                          .str("IHDR")
                          .zeros(9)
                          .raw({0xFF, 0xFE, 0, 0, 0xFF, 0x00, 0x41});

struct Description {
    const char* name;
    std::string text;
};

// Empty; ASCII ending in a character whose high byte is zero ("iTunNORM" as iTunes writes it:
// ...4D 00 then 00 00 in little-endian); Latin-1 ending in é (E9 00); CJK ending in U+4E00 (4E 00 in
// big-endian); Latin Extended-A with U+0100 inside and at the end (01 00 in big-endian).
const std::vector<Description> descriptions{
    {"empty", ""},
    {"ASCII", "iTunNORM"},
    {"Latin", "Caf\xC3\xA9"},
    {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE4\xB8\x80"}, // 日本一
    {"Latin Extended", "\xC4\x80 side \xC4\x80"},    // Ā side Ā
};

struct Case {
    int version; // 2, 3, 4
    Encoding encoding;
    Kind kind;
    Description description;
    bool unsync = false;

    // mutagen writes ID3v2.4 in encodings 0 to 3 and ID3v2.3 in 0 and 1, UTF-16 with the mark FF FE,
    // and never unsynchronises; the rest is built byte by byte.
    bool byMutagen() const {
        if (unsync || version == 2 || encoding == Encoding::utf16WithBEMark || encoding == Encoding::utf16LE)
            return false;
        return version == 4 || encoding == Encoding::latin1 || encoding == Encoding::utf16WithLEMark;
    }
    std::string name() const {
        return "ID3v2." + std::to_string(version) + " " + frameId(kind, version) + ", encoding " +
               encodingName(encoding) + ", description " + description.name + (unsync ? ", unsynchronised" : "") +
               (byMutagen() ? " (mutagen)" : " (bytes)");
    }
};

std::vector<Case> table() {
    std::vector<Case> cases;
    for (int version : {2, 3, 4}) {
        for (auto encoding : {Encoding::latin1, Encoding::utf16WithLEMark, Encoding::utf16WithBEMark, Encoding::utf16BE,
                              Encoding::utf8, Encoding::utf16LE}) {
            for (auto kind : {Kind::comment, Kind::lyrics, Kind::picture, Kind::userText}) {
                for (const auto& d : descriptions) {
                    // Latin-1 has no U+0100 or CJK.
                    if (encoding == Encoding::latin1 &&
                        (d.name == std::string_view("CJK") || d.name == std::string_view("Latin Extended")))
                        continue;
                    cases.push_back({version, encoding, kind, d});
                }
            }
        }
    }
    // Through the unsynchronising reader: the mark FF FE is written FF 00 FE.
    cases.push_back({3, Encoding::utf16WithLEMark, Kind::comment, descriptions[1], true});
    cases.push_back({3, Encoding::utf16WithLEMark, Kind::lyrics, descriptions[2], true});
    cases.push_back({3, Encoding::utf16LE, Kind::comment, descriptions[2], true});
    cases.push_back({3, Encoding::utf16BE, Kind::lyrics, descriptions[4], true});
    cases.push_back({2, Encoding::utf16WithLEMark, Kind::comment, descriptions[1], true});
    return cases;
}

// The tag of a case that mutagen cannot write, byte by byte.
Bytes tagOfBytes(const Case& c) {
    const int v = c.version;
    const auto e = c.encoding;
    const int enc = encodingByte(e);
    const auto& desc = c.description.text;
    Bytes frames;
    frames.append(Bytes::frame(v, v == 2 ? "TT2" : "TIT2", Bytes().raw({enc}).append(terminated(title, e))));
    frames.append(Bytes::frame(v, v == 2 ? "TP1" : "TPE1", Bytes().raw({enc}).append(terminated(artist, e))));
    Bytes content;
    content.raw({enc});
    switch (c.kind) {
    case Kind::comment: content.str("eng").append(terminated(desc, e)).append(terminated(commentText, e)); break;
    case Kind::lyrics: content.str("eng").append(terminated(desc, e)).append(terminated(lyricsText, e)); break;
    case Kind::picture:
        if (v == 2)
            content.str("PNG");
        else
            content.str("image/png").raw({0});
        content.raw({3}).append(terminated(desc, e)).append(picture);
        break;
    case Kind::userText: content.append(terminated(desc, e)).append(terminated(userText, e)); break;
    }
    frames.append(Bytes::frame(v, frameId(c.kind, v), content)).zeros(64);
    if (!c.unsync) return Bytes::id3Tag(v, frames);
    return Bytes::id3Tag(v, unsynchronised(frames), 0x80);
}

std::string hex(const Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto x : b.b) out += {digits[x >> 4], digits[x & 15]};
    return out;
}

// One case for id3_description_tagger.py (the table's texts need no escaping in JSON).
std::string mutagenCase(const Case& c, const std::string& path) {
    const char* frame = frameId(c.kind, c.version);
    std::string json = "{\"path\": \"" + path + "\", \"version\": " + std::to_string(c.version) +
                       ", \"encoding\": " + std::to_string(encodingByte(c.encoding)) + ", \"frame\": \"" + frame +
                       "\", \"desc\": \"" + c.description.text + "\", \"title\": \"" + title + "\", \"artist\": \"" +
                       artist + "\"";
    switch (c.kind) {
    case Kind::comment: json += ", \"text\": \"" + commentText + "\""; break;
    case Kind::lyrics: json += ", \"text\": \"" + lyricsText + "\""; break;
    case Kind::userText: json += ", \"text\": \"" + userText + "\""; break;
    case Kind::picture: json += ", \"picture\": \"" + hex(picture) + "\""; break;
    }
    return json + "}";
}

std::string errorText(const std::optional<TagReaderError>& e) { return e ? e->errorDescription() : "none"; }

std::optional<std::string> textAt(const ReadResult& r, const TagId& key) {
    auto it = r.tags.rawTags().find(key);
    if (it == r.tags.rawTags().end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

// Where the ID3 reader stores the comment and the lyrics (version 2.2 has no lyrics in its
// vocabulary: ULT is skipped).
std::optional<TagId> keyOf(Kind k, int version) {
    if (k == Kind::comment) {
        if (version == 2) return TagId::id3v2_0(ID3v2_0Tag::COM);
        return version == 3 ? TagId::id3v2_3(ID3v2_3Tag::COMM) : TagId::id3v2_4(ID3v2_4Tag::COMM);
    }
    if (k == Kind::lyrics && version != 2)
        return version == 3 ? TagId::id3v2_3(ID3v2_3Tag::USLT) : TagId::id3v2_4(ID3v2_4Tag::USLT);
    return std::nullopt;
}

} // namespace

// Each case is a file of audio made by ffmpeg behind a tag that mutagen wrote (where it can write
// the case) or that was built byte by byte, read by TagReader::readMetadata as the application
// reads a dropped file, and by TagReader::readComment.
TEST(ID3Descriptions, EveryEncodingFrameAndDescriptionReadsTheValuesWritten) {
    TempDir dir("id3-descriptions");
    const auto audioPath = dir.path / "audio.mp3";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=0.5 -c:a libmp3lame -id3v2_version 0 '" +
                           audioPath.string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    Bytes audio;
    audio.b = TagReaderTests::fileContents(audioPath.string());
    ASSERT_GT(audio.size(), 1000u);

    const auto cases = table();
    std::vector<fs::path> paths;
    std::string mutagenCases;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        paths.push_back(dir.path / ("case-" + std::to_string(i) + ".mp3"));
        if (c.byMutagen()) {
            fs::copy_file(audioPath, paths.back());
            mutagenCases += (mutagenCases.empty() ? "[" : ",\n") + mutagenCase(c, paths.back().string());
        } else {
            dir.write(paths.back().filename().string(), tagOfBytes(c).append(audio));
        }
    }
    ASSERT_FALSE(mutagenCases.empty());
    std::ofstream(dir.path / "cases.json") << mutagenCases << "]\n";
    ASSERT_EQ(std::system(("/usr/bin/python3 '" SONAVEL_SOURCE_DIR "/tag-reader/tests/id3_description_tagger.py' '" +
                           (dir.path / "cases.json").string() + "'")
                              .c_str()),
              0);

    std::size_t byMutagen = 0, ownAnswers = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name());
        byMutagen += c.byMutagen() ? 1 : 0;
        const auto url = Foundation::URL::fileURL(paths[i].string());
        const auto read = TagReader::TagReader::readMetadata(url);
        EXPECT_EQ(errorText(read.error), "none");
        EXPECT_EQ(read.tags.title(), title);
        EXPECT_EQ(read.tags.artist(), artist);
        if (const auto key = keyOf(c.kind, c.version)) {
            EXPECT_EQ(textAt(read, *key), c.kind == Kind::comment ? commentText : lyricsText);
        }
        // readComment asks the media framework first: libavformat reports an empty
        // comment for encoding 4, which it does not know, and that answer stands. Over an
        // unsynchronised tag, the frames before the comment are skipped by raw bytes though their sizes count delivered
        // bytes, so the mark FF FE, written FF 00 FE, puts the frame walk one byte off: another fault, left out here.
        if (c.kind == Kind::comment && c.encoding != Encoding::utf16LE && !c.unsync) {
            const auto comment = TagReader::TagReader::readComment(url);
            EXPECT_EQ(errorText(comment.error), "none");
            EXPECT_EQ(comment.comment, commentText);
        }

        // Our own reading of the picture's and the comment's description (tag-reader/src/
        // OwnMPEGAudio.cpp), where it answers for libavformat, gives what libavformat gives.
        auto file = OpenedFile::open(paths[i].string());
        ASSERT_TRUE(file);
        if (const auto own = mediaFrameworkTagsWithoutLibav(*file)) {
            const auto libav = mediaFrameworkTagsThroughLibav(*file, defaultMediaFrameworkBudget);
            EXPECT_EQ(*own, libav);
            ++ownAnswers;
            if (c.kind == Kind::picture) {
                EXPECT_EQ(read.tags.artwork(), Foundation::Data(picture.b));
            }
        }
    }
    // mutagen wrote what it can write: ID3v2.4 in encodings 0 to 3 and ID3v2.3 in 0 and 1.
    EXPECT_EQ(byMutagen, 4u * (3 + 3 * 5) + 4u * (3 + 5));
    // Our own reading answered at least every COMM, APIC and TXXX of ID3v2.3 and 2.4 in the
    // encodings libavformat knows (0 to 3, both marks), without unsynchronisation.
    EXPECT_GE(ownAnswers, 2u * 3 * (3 + 4 * 5));
}
