// Our own reading of MPEG-4 audio tagged as iTunes and mutagen-based taggers tag it, against
// libavformat's reading of the same files.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "Bytes.hpp"
#include "OwnReadingComparison.hpp"
#include "TempDir.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;
using TagReaderTests::Bytes;
using TagReaderTests::Damage;
using TagReaderTests::expectDamagedGivesLibavformatsEntriesOrNothing;
using TagReaderTests::expectOwnReadingGivesLibavformatsEntries;
using TagReaderTests::fileContents;
using TagReaderTests::OwnReadingCase;
using TagReaderTests::TempDir;

namespace {

// Adds one item to the item list of an MPEG-4 file whose movie box comes last (as ffmpeg writes
// it), at the start or the end of the list, growing the boxes around it; nothing else moves.
constexpr const char* addItemScript = R"(import struct, sys
path, where, item = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
data = bytearray(open(path, 'rb').read())
def find(start, end, kind):
    at = start
    while at + 8 <= end:
        size = struct.unpack('>I', data[at:at + 4])[0]
        if data[at + 4:at + 8] == kind:
            return at, size
        at += size
    sys.exit('no ' + kind.decode())
moov = find(0, len(data), b'moov')
udta = find(moov[0] + 8, sum(moov), b'udta')
meta = find(udta[0] + 8, sum(udta), b'meta')
ilst = find(meta[0] + 12, sum(meta), b'ilst')
if sum(moov) != len(data):
    sys.exit('the movie box is not last')
at = ilst[0] + 8 if where == 'start' else sum(ilst)
data[at:at] = item
for start, size in (moov, udta, meta, ilst):
    data[start:start + 4] = struct.pack('>I', size + len(item))
open(path, 'wb').write(data)
)";

std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes.b) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes box(std::string_view type, const Bytes& body) {
    Bytes b;
    b.be(8 + body.size(), 4).str(type);
    return b.append(body);
}

// A value of an item: its data type, the locale (0), the bytes.
Bytes data(std::uint32_t type, const Bytes& value) {
    Bytes body;
    body.be(type, 4).be(0, 4).append(value);
    return box("data", body);
}

Bytes text(std::string_view s) { return Bytes().str(s); }

// One cover value of one byte, this many times.
Bytes manyPictures(int count) {
    Bytes values;
    for (int i = 0; i < count; ++i) values.append(data(13, text("x")));
    return values;
}

// A free-form item as taggers write it.
Bytes freeForm(std::string_view mean, std::string_view name, std::string_view value) {
    Bytes body;
    body.append(box("mean", Bytes().be(0, 4).str(mean)))
        .append(box("name", Bytes().be(0, 4).str(name)))
        .append(data(1, text(value)));
    return box("----", body);
}

// The shell command that adds an item to a.m4a.
std::string addItem(const Bytes& item, const char* where = "end") {
    return "/usr/bin/python3 additem.py a.m4a " + std::string(where) + " " + hex(item);
}

// Each file made, read by our own reading and by libavformat: the same entries, value for value,
// the artwork the case names, and our own reading answers exactly the files it should.
void expectLibavformatsEntries(const std::vector<OwnReadingCase>& cases) {
    expectOwnReadingGivesLibavformatsEntries("a.m4a", cases, {{"additem.py", addItemScript}});
}

const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=duration=";
const std::string aac = sine + "2.2 -c:a aac a.m4a";

// Items written by mutagen into a.m4a (in Python, the file being `f` and mutagen.mp4 `m`).
std::string mutagen(const std::string& items) {
    return "/usr/bin/python3 -c \"import mutagen.mp4 as m\nf=m.MP4('a.m4a')\n" + items + "\nf.save()\"";
}

const std::string jpeg = "m.MP4Cover(open('cover.jpg','rb').read(), imageformat=m.MP4Cover.FORMAT_JPEG)";
const std::string png = "m.MP4Cover(open('cover.png','rb').read(), imageformat=m.MP4Cover.FORMAT_PNG)";

