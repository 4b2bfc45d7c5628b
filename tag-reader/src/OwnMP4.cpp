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

// The items of an iTunes list libavformat stores under a name we look up, read as it reads them:
// UTF-8 text, track and disc numbers, the compilation flag and one cover. (A genre by number is
// left to it.)
bool readItemList(const OpenedFile& file, const Box& ilst, Dictionary& dict, std::optional<Foundation::Data>& cover,
                  TimeLimit& limit) {
    Boxes items(file, ilst.body, ilst.end, limit);
    while (const auto next = items.next()) {
        const Box& item = *next;
        const char* key = nullptr;
        enum class Kind { text, number, flag, picture } kind = Kind::text;
        switch (item.type) {
        case fourCC("\xA9nam"): key = "title"; break;
        case fourCC("\xA9"
                    "ART"):
            key = "artist";
            break;
        case fourCC("\xA9"
                    "alb"):
            key = "album";
            break;
        case fourCC("aART"): key = "album_artist"; break;
        case fourCC("\xA9"
                    "day"):
            key = "date";
            break;
        case fourCC("\xA9gen"): key = "genre"; break;
        case fourCC("\xA9grp"): key = "grouping"; break;
        case fourCC("\xA9too"): key = "encoder"; break;
        case fourCC("\xA9"
                    "cmt"):
            key = "comment";
            break;
        case fourCC("\xA9wrt"): key = "composer"; break;
        case fourCC("cprt"): key = "copyright"; break;
        case fourCC("trkn"):
            key = "track";
            kind = Kind::number;
            break;
        case fourCC("disk"):
            key = "disc";
            kind = Kind::number;
            break;
        case fourCC("cpil"):
            key = "compilation";
            kind = Kind::flag;
            break;
        case fourCC("covr"): kind = Kind::picture; break;
        default: return false;
        }
        std::uint8_t h[16];
        if (item.end - item.body < 16 || !readExactly(file, item.body, h) || std::memcmp(h + 4, "data", 4) != 0)
            return false;
        const std::uint32_t dataSize = be32(h), type = be32(h + 8);
        // One value an item: of several (covers), which ones libavformat keeps is not modelled.
        if (dataSize < 16 || dataSize != item.end - item.body || be32(h + 12) != 0) return false;
        const Box data{0, item.body + 16, item.body + dataSize};
        const auto value = boxContents(file, data, largestOwnBlock);
        if (!value) return false;
        if (kind == Kind::picture) {
            if (cover || (type != 13 && type != 14) || value->empty()) return false;
            cover = Foundation::Data(value->begin(), value->end());
            continue;
        }
        std::string text;
        switch (kind) {
        case Kind::text:
            if (type != 1) return false;
            text.assign(value->begin(), std::find(value->begin(), value->end(), std::uint8_t{0}));
            break;
        case Kind::number: {
            if (value->size() < 4) return false;
            const auto current = static_cast<std::int16_t>(value->at(2) << 8 | value->at(3));
            const auto total =
                value->size() >= 6 ? static_cast<std::int16_t>(value->at(4) << 8 | value->at(5)) : std::int16_t{0};
            text = std::to_string(current);
            if (total != 0) text += "/" + std::to_string(total);
            break;
        }
        case Kind::flag:
            if (value->empty()) return false;
            text = std::to_string(value->at(0));
            break;
        case Kind::picture: break;
        }
        if (dict.find(key)) return false; // which one libavformat keeps is not modelled
        dict.add(key, std::move(text));
    }
    return !items.broken();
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
                if (meta->type != fourCC("meta") || items || meta->end - meta->body < 4) return std::nullopt;
                Boxes parts(file, meta->body + 4, meta->end, limit);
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
    TagMap tags;
    if (cover) tags.insert_or_assign(TagId::common(CommonTag::artwork), std::move(*cover));
    storeCommonEntries(tags, [&](const char* key) { return dict.get(key); });
    const double timeBase = 1.0 / static_cast<double>(track->timescale);
    finishEntries(tags, static_cast<double>(duration) * timeBase);
    return tags;
}

} // namespace TagReader::OwnReading
