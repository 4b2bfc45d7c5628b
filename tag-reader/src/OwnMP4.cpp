// MPEG-4 audio as libavformat's mov demuxer reads it.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "OwnReading.hpp"

namespace TagReader::OwnReading {

namespace {

// ---- MPEG-4 audio: one sound track, its length, and the iTunes item list, as libavformat's mov
// demuxer reads them

struct Box {
    std::uint32_t type = 0;
    std::int64_t body = 0; // where the contents start
    std::int64_t end = 0;
};

constexpr std::uint32_t fourCC(const char (&c)[5]) {
    return std::uint32_t{static_cast<std::uint8_t>(c[0])} << 24 | std::uint32_t{static_cast<std::uint8_t>(c[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(c[2])} << 8 | static_cast<std::uint8_t>(c[3]);
}

std::uint64_t be64(const std::uint8_t* b) { return std::uint64_t{be32(b)} << 32 | be32(b + 4); }

// The boxes from `at` to `end`, each inside it, one at a time: a box is looked at before the next
// is read, so a file of millions of boxes costs no memory for them.
class Boxes {
public:
    Boxes(const OpenedFile& file, std::int64_t at, std::int64_t end, TimeLimit& limit)
        : file_(file), at_(at), end_(end), limit_(limit) {}

    // The next box; none at the end, and none where a box does not fit or the time limit has
    // passed (broken() then tells).
    std::optional<Box> next() {
        if (broken_ || at_ >= end_) return std::nullopt;
        if (limit_.passed()) return stop();
        std::uint8_t h[16];
        if (end_ - at_ < 8 || !readExactly(file_, at_, {h, 8})) return stop();
        std::int64_t size = be32(h), header = 8;
        if (size == 1) {
            if (end_ - at_ < 16 || !readExactly(file_, at_ + 8, {h + 8, 8})) return stop();
            const std::uint64_t large = be64(h + 8);
            if (large > static_cast<std::uint64_t>(end_ - at_)) return stop();
            size = static_cast<std::int64_t>(large);
            header = 16;
        } else if (size == 0) {
            size = end_ - at_;
        }
        if (size < header || size > end_ - at_) return stop();
        const Box box{be32(h + 4), at_ + header, at_ + size};
        at_ += size;
        return box;
    }
    bool broken() const { return broken_; }

private:
    std::optional<Box> stop() {
        broken_ = true;
        return std::nullopt;
    }
    const OpenedFile& file_;
    std::int64_t at_, end_;
    TimeLimit& limit_;
    bool broken_ = false;
};

std::optional<std::vector<std::uint8_t>> boxContents(const OpenedFile& file, const Box& box, std::size_t most) {
    const auto length = static_cast<std::uint64_t>(box.end - box.body);
    if (length > most) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    if (!readExactly(file, box.body, out)) return std::nullopt;
    return out;
}

struct SoundTrack {
    std::uint32_t timescale = 0;
    std::uint64_t mediaDuration = 0;  // mdhd
    std::uint64_t sampleDuration = 0; // the sum of the sample table's durations
    std::uint32_t firstDelta = 0;
    bool sound = false;
    bool edit = false;
    std::uint64_t editDuration = 0; // in the movie's time scale
    std::int64_t editMediaTime = 0;
    std::uint64_t samples = 0; // counted by the durations
    // The sample table's other boxes, checked against each other once all are read.
    std::optional<std::vector<std::uint8_t>> sizes, chunks, offsets;
    bool wideOffsets = false;
    std::optional<std::uint32_t> descriptions;
};

// A descriptor of an "esds" box at `at`: its tag and the extent of its contents, the length's
// bytes taken as they come (seven bits each, the top bit saying another follows).
std::optional<std::pair<std::size_t, std::size_t>> descriptor(std::span<const std::uint8_t> b, std::size_t at,
                                                              std::uint8_t tag) {
    if (at >= b.size() || b[at] != tag) return std::nullopt;
    std::size_t length = 0, i = at + 1;
    for (int n = 0;; ++n) {
        if (n == 4 || i >= b.size()) return std::nullopt;
        length = length << 7 | (b[i] & 0x7F);
        if (!(b[i++] & 0x80)) break;
    }
    if (b.size() - i < length) return std::nullopt;
    return std::pair{i, i + length};
}

// The sample descriptions of a track: one AAC ("mp4a" with an elementary stream descriptor whose
// parts nest exactly) or ALAC entry of the plain layout, whose boxes fill it exactly. Anything
// else libavformat reads by rules not modelled here (and refuses some of it).
bool plainAudioDescription(std::span<const std::uint8_t> b) {
    if (b.size() < 16 || be32(b.data()) != 0 || be32(b.data() + 4) != 1 || be32(b.data() + 8) != b.size() - 8)
        return false;
    const auto entry = b.subspan(8);
    const std::uint32_t type = be32(entry.data() + 4);
    if ((type != fourCC("mp4a") && type != fourCC("alac")) || entry.size() < 36 ||
        static_cast<std::uint16_t>(entry[14] << 8 | entry[15]) != 1 || entry[16] != 0 || entry[17] != 0)
        return false;
    std::size_t at = 36;
    bool config = false;
    while (at < entry.size()) {
        if (entry.size() - at < 8) return false;
        const std::uint32_t size = be32(entry.data() + at), child = be32(entry.data() + at + 4);
        if (size < 8 || size > entry.size() - at) return false;
        const auto body = entry.subspan(at + 8, size - 8);
        if (child == fourCC("esds") && type == fourCC("mp4a") && !config) {
            const auto es = descriptor(body, 4, 0x03);
            if (body.size() < 4 || be32(body.data()) != 0 || !es || es->second != body.size() ||
                es->second - es->first < 3 || body[es->first + 2] != 0)
                return false;
            const auto decoder = descriptor(body, es->first + 3, 0x04);
            if (!decoder || decoder->second - decoder->first < 13) return false;
            const auto specific = descriptor(body, decoder->first + 13, 0x05);
            if (!specific || specific->second != decoder->second) return false;
            const auto sync = descriptor(body, decoder->second, 0x06);
            if (!sync || sync->second != es->second) return false;
            config = true;
        } else if (child == fourCC("alac") && type == fourCC("alac") && !config) {
            if (size != 36) return false;
            config = true;
        } else if (child != fourCC("chan") && child != fourCC("btrt")) {
            return false;
        }
        at += size;
    }
    return config;
}

// How deep the containers of a track may nest: a track holds mdia, which holds minf, which holds
// stbl (and edts beside mdia). Deeper nesting is nothing a sound track needs, so it is left to
// libavformat (which refuses it) rather than walked.
constexpr int deepestTrackBox = 3;

// The boxes of a track down to the sample table's durations; anything unexpected: nothing.
bool readTrackBoxes(const OpenedFile& file, const Box& parent, SoundTrack& track, TimeLimit& limit, int depth = 0) {
    Boxes boxes(file, parent.body, parent.end, limit);
    while (const auto next = boxes.next()) {
        const Box& box = *next;
        switch (box.type) {
        case fourCC("mdia"):
        case fourCC("minf"):
        case fourCC("stbl"):
        case fourCC("edts"):
            if (depth >= deepestTrackBox || !readTrackBoxes(file, box, track, limit, depth + 1)) return false;
            break;
        case fourCC("mdhd"): {
            const auto b = boxContents(file, box, 64);
            if (!b || b->size() < 24 || (*b)[0] > 1) return false; // versions 0 and 1 only
            if ((*b)[0] == 1) {
                if (b->size() < 36) return false;
                track.timescale = be32(b->data() + 20);
                track.mediaDuration = be64(b->data() + 24);
            } else {
                track.timescale = be32(b->data() + 12);
                track.mediaDuration = be32(b->data() + 16);
            }
            break;
        }
        case fourCC("hdlr"): {
            const auto b = boxContents(file, box, 4096);
            if (!b || b->size() < 12) return false;
            track.sound = std::memcmp(b->data() + 8, "soun", 4) == 0;
            break;
        }
        case fourCC("stts"): {
            const auto b = boxContents(file, box, largestOwnBlock);
            if (!b || b->size() < 8) return false;
            const std::uint32_t count = be32(b->data() + 4);
            if (count == 0 || (b->size() - 8) / 8 < count) return false;
            for (std::uint32_t i = 0; i < count; ++i) {
                if (limit.passed()) return false;
                const std::uint32_t samples = be32(b->data() + 8 + 8 * i), delta = be32(b->data() + 12 + 8 * i);
                if (i == 0) track.firstDelta = delta;
                track.sampleDuration += std::uint64_t{samples} * delta;
                track.samples += samples;
            }
            break;
        }
        case fourCC("elst"): {
            const auto b = boxContents(file, box, 4096);
            if (!b || b->size() < 8 || (*b)[0] > 1 || be32(b->data() + 4) != 1 || track.edit) return false;
            const bool wide = (*b)[0] == 1;
            if (b->size() < (wide ? 28u : 20u)) return false;
            track.edit = true;
            track.editDuration = wide ? be64(b->data() + 8) : be32(b->data() + 8);
            track.editMediaTime = wide ? static_cast<std::int64_t>(be64(b->data() + 16))
                                       : static_cast<std::int32_t>(be32(b->data() + 12));
            if (be32(b->data() + (wide ? 24 : 16)) != 0x00010000) return false; // a rate of 1
            break;
        }
        case fourCC("stsz"):
        case fourCC("stsc"):
        case fourCC("stco"):
        case fourCC("co64"): {
            auto& slot = box.type == fourCC("stsz")   ? track.sizes
                         : box.type == fourCC("stsc") ? track.chunks
                                                      : track.offsets;
            if (slot) return false;
            slot = boxContents(file, box, largestOwnBlock);
            if (!slot) return false;
            track.wideOffsets = track.wideOffsets || box.type == fourCC("co64");
            break;
        }
        case fourCC("stsd"): {
            const auto b = boxContents(file, box, 4096);
            if (!b || !plainAudioDescription(*b)) return false;
            track.descriptions = 1;
            break;
        }
        case fourCC("dinf"): {
            // The samples in this file: one self-contained "url " reference, nothing else.
            static constexpr std::uint8_t selfContained[]{0, 0, 0, 28, 'd', 'r', 'e', 'f', 0,   0,   0, 0, 0, 0,
                                                          0, 1, 0, 0,  0,   12,  'u', 'r', 'l', ' ', 0, 0, 0, 1};
            const auto b = boxContents(file, box, sizeof selfContained);
            if (!b || !std::equal(b->begin(), b->end(), std::begin(selfContained), std::end(selfContained)))
                return false;
            break;
        }
        case fourCC("tkhd"):
        case fourCC("smhd"):
        case fourCC("sgpd"):
        case fourCC("sbgp"):
        case fourCC("stss"):
        case fourCC("free"): break;
        default: return false; // a reference to another track, composition offsets and the like
        }
    }
    return !boxes.broken();
}

// ---- the iTunes item list, as mov_read_udta_string, mov_read_custom and mov_read_covr read it

// A four-character code that starts with the copyright sign (0xA9), as most iTunes text items do.
constexpr std::uint32_t signed3(const char (&c)[4]) {
    return std::uint32_t{0xA9} << 24 | std::uint32_t{static_cast<std::uint8_t>(c[0])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(c[1])} << 8 | static_cast<std::uint8_t>(c[2]);
}

// How libavformat turns an item's first value into its metadata entry.
enum class ItemReading : std::uint8_t {
    text,          // by the value's data type: UTF-8 text, a big-endian integer, ...
    trackOrDisc,   // "3" or "3/12", from the 16-bit numbers in bytes 2-3 and 4-5
    firstByte,     // the first byte as a number
    fourthByte,    // the fourth byte as a number
    genreByNumber, // the ID3v1 genre whose number (from 1) byte 1 holds
    notModelled,   // chapters or a location, read by rules of their own
};

struct NamedItem {
    std::uint32_t type;
    const char* key;
    ItemReading reading;
};

// Every item libavformat names, with the name it stores it under.
constexpr NamedItem namedItems[]{
    {fourCC("@PRM"), "premiere_version", ItemReading::text},
    {fourCC("@PRQ"), "quicktime_version", ItemReading::text},
    {fourCC("aART"), "album_artist", ItemReading::text},
    {fourCC("akID"), "account_type", ItemReading::firstByte},
    {fourCC("apID"), "account_id", ItemReading::text},
    {fourCC("catg"), "category", ItemReading::text},
    {fourCC("cpil"), "compilation", ItemReading::firstByte},
    {fourCC("cprt"), "copyright", ItemReading::text},
    {fourCC("desc"), "description", ItemReading::text},
    {fourCC("disk"), "disc", ItemReading::trackOrDisc},
    {fourCC("egid"), "episode_uid", ItemReading::firstByte},
    {fourCC("FIRM"), "firmware", ItemReading::text},
    {fourCC("gnre"), "genre", ItemReading::genreByNumber},
    {fourCC("hdvd"), "hd_video", ItemReading::firstByte},
    {fourCC("HMMT"), "", ItemReading::notModelled},
    {fourCC("keyw"), "keywords", ItemReading::text},
    {fourCC("ldes"), "synopsis", ItemReading::text},
    {fourCC("loci"), "location", ItemReading::notModelled},
    {fourCC("manu"), "make", ItemReading::text},
    {fourCC("modl"), "model", ItemReading::text},
    {fourCC("pcst"), "podcast", ItemReading::firstByte},
    {fourCC("pgap"), "gapless_playback", ItemReading::firstByte},
    {fourCC("purd"), "purchase_date", ItemReading::text},
    {fourCC("rtng"), "rating", ItemReading::firstByte},
    {fourCC("soaa"), "sort_album_artist", ItemReading::text},
    {fourCC("soal"), "sort_album", ItemReading::text},
    {fourCC("soar"), "sort_artist", ItemReading::text},
    {fourCC("soco"), "sort_composer", ItemReading::text},
    {fourCC("sonm"), "sort_name", ItemReading::text},
    {fourCC("sosn"), "sort_show", ItemReading::text},
    {fourCC("stik"), "media_type", ItemReading::firstByte},
    {fourCC("trkn"), "track", ItemReading::trackOrDisc},
    {fourCC("tven"), "episode_id", ItemReading::text},
    {fourCC("tves"), "episode_sort", ItemReading::fourthByte},
    {fourCC("tvnn"), "network", ItemReading::text},
    {fourCC("tvsh"), "show", ItemReading::text},
    {fourCC("tvsn"), "season_number", ItemReading::fourthByte},
    {signed3("ART"), "artist", ItemReading::text},
    {signed3("PRD"), "producer", ItemReading::text},
    {signed3("alb"), "album", ItemReading::text},
    {signed3("aut"), "artist", ItemReading::text},
    {signed3("chp"), "chapter", ItemReading::text},
    {signed3("cmt"), "comment", ItemReading::text},
    {signed3("com"), "composer", ItemReading::text},
    {signed3("cpy"), "copyright", ItemReading::text},
    {signed3("day"), "date", ItemReading::text},
    {signed3("dir"), "director", ItemReading::text},
    {signed3("dis"), "disclaimer", ItemReading::text},
    {signed3("ed1"), "edit_date", ItemReading::text},
    {signed3("enc"), "encoder", ItemReading::text},
    {signed3("fmt"), "original_format", ItemReading::text},
    {signed3("gen"), "genre", ItemReading::text},
    {signed3("grp"), "grouping", ItemReading::text},
    {signed3("hst"), "host_computer", ItemReading::text},
    {signed3("inf"), "comment", ItemReading::text},
    {signed3("lyr"), "lyrics", ItemReading::text},
    {signed3("mak"), "make", ItemReading::text},
    {signed3("mod"), "model", ItemReading::text},
    {signed3("nam"), "title", ItemReading::text},
    {signed3("ope"), "original_artist", ItemReading::text},
    {signed3("prd"), "producer", ItemReading::text},
    {signed3("prf"), "performers", ItemReading::text},
    {signed3("req"), "playback_requirements", ItemReading::text},
    {signed3("src"), "original_source", ItemReading::text},
    {signed3("st3"), "subtitle", ItemReading::text},
    {signed3("swr"), "encoder", ItemReading::text},
    {signed3("too"), "encoder", ItemReading::text},
    {signed3("trk"), "track", ItemReading::text},
    {signed3("url"), "URL", ItemReading::text},
    {signed3("wrn"), "warning", ItemReading::text},
    {signed3("wrt"), "composer", ItemReading::text},
    {signed3("xyz"), "location", ItemReading::text},
};

// The boxes libavformat reads with a parser of their own wherever they stand, inside an item list
// too (where it reads any other box as an item).
constexpr std::string_view boxesWithParsers =
    "ACLRAPRGAALPARESavssav1Cchplco64colrcttsdinfDpxEdrefedtselstendafieladrmftypglblhdlrilstjp2hmdatmdhdmdia"
    "metaminfmoofmoovmvexmvhdSMI alacavcCpaspsidxstblstcostpsstrfstscstsdstssstszsttsstz2sdtptkhdtfdttfhdtrak"
    "traftreftmcdchaptrextrunudtawaveesdsdac3dec3ddtswidewfexcmovchandvc1sgpdsbgphvcCuuidCin\x8e"
    "free----sinffrmasencsaizsaiopsshschmschitencdfLast3dsv3ddOpsdmlpSmDmCoLLvpcCmdcvcllidvcCdvvCdvwCkind"
    "SA3DSANDilocpcmCpitm";
static_assert(boxesWithParsers.size() == 104 * 4);

bool hasParserOfItsOwn(std::uint32_t type) {
    for (std::size_t at = 0; at + 4 <= boxesWithParsers.size(); at += 4) {
        const auto* c = reinterpret_cast<const std::uint8_t*>(boxesWithParsers.data() + at);
        if (be32(c) == type) return true;
    }
    return false;
}

// A value of an item: a "data" box, its data type and where its bytes lie.
struct ItemValue {
    std::uint32_t dataType = 0;
    Box bytes;
};

// The value at `at` when libavformat reads one there: a "data" box of at least its 16-byte header
// that fits in what is left of the item (`end`). Past the first value it reads more only of covers.
std::optional<ItemValue> itemValue(const OpenedFile& file, std::int64_t at, std::int64_t end) {
    std::uint8_t h[16];
    if (end - at <= 8 || end - at < 16 || !readExactly(file, at, h) || std::memcmp(h + 4, "data", 4) != 0)
        return std::nullopt;
    const std::uint32_t size = be32(h);
    if (size < 16 || size > end - at) return std::nullopt;
    return ItemValue{be32(h + 8), Box{0, at + 16, at + size}};
}

// The first 16-bit numbers of a value, as libavformat reads them into a C short.
std::int16_t short16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] << 8 | b[at + 1]);
}

// A value as libavformat's text reading gives it: UTF-8 text up to its first NUL, or a number of
// one to four bytes. Nothing where it stores nothing (other data types); false where its reading
// is not modelled here (Mac Roman text, floating point).
bool valueAsText(const ItemValue& value, const std::vector<std::uint8_t>& b, std::optional<std::string>& text) {
    switch (value.dataType) {
    case 1: // UTF-8
    case 4: // UTF-8 sort
        text.emplace(b.begin(), std::find(b.begin(), b.end(), std::uint8_t{0}));
        return true;
    case 21:   // signed, big-endian
    case 22: { // unsigned, big-endian
        std::uint32_t n = 0;
        if (!b.empty() && b.size() <= 4) {
            for (const auto byte : b) n = n << 8 | byte;
        }
        if (value.dataType == 22) {
            text = std::to_string(n);
        } else {
            const unsigned bits = 8 * static_cast<unsigned>(b.size() <= 4 ? b.size() : 0);
            // Sign-extended from the value's own width.
            std::int64_t v = n;
            if (bits > 0 && bits < 32 && (n >> (bits - 1)) & 1) v -= std::int64_t{1} << bits;
            if (bits == 32) v = static_cast<std::int32_t>(n);
            text = std::to_string(v);
        }
        return true;
    }
    case 0:  // Mac Roman
    case 3:  // Mac Roman
    case 23: // a float, printed with %f
        return false;
    default: return true; // skipped
    }
}

// A named item whose name some lookup may read, as libavformat stores it.
bool readNamedItem(const OpenedFile& file, const Box& item, const NamedItem& named, Dictionary& dict) {
    // An item too small for a value is read as raw Mac Roman text, one without a "data" box is
    // skipped: neither is anything a tagger writes.
    const auto value = itemValue(file, item.body, item.end);
    if (!value) return false;
    const auto b = boxContents(file, value->bytes, largestOwnBlock);
    if (!b) return false;
    std::optional<std::string> text;
    switch (named.reading) {
    case ItemReading::text:
        if (!valueAsText(*value, *b, text)) return false;
        break;
    case ItemReading::trackOrDisc: {
        // Shorter values are read on into the bytes after them.
        if (b->size() < 4) return false;
        const std::int16_t current = short16(*b, 2), total = b->size() >= 6 ? short16(*b, 4) : std::int16_t{0};
        text = std::to_string(current);
        if (total != 0) *text += "/" + std::to_string(total);
        break;
    }
    case ItemReading::firstByte:
    case ItemReading::fourthByte: {
        const std::size_t at = named.reading == ItemReading::firstByte ? 0 : 3;
        if (b->size() <= at) return false;
        text = std::to_string((*b)[at]);
        break;
    }
    case ItemReading::genreByNumber: {
        if (b->size() < 2) return false;
        const unsigned number = (*b)[1];
        // Numbers past libavformat's list (191) give no genre; those past the standard's 80 have
        // names not listed here.
        if (number == 0 || number > 191) return true;
        if (number > std::size(id3v1Genres)) return false;
        text = std::string(id3v1Genres[number - 1]);
        break;
    }
    case ItemReading::notModelled: return false;
    }
    // A later item of the same name replaces the earlier one's entry.
    if (text) dict.replace(named.key, std::move(*text));
    return true;
}

// A free-form item ("----": mean, name, data), whose name libavformat takes as the entry's name,
// whatever the mean. An entry under a name some lookup may read (a tagger's "TITLE", say) is not
// modelled; any other name no lookup reads, so the item changes nothing in the answer.
bool readFreeFormItem(const OpenedFile& file, const Box& item) {
    std::int64_t at = item.body;
    bool mean = false, value = false;
    std::optional<std::string> name;
    // libavformat reads at most three parts, stopping at the first it does not expect.
    for (int part = 0; part < 3; ++part) {
        if (item.end - at <= 12) break;
        std::uint8_t h[12];
        if (!readExactly(file, at, h)) return false;
        std::uint32_t length = be32(h);
        const std::uint32_t tag = be32(h + 4);
        at += 12;
        if (length < 12 || length - 12 > item.end - at) break;
        length -= 12;
        // Past libavformat's largest allocation the read fails, and the file with it.
        if (length > largestOwnBlock) return false;
        if (tag == fourCC("data") && length > 4) {
            if (value) break;
            value = true;
        } else if (tag == fourCC("mean")) {
            if (mean) break;
            mean = true;
        } else if (tag == fourCC("name")) {
            if (name) break;
            // Up to its first NUL, as libavformat uses it.
            const auto b = boxContents(file, Box{0, at, at + length}, 4096);
            if (!b) return false;
            name.emplace(b->begin(), std::find(b->begin(), b->end(), std::uint8_t{0}));
        } else {
            break;
        }
        at += length;
    }
    return !(mean && name && value) || !nameMatters(*name);
}

// libavformat makes a stream of each picture it attaches, and fails the file past 1,000 streams:
// files with many pictures are left to it.
constexpr int mostPictures = 100;

// A cover item: libavformat attaches each of its values that is a JPEG, PNG or BMP picture, in
// order, and the first attached picture with bytes is the artwork.
bool readCoverItem(const OpenedFile& file, const Box& item, std::optional<Foundation::Data>& cover, int& pictures) {
    std::int64_t at = item.body;
    while (const auto value = itemValue(file, at, item.end)) {
        at = value->bytes.end;
        if (value->dataType != 13 && value->dataType != 14 && value->dataType != 27) continue; // skipped
        if (++pictures > mostPictures) return false;
        const std::int64_t length = value->bytes.end - value->bytes.body;
        // An empty picture is not modelled, and one past libavformat's largest allocation fails the file.
        if (length == 0 || length > largestOwnBlock) return false;
        if (cover) continue;
        const auto b = boxContents(file, value->bytes, largestOwnBlock);
        if (!b) return false;
        cover = Foundation::Data(b->begin(), b->end());
    }
    return true;
}

// An iTunes item list as libavformat reads it: each item it names and some lookup may read, the
// cover, and free-form items under names no lookup reads. Items it does not name (a tempo, store
// ids) and items whose names no lookup reads store nothing that matters and cannot fail it.
bool readItemList(const OpenedFile& file, const Box& ilst, Dictionary& dict, std::optional<Foundation::Data>& cover,
                  TimeLimit& limit) {
    Boxes items(file, ilst.body, ilst.end, limit);
    int pictures = 0;
    while (const auto next = items.next()) {
        const Box& item = *next;
        if (item.type == fourCC("covr")) {
            if (!readCoverItem(file, item, cover, pictures)) return false;
        } else if (item.type == fourCC("----")) {
            if (!readFreeFormItem(file, item)) return false;
        } else if (item.type == fourCC("free")) {
            continue;
        } else if (hasParserOfItsOwn(item.type)) {
            return false;
        } else if (const auto* named = std::find_if(std::begin(namedItems), std::end(namedItems),
                                                    [&](const NamedItem& n) { return n.type == item.type; });
                   named != std::end(namedItems)) {
            if (named->reading == ItemReading::notModelled) return false;
            // libavformat makes room for a value of a name it knows before it reads it (twice its
            // length, for text): one past its largest allocation fails the file.
            const auto value = itemValue(file, item.body, item.end);
            if (value && value->bytes.end - value->bytes.body > largestOwnBlock) return false;
            if (nameMatters(named->key) && !readNamedItem(file, item, *named, dict)) return false;
        }
    }
    return !items.broken();
}

// Where libavformat starts reading the boxes of a "meta" box: it looks, four bytes at a time, for
// the word "hdlr" and reads from the box that it names. So the handler box must come first, right
// after the version and flags (ISO) or at the start (QuickTime); anything else is not modelled.
std::optional<std::int64_t> metaChildren(const OpenedFile& file, const Box& meta) {
    std::uint8_t b[12];
    const std::int64_t size = meta.end - meta.body;
    if (size < 12 || !readExactly(file, meta.body, b)) return std::nullopt;
    const auto isHandler = [&](int word) { return std::memcmp(b + 4 * word, "hdlr", 4) == 0; };
    if (size <= 8 || isHandler(0)) return std::nullopt;
    if (size - 4 > 8 && isHandler(1)) return meta.body;
    if (size - 8 > 8 && isHandler(2)) return meta.body + 4;
    return std::nullopt;
}

// A sample table libavformat indexes as it stands: one sample description, a size for each sample
// the durations count (none absurdly large), and chunks that hold exactly those samples. Where it
// is not, libavformat refuses the file or indexes part of it, and the length follows from that.
bool sampleTableIsWhole(const SoundTrack& track, TimeLimit& limit) {
    if (track.descriptions != 1u || !track.sizes || !track.chunks || !track.offsets) return false;
    const auto& sizes = *track.sizes;
    if (sizes.size() < 12 || be32(sizes.data() + 4) != 0) return false; // one size for all: not modelled
    const std::uint32_t count = be32(sizes.data() + 8);
    if (count != track.samples || (sizes.size() - 12) / 4 < count) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (limit.passed()) return false;
        const std::uint32_t size = be32(sizes.data() + 12 + 4 * std::size_t{i});
        if (size == 0 || size > 0x3FFFFFFF) return false;
    }
    const auto& offsets = *track.offsets;
    const std::size_t width = track.wideOffsets ? 8 : 4;
    if (offsets.size() < 8) return false;
    const std::uint32_t chunkCount = be32(offsets.data() + 4);
    if (chunkCount == 0 || (offsets.size() - 8) / width < chunkCount) return false;
    const auto& chunks = *track.chunks;
    if (chunks.size() < 8) return false;
    const std::uint32_t runs = be32(chunks.data() + 4);
    if (runs == 0 || (chunks.size() - 8) / 12 < runs) return false;
    std::uint64_t covered = 0;
    for (std::uint32_t i = 0; i < runs; ++i) {
        if (limit.passed()) return false;
        const std::uint8_t* run = chunks.data() + 8 + 12 * std::size_t{i};
        const std::uint32_t firstChunk = be32(run), perChunk = be32(run + 4), description = be32(run + 8);
        const std::uint32_t nextChunk = i + 1 < runs ? be32(run + 12) : chunkCount + 1;
        if ((i == 0 && firstChunk != 1) || nextChunk <= firstChunk || nextChunk > chunkCount + 1 || perChunk == 0 ||
            perChunk > count || description != 1)
            return false;
        covered += std::uint64_t{nextChunk - firstChunk} * perChunk;
    }
    return covered == count;
}

} // namespace