// What iTunes writes into a file it encodes, and what mutagen-based taggers add.
const std::string iTunes =
    "f['\\\\xa9nam']=['Song']\nf['\\\\xa9ART']=['Artist']\nf['\\\\xa9alb']=['Album']\nf['aART']=['Album Artist']\n"
    "f['\\\\xa9day']=['2011-03-04T08:00:00Z']\nf['\\\\xa9too']=['iTunes 12.9.0.164']\nf['trkn']=[(4,12)]\n"
    "f['disk']=[(1,2)]\nf['cpil']=False\nf['tmpo']=[120]\nf['pgap']=True\nf['stik']=[1]\n"
    "f['----:com.apple.iTunes:iTunSMPB']=[b' 00000000 00000840 000001C0 0000000000015E00 00000000 00000000']\n"
    "f['----:com.apple.iTunes:iTunNORM']=[b' 000002C8 000002D0 00001CC4 00001D3A 0001F3D8']\n"
    "f['covr']=[" +
    jpeg + "]";
const std::string tagger =
    "f['\\\\xa9nam']=['T']\nf['\\\\xa9gen']=['Jazz']\nf['soar']=['Artist, The']\nf['sonm']=['Song, A']\n"
    "f['soal']=['Al']\nf['\\\\xa9wrt']=['Composer']\nf['cpil']=True\n"
    "f['----:com.apple.iTunes:replaygain_track_gain']=[b'-7.05 dB']\n"
    "f['----:com.apple.iTunes:replaygain_track_peak']=[b'0.988']\n"
    "f['----:com.apple.iTunes:replaygain_album_gain']=[b'-6.80 dB']\n"
    "f['----:com.apple.iTunes:MusicBrainz Track Id']=[b'b7ffd3f4-4c9e-4c3a-9c4e-6b1a9e9e6d60']\n"
    "f['----:com.apple.iTunes:MusicBrainz Album Id']=[b'5a0c9e5c-9d4a-4e59-9f0a-3a6f1f4a5b11']\n"
    "f['----:com.apple.iTunes:ARTISTS']=[b'A1', b'A2']\n"
    "f['----:org.example:Mood']=[m.MP4FreeForm(b'calm', dataformat=m.AtomDataType.UTF8)]";

} // namespace

TEST(OwnMP4, ITunesAndTaggerItemsGiveLibavformatsEntries) {
    expectLibavformatsEntries({
        {aac + " && " + mutagen(iTunes), true, "cover.jpg"},
        {sine + "1.3 -c:a alac a.m4a && " + mutagen(iTunes), true, "cover.jpg"},
        {aac + " && " + mutagen(tagger), true, ""},
        {sine + "1.7 -c:a aac -movflags +faststart a.m4a && " + mutagen(iTunes + "\n" + tagger), true, "cover.jpg"},
        // an ffmpeg-tagged file that a tagger then edits
        {sine + "2 -c:a aac -metadata title=T -metadata artist=A -metadata track=3/9 a.m4a && " +
             mutagen("f['----:com.apple.iTunes:iTunSMPB']=[b' 00000000 00000840']\nf['tmpo']=[99]\nf['rtng']=[0]"),
         true, ""},
        // several values: the first is libavformat's
        {aac + " && " + mutagen("f['\\\\xa9ART']=['A1','A2']\nf['\\\\xa9gen']=['G1','G2']"), true, ""},
        // a name given twice (artist and author both name the artist): the later item's value
        {aac + " && " + mutagen("f['\\\\xa9ART']=['A']\nf['\\\\xa9aut']=['B']"), true, ""},
        {aac + " && " + mutagen("f['cpil']=True\nf['trkn']=[(7,0)]\nf['disk']=[(0,3)]\nf['tmpo']=[0]"), true, ""},
    });
}

// libavformat attaches every JPEG, PNG and BMP value of every cover item, in order, and the first
// with bytes is the artwork; values of other types it passes over.
TEST(OwnMP4, CoversAreAttachedAsLibavformatAttachesThem) {
    expectLibavformatsEntries({
        {aac + " && " + mutagen("f['covr']=[" + png + "]"), true, "cover.png"},
        {aac + " && " + mutagen("f['covr']=[" + jpeg + ", " + png + "]"), true, "cover.jpg"},
        {aac + " && " + mutagen("f['covr']=[" + png + ", " + jpeg + "]"), true, "cover.png"},
        // a BMP type, and a type libavformat does not attach before a JPEG
        {aac + " && " + mutagen("f['covr']=[m.MP4Cover(open('cover.png','rb').read(), imageformat=27)]"), true,
         "cover.png"},
        {aac + " && " + mutagen("f['covr']=[m.MP4Cover(b'not a picture', imageformat=1), " + jpeg + "]"), true,
         "cover.jpg"},
        // a second cover item after the first
        {aac + " && " + mutagen("f['covr']=[" + jpeg + "]") + " && /usr/bin/python3 additem.py a.m4a end " +
             "$(/usr/bin/python3 -c \"import struct;d=open('cover.png','rb').read();"
             "v=struct.pack('>I4sII',16+len(d),b'data',14,0)+d;"
             "print((struct.pack('>I4s',8+len(v),b'covr')+v).hex())\")",
         true, "cover.jpg"},
        // left to libavformat: an empty picture, and many pictures (it makes a stream of each, and
        // gives up past 1,000 streams)
        {aac + " && " + addItem(box("covr", data(13, Bytes()))), false, ""},
        {"printf x > x.bin && " + aac + " && " + addItem(box("covr", manyPictures(998))), false, "x.bin"},
        {aac + " && " + addItem(box("covr", manyPictures(1000))), false, "", false},
    });
}

// Items made byte by byte: the readings libavformat applies to the values of the names it knows,
// and the items it reads by rules not modelled here.
TEST(OwnMP4, ItemValuesAreReadAsLibavformatReadsThem) {
    expectLibavformatsEntries({
        // genres by number: the standard's, none, and past libavformat's list
        {aac + " && " + addItem(box("gnre", data(0, Bytes().be(18, 2)))), true, ""},
        {aac + " && " + addItem(box("gnre", data(0, Bytes().be(1, 2)))), true, ""},
        {aac + " && " + addItem(box("gnre", data(0, Bytes().be(0, 2)))), true, ""},
        {aac + " && " + addItem(box("gnre", data(0, Bytes().be(250, 2)))), true, ""},
        // text of known names as integers of each width, signed and unsigned
        {aac + " && " +
             addItem(box("\xA9"
                         "day",
                         data(21, Bytes().raw({0xFF, 0x85})))),
         true, ""},
        {aac + " && " +
             addItem(box("\xA9"
                         "day",
                         data(21, Bytes().raw({0x80, 0, 1})))),
         true, ""},
        {aac + " && " +
             addItem(box("\xA9"
                         "nam",
                         data(22, Bytes().raw({0xFF, 0xFF, 0xFF, 0xFE})))),
         true, ""},
        {aac + " && " +
             addItem(box("\xA9"
                         "nam",
                         data(21, Bytes().raw({1, 2, 3, 4, 5})))),
         true, ""},
        // UTF-16 text is passed over; text up to its first NUL; a sort-order text type
        {aac + " && " +
             addItem(box("\xA9"
                         "nam",
                         data(2, Bytes().raw({0, 'x'})))),
         true, ""},
        {aac + " && " +
             addItem(box("\xA9"
                         "alb",
                         data(1, Bytes().str("Al").raw({0}).str("bum")))),
         true, ""},
        {aac + " && " +
             addItem(box("\xA9"
                         "alb",
                         data(4, text("Sorted")))),
         true, ""},
        // track and disc numbers: negative, without a total, and too short to read
        {aac + " && " + addItem(box("trkn", data(0, Bytes().be(0, 2).be(0xFFFE, 2).be(5, 2)))), true, ""},
        {aac + " && " + addItem(box("disk", data(0, Bytes().be(0, 2).be(3, 2)))), true, ""},
        {aac + " && " + addItem(box("disk", data(0, Bytes().be(3, 2)))), false, ""},
        // the compilation flag's first byte, whatever the type
        {aac + " && " + addItem(box("cpil", data(1, Bytes().raw({7, 9})))), true, ""},
        // a known name read after an ffmpeg item of the same name replaces it
        {sine + "2 -c:a aac -metadata title=First a.m4a && " +
             addItem(box("\xA9"
                         "nam",
                         data(1, text("Second")))),
         true, ""},
        {sine + "2 -c:a aac -metadata title=Second a.m4a && " +
             addItem(box("\xA9"
                         "nam",
                         data(1, text("First"))),
                     "start"),
         true, ""},
        // items libavformat does not name (a tempo, store ids, an item of an unknown name)
        {aac + " && " + addItem(box("plID", data(21, Bytes().be(7, 8)))) + " && " + addItem(box("zzzz", text("x"))),
         true, ""},
        // left to libavformat: Mac Roman text and floating point under a known name, a known name
        // without a value box, chapters and a location
        {aac + " && " +
             addItem(box("\xA9"
                         "nam",
                         data(0, text("Caf\x8E")))),
         false, ""},
        {aac + " && " +
             addItem(box("\xA9"
                         "ART",
                         data(23, Bytes().be(0x3FC00000, 4)))),
         false, ""},
        {aac + " && " +
             addItem(box("\xA9"
                         "ART",
                         text("raw text"))),
         false, ""},
        {aac + " && " + addItem(box("HMMT", Bytes().be(1, 4).be(1000, 4))), false, ""},
        {aac + " && " + addItem(box("gnre", data(0, Bytes().be(100, 2)))), false, ""},
        // a box with a reader of its own inside the list
        {aac + " && " + addItem(box("hdlr", Bytes().zeros(24))), false, ""},
    });
}