// An MPEG-4 file of one sound track: the length is the track's, in its time scale, shortened to
// its one edit; the metadata is the iTunes item list's. Several tracks, fragments, edits other
// than one plain segment and items we do not model go to libavformat.
std::optional<TagMap> mp4WithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    Boxes top(file, 0, file.size(), limit);
    const auto first = top.next();
    if (!first || first->type != fourCC("ftyp")) return std::nullopt;
    std::optional<Box> moov;
    while (const auto box = top.next()) {
        if (box->type == fourCC("moov")) {
            if (moov) return std::nullopt;
            moov = box;
        } else if (box->type != fourCC("ftyp") && box->type != fourCC("free") && box->type != fourCC("skip") &&
                   box->type != fourCC("wide") && box->type != fourCC("mdat")) {
            return std::nullopt;
        }
    }
    if (top.broken() || !moov) return std::nullopt;
    std::uint32_t movieTimescale = 0;
    std::optional<SoundTrack> track;
    Dictionary dict;
    std::optional<Foundation::Data> cover;
    bool items = false;
    Boxes boxes(file, moov->body, moov->end, limit);
    while (const auto next = boxes.next()) {
        const Box& box = *next;
        if (box.type == fourCC("mvhd")) {
            const auto b = boxContents(file, box, 256);
            if (!b || b->size() < 24 || (*b)[0] > 1) return std::nullopt;
            movieTimescale = be32(b->data() + ((*b)[0] == 1 ? 20 : 12));
        } else if (box.type == fourCC("trak")) {
            if (track) return std::nullopt;
            track.emplace();
            if (!readTrackBoxes(file, box, *track, limit)) return std::nullopt;
        } else if (box.type == fourCC("udta")) {
            Boxes inner(file, box.body, box.end, limit);
            while (const auto meta = inner.next()) {
                if (meta->type != fourCC("meta") || items) return std::nullopt;
                const auto children = metaChildren(file, *meta);
                if (!children) return std::nullopt;
                Boxes parts(file, *children, meta->end, limit);
                while (const auto part = parts.next()) {
                    if (part->type == fourCC("ilst")) {
                        if (items || !readItemList(file, *part, dict, cover, limit)) return std::nullopt;
                        items = true;
                    } else if (part->type != fourCC("hdlr") && part->type != fourCC("free")) {
                        return std::nullopt;
                    }
                }
                if (parts.broken()) return std::nullopt;
            }
            if (inner.broken()) return std::nullopt;
        } else if (box.type != fourCC("iods") && box.type != fourCC("free")) {
            return std::nullopt;
        }
    }
    if (boxes.broken() || !track || !track->sound || track->timescale == 0 || movieTimescale == 0 ||
        track->sampleDuration == 0 || !sampleTableIsWhole(*track, limit))
        return std::nullopt;
    std::uint64_t duration = std::min(track->mediaDuration, track->sampleDuration);
    if (track->edit) {
        if (track->editDuration == 0 || track->editMediaTime < 0 || track->firstDelta == 0 ||
            track->editMediaTime % track->firstDelta != 0 ||
            track->editDuration > (std::numeric_limits<std::uint64_t>::max() - movieTimescale) / track->timescale)
            return std::nullopt;
        // av_rescale_q(edit, 1/movie, 1/track), rounded to nearest.
        const std::uint64_t edit = (track->editDuration * track->timescale + movieTimescale / 2) / movieTimescale;
        if (static_cast<std::uint64_t>(track->editMediaTime) + edit > track->sampleDuration) return std::nullopt;
        duration = std::min(duration, edit);
    }
    if (duration == 0) return std::nullopt;
    const double timeBase = 1.0 / static_cast<double>(track->timescale);
    return libavEntries(dict, std::move(cover), static_cast<double>(duration) * timeBase);
}

} // namespace TagReader::OwnReading