// A free-form item's name becomes the entry's name in libavformat, whatever its mean: one that some
// lookup reads (in any ASCII case) is left to libavformat; so are parts it cannot allocate.
TEST(OwnMP4, FreeFormItemsUnderNamesNoLookupReads) {
    expectLibavformatsEntries({
        {aac + " && " + addItem(freeForm("com.apple.iTunes", "iTunNORM", " 00000001")), true, ""},
        // parts in another order, a name cut at its NUL, too few parts, a value of four bytes
        {aac + " && " +
             addItem(box("----", Bytes()
                                     .append(box("name", Bytes().be(0, 4).str("Mood")))
                                     .append(data(1, text("x")))
                                     .append(box("mean", Bytes().be(0, 4).str("com.apple.iTunes"))))),
         true, ""},
        {aac + " && " + addItem(freeForm("com.apple.iTunes", std::string("Mood\0title", 10), "x")), true, ""},
        {aac + " && " + addItem(box("----", box("name", Bytes().be(0, 4).str("TITLE")))), true, ""},
        {aac + " && " +
             addItem(box("----", Bytes()
                                     .append(box("mean", Bytes().be(0, 4).str("m")))
                                     .append(box("name", Bytes().be(0, 4).str("TITLE")))
                                     .append(box("data", Bytes().be(1, 4))))),
         true, ""},
        // names a lookup reads, as libavformat compares them
        {aac + " && " + mutagen("f['----:com.apple.iTunes:TITLE']=[b'Free Title']"), false, ""},
        {aac + " && " + addItem(freeForm("com.apple.iTunes", "Album_Artist", "AA")), false, ""},
        {aac + " && " + addItem(freeForm("org.example", "dIsC", "4")), false, ""},
        {aac + " && " + addItem(freeForm("com.apple.iTunes", "tracktotal", "9")), false, ""},
        {sine + "2 -c:a aac -metadata title=T a.m4a && " + mutagen("f['----:com.apple.iTunes:LABEL']=[b'Lbl']"), false,
         ""},
    });
}

// libavformat reads a "meta" box from its handler box, which it finds by looking for the word
// "hdlr": an item list before the handler is not read as ours reads it, so it is left to it; the
// handler first, in either form, is read.
TEST(OwnMP4, MetaBoxesWithoutALeadingHandlerAreLeftToLibavformat) {
    const std::string swap = R"(/usr/bin/python3 -c "
import struct
d = bytearray(open('a.m4a', 'rb').read())
m = d.rfind(b'meta') - 4
h = m + 12
hs = struct.unpack('>I', d[h:h + 4])[0]
i = h + hs
s = struct.unpack('>I', d[i:i + 4])[0]
assert d[h + 4:h + 8] == b'hdlr' and d[i + 4:i + 8] == b'ilst'
d[h:i + s] = d[i:i + s] + d[h:i]
open('a.m4a', 'wb').write(d)
")";
    // The QuickTime form, without the version and flags: the handler box at the start.
    const std::string quickTime = R"(/usr/bin/python3 -c "
import struct
d = bytearray(open('a.m4a', 'rb').read())
boxes = [d.rfind(b'moov') - 4, d.rfind(b'udta') - 4, d.rfind(b'meta') - 4]
assert struct.unpack('>I', d[boxes[0]:boxes[0] + 4])[0] + boxes[0] == len(d)
m = boxes[2]
del d[m + 8:m + 12]
for b in boxes:
    d[b:b + 4] = struct.pack('>I', struct.unpack('>I', d[b:b + 4])[0] - 4)
open('a.m4a', 'wb').write(d)
")";
    expectLibavformatsEntries({
        {sine + "2 -c:a aac -metadata title=T -metadata artist=A a.m4a", true, ""},
        {sine + "2 -c:a aac -metadata title=T -metadata artist=A a.m4a && " + swap, false, ""},
        {sine + "2 -c:a aac -metadata title=T -metadata artist=A a.m4a && " + quickTime, true, ""},
    });
}

// A file tagged as iTunes tags it, damaged a few bytes at a time where its items lie: wherever our
// own reading still answers, it gives libavformat's entries.
TEST(OwnMP4, DamagedItemListsGiveLibavformatsEntriesOrNothing) {
    TempDir dir;
    const auto folder = dir.path.string();
    ASSERT_EQ(std::system(("cd '" + folder + "' && ffmpeg -v error -y -f lavfi -i testsrc=s=24x24 -frames:v 1 " +
                           "cover.jpg && " + aac + " && " + mutagen(iTunes + "\n" + tagger) + " >/dev/null 2>&1")
                              .c_str()),
              0);
    const auto original = fileContents(folder + "/a.m4a");
    const std::string_view ilst("ilst");
    const auto found = std::search(original.begin(), original.end(), ilst.begin(), ilst.end());
    ASSERT_NE(found, original.end());
    const auto listStart = static_cast<std::size_t>(found - original.begin()) - 4;
    const std::size_t listSize = original[listStart] << 24 | original[listStart + 1] << 16 |
                                 original[listStart + 2] << 8 | original[listStart + 3];
    ASSERT_LE(listStart + listSize, original.size());
    Damage damage;
    std::size_t own = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes damaged;
        damaged.b = original;
        auto& b = damaged.b;
        for (std::size_t n = 1 + damage.below(3); n > 0; --n) {
            const std::size_t at = listStart + damage.below(std::min(listSize, b.size() - listStart));
            const std::size_t how = damage.below(4);
            if (how < 3) {
                damage.change(b[at], how);
            } else {
                b[at] = std::array<std::uint8_t, 6>{'-', 'c', 'd', 'h', 0xA9, 't'}[damage.below(6)];
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(
            expectDamagedGivesLibavformatsEntriesOrNothing(dir, "damaged.m4a", damaged, own, false));
    }
    EXPECT_GT(own, 30u);
}
