// The files the media framework need not open: our own reading of them gives the very entries
// libavformat gives.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MediaFrameworkEntries.hpp"
#include "TagReader/TagReader.hpp"

namespace TagReader {

namespace {

using namespace MediaFrameworkEntries;

// Each reader below gives the entries libavformat gives: the same metadata dictionary (built by
// its rules), the same attached picture and the same duration, computed in the same arithmetic.
// Anything a reader is not sure of (a structure it does not expect, a field whose reading by
// libavformat it does not model) sends the file to libavformat.

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

using Renaming = std::pair<std::string_view, std::string_view>;

// libavformat's renaming of Vorbis comment names, of ID3v2 frame names (of every version it reads)
// and of RIFF INFO item names.
constexpr Renaming vorbisRenamed[]{
    {"ALBUMARTIST", "album_artist"}, {"TRACKNUMBER", "track"}, {"DISCNUMBER", "disc"}, {"DESCRIPTION", "comment"}};
constexpr Renaming id3v2Renamed[]{
    {"TALB", "album"},        {"TCOM", "composer"},   {"TCON", "genre"},         {"TCOP", "copyright"},
    {"TENC", "encoded_by"},   {"TIT2", "title"},      {"TLAN", "language"},      {"TPE1", "artist"},
    {"TPE2", "album_artist"}, {"TPE3", "performer"},  {"TPOS", "disc"},          {"TPUB", "publisher"},
    {"TRCK", "track"},        {"TSSE", "encoder"},    {"USLT", "lyrics"},        {"TCMP", "compilation"},
    {"TDRC", "date"},         {"TDRL", "date"},       {"TDEN", "creation_time"}, {"TSOA", "album-sort"},
    {"TSOP", "artist-sort"},  {"TSOT", "title-sort"}, {"TIT1", "grouping"}};
constexpr Renaming riffInfoRenamed[]{
    {"IART", "artist"},   {"ICMT", "comment"},  {"ICOP", "copyright"}, {"ICRD", "date"},  {"IGNR", "genre"},
    {"ILNG", "language"}, {"INAM", "title"},    {"IPRD", "album"},     {"IPRT", "track"}, {"ITRK", "track"},
    {"ISFT", "encoder"},  {"ISMP", "timecode"}, {"ITCH", "encoded_by"}};
// The ID3v2.3 date frames, merged into one date.
constexpr std::string_view id3v2DateFrames[]{"TYER", "TDAT", "TIME"};

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The names the answer can depend on: those it looks up, those the renamings take or give, and
// the date frames. Lower-cased and sorted.
const std::vector<std::string>& namesThatMatter() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const auto& source : commonSources) all.push_back(asciiLowercased(source.key));
        for (const auto& table : {std::span<const Renaming>(vorbisRenamed), std::span<const Renaming>(id3v2Renamed),
                                  std::span<const Renaming>(riffInfoRenamed)}) {
            for (const auto& [from, to] : table) {
                all.push_back(asciiLowercased(from));
                all.push_back(asciiLowercased(to));
            }
        }
        for (const auto name : id3v2DateFrames) all.push_back(asciiLowercased(name));
        all.emplace_back("comment"); // an ID3v2 comment without a description
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        return all;
    }();
    return names;
}

bool nameMatters(std::string_view key) {
    const auto& names = namesThatMatter();
    static const std::size_t longest = std::max_element(names.begin(), names.end(), [](const auto& a, const auto& b) {
                                           return a.size() < b.size();
                                       })->size();
    return key.size() <= longest && std::binary_search(names.begin(), names.end(), asciiLowercased(key));
}

// libavformat's metadata dictionary as far as the answer needs it: keys are compared without ASCII
// case and the first match wins. Only entries under names that matter (nameMatters) are kept; any
// other is counted and dropped, since nothing read later depends on it. So the dictionary holds at
// most one entry for each of those few names, and a file of a million distinct names costs neither
// memory nor a search of them.
class Dictionary {
public:
    using Entry = std::pair<std::string, std::string>;

    std::string* find(std::string_view key) {
        for (auto& [k, v] : entries_) {
            if (equalIgnoringASCIICase(k, key)) return &v;
        }
        return nullptr;
    }
    const char* get(const char* key) {
        const auto* v = find(key);
        return v ? v->c_str() : nullptr;
    }
    // A new entry under a name the dictionary does not hold.
    void add(std::string key, std::string value) {
        ++added_;
        if (nameMatters(key)) entries_.emplace_back(std::move(key), std::move(value));
    }
    // The entry under key (any spelling) takes this spelling and value; added when there is none.
    void replace(std::string key, std::string value) {
        for (auto& [k, v] : entries_) {
            if (equalIgnoringASCIICase(k, key)) {
                k = std::move(key);
                v = std::move(value);
                return;
            }
        }
        add(std::move(key), std::move(value));
    }
    void remove(std::string_view key) {
        std::erase_if(entries_, [&](const Entry& e) { return equalIgnoringASCIICase(e.first, key); });
    }
    // Each entry under a `from` name takes its `to` name. False where two entries come to one name
    // (the dictionary is then of no further use).
    bool rename(std::span<const Renaming> table) {
        std::vector<Entry> renamed;
        for (auto& [key, value] : entries_) {
            std::string name = std::move(key);
            for (const auto& [from, to] : table) {
                if (equalIgnoringASCIICase(name, from)) {
                    name = std::string(to);
                    break;
                }
            }
            for (const auto& [k, v] : renamed) {
                if (equalIgnoringASCIICase(k, name)) return false;
            }
            renamed.emplace_back(std::move(name), std::move(value));
        }
        entries_ = std::move(renamed);
        return true;
    }
    // The entries kept, in the order they came.
    const std::vector<Entry>& entries() const { return entries_; }
    // Whether any entry was ever added, kept or not.
    bool empty() const { return added_ == 0; }

private:
    std::vector<Entry> entries_;
    std::size_t added_ = 0;
};

std::uint32_t be32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}
std::uint32_t le32(const std::uint8_t* b) {
    return std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
}

bool readExactly(const OpenedFile& file, std::int64_t at, std::span<std::uint8_t> out) {
    return file.read(at, out) == static_cast<std::int64_t>(out.size());
}

// Blocks larger than this are left to libavformat: no comment block or picture we model comes near.
constexpr std::uint32_t largestOwnBlock = 16 * 1024 * 1024;

// Vorbis comments as libavformat stores them: the name in ASCII upper case, a repeated name's
// values joined by ";", empty names and values left out, then its renaming of the common names.
// Bytes after the last comment are allowed where libavformat passes them over (an Ogg comment
// header's framing bit and padding).
bool readVorbisComments(std::span<const std::uint8_t> block, Dictionary& dict, TimeLimit& limit,
                        bool trailingBytes = false) {
    std::size_t at = 0;
    auto take32 = [&](std::uint32_t& v) {
        if (block.size() - at < 4) return false;
        v = le32(block.data() + at);
        at += 4;
        return true;
    };
    std::uint32_t vendorLength = 0, count = 0;
    if (!take32(vendorLength) || block.size() - at < vendorLength) return false;
    at += vendorLength;
    if (!take32(count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (limit.passed()) return false;
        std::uint32_t length = 0;
        if (!take32(length) || block.size() - at < length) return false;
        std::string_view comment(reinterpret_cast<const char*>(block.data() + at), length);
        at += length;
        const auto equals = comment.find('=');
        // Comments libavformat reads otherwise (no "=", pictures, chapters) or drops (empty
        // name or value, or a NUL, which ends its text early) are not modelled.
        if (equals == std::string_view::npos || equals == 0 || equals + 1 == comment.size() ||
            comment.find('\0') != std::string_view::npos)
            return false;
        std::string name(comment.substr(0, equals));
        for (char& c : name) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        if (name == "METADATA_BLOCK_PICTURE" || name.starts_with("CHAPTER")) return false;
        const std::string_view value = comment.substr(equals + 1);
        if (auto* existing = dict.find(name)) {
            *existing += ';';
            existing->append(value);
        } else {
            dict.add(std::move(name), std::string(value));
        }
    }
    if (at != block.size() && !trailingBytes) return false;
    // libavformat's renaming; a renamed name that meets one already present is not modelled.
    return dict.rename(vorbisRenamed);
}

// The picture data of a FLAC PICTURE block when libavformat would attach it as it stands: a
// picture type it knows, a JPEG or PNG MIME type, and every length inside the block.
std::optional<Foundation::Data> flacPicture(std::span<const std::uint8_t> block) {
    std::size_t at = 0;
    auto take32 = [&](std::uint32_t& v) {
        if (block.size() - at < 4) return false;
        v = be32(block.data() + at);
        at += 4;
        return true;
    };
    std::uint32_t type = 0, mimeLength = 0, descriptionLength = 0, length = 0;
    if (!take32(type) || type > 20) return std::nullopt;
    if (!take32(mimeLength) || mimeLength == 0 || mimeLength >= 64 || block.size() - at < mimeLength)
        return std::nullopt;
    const std::string_view mime(reinterpret_cast<const char*>(block.data() + at), mimeLength);
    if (mime != "image/jpeg" && mime != "image/png") return std::nullopt;
    at += mimeLength;
    if (!take32(descriptionLength) || block.size() - at < descriptionLength) return std::nullopt;
    at += descriptionLength;
    if (block.size() - at < 16) return std::nullopt;
    at += 16; // width, height, colour depth, colours used
    if (!take32(length) || length == 0 || block.size() - at != length) return std::nullopt;
    return Foundation::Data(block.begin() + static_cast<std::ptrdiff_t>(at), block.end());
}

// A FLAC file from its first byte: STREAMINFO with the number of samples (the duration is
// samples times the time base 1/rate, as libavformat computes it), at most one comment block,
// and the first picture libavformat would attach.
std::optional<TagMap> flacWithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    const std::int64_t size = file.size();
    // An ID3v1 or APE tag at the end is left to libavformat.
    if (size >= 128) {
        std::uint8_t tail[3];
        if (!readExactly(file, size - 128, tail) || std::memcmp(tail, "TAG", 3) == 0) return std::nullopt;
    }
    if (size >= 32) {
        std::uint8_t ape[8];
        if (!readExactly(file, size - 32, ape) || std::memcmp(ape, "APETAGEX", 8) == 0) return std::nullopt;
    }
    std::int64_t at = 4;
    bool last = false, first = true, comments = false;
    std::uint64_t samples = 0;
    std::uint32_t rate = 0;
    Dictionary dict;
    std::optional<Foundation::Data> artwork;
    std::vector<std::uint8_t> block;
    while (!last) {
        if (limit.passed()) return std::nullopt;
        std::uint8_t header[4];
        if (!readExactly(file, at, header)) return std::nullopt;
        last = (header[0] & 0x80) != 0;
        const int type = header[0] & 0x7F;
        const std::uint32_t length = std::uint32_t{header[1]} << 16 | std::uint32_t{header[2]} << 8 | header[3];
        at += 4;
        if (length > largestOwnBlock || length > size - at) return std::nullopt;
        if (first != (type == 0)) return std::nullopt;
        first = false;
        // Padding, application data and the seek table say nothing libavformat reports here.
        if (type == 1 || type == 2 || type == 3) {
            at += length;
            continue;
        }
        if (type != 0 && type != 4 && type != 6) return std::nullopt;
        if (type == 6 && artwork) { // only the first picture is attached as the artwork
            at += length;
            continue;
        }
        block.resize(length);
        if (!readExactly(file, at, block)) return std::nullopt;
        at += length;
        if (type == 0) {
            if (length != 34) return std::nullopt;
            rate = std::uint32_t{block[10]} << 12 | std::uint32_t{block[11]} << 4 | block[12] >> 4;
            samples = std::uint64_t{block[13] & 0x0Fu} << 32 | be32(block.data() + 14);
        } else if (type == 4) {
            if (comments || !readVorbisComments(block, dict, limit)) return std::nullopt;
            comments = true;
        } else {
            artwork = flacPicture(block);
            if (!artwork) return std::nullopt;
        }
    }
    // An unknown count of samples makes libavformat estimate the length: its answer, not ours.
    if (samples == 0 || rate == 0) return std::nullopt;
    TagMap tags;
    if (artwork) tags.insert_or_assign(TagId::common(CommonTag::artwork), std::move(*artwork));
    storeCommonEntries(tags, [&](const char* key) { return dict.get(key); });
    const double timeBase = 1.0 / static_cast<double>(rate);
    finishEntries(tags, static_cast<double>(samples) * timeBase);
    return tags;
}

// ---- ID3v2 as libavformat reads it into a file's metadata (MP3 files, WAVE id3 chunks) ----

// The ID3v1 genres by number under libavformat's names: the first 80, the standard's list.
constexpr std::string_view id3v1Genres[80]{"Blues",
                                           "Classic Rock",
                                           "Country",
                                           "Dance",
                                           "Disco",
                                           "Funk",
                                           "Grunge",
                                           "Hip-Hop",
                                           "Jazz",
                                           "Metal",
                                           "New Age",
                                           "Oldies",
                                           "Other",
                                           "Pop",
                                           "R&B",
                                           "Rap",
                                           "Reggae",
                                           "Rock",
                                           "Techno",
                                           "Industrial",
                                           "Alternative",
                                           "Ska",
                                           "Death Metal",
                                           "Pranks",
                                           "Soundtrack",
                                           "Euro-Techno",
                                           "Ambient",
                                           "Trip-Hop",
                                           "Vocal",
                                           "Jazz+Funk",
                                           "Fusion",
                                           "Trance",
                                           "Classical",
                                           "Instrumental",
                                           "Acid",
                                           "House",
                                           "Game",
                                           "Sound Clip",
                                           "Gospel",
                                           "Noise",
                                           "AlternRock",
                                           "Bass",
                                           "Soul",
                                           "Punk",
                                           "Space",
                                           "Meditative",
                                           "Instrumental Pop",
                                           "Instrumental Rock",
                                           "Ethnic",
                                           "Gothic",
                                           "Darkwave",
                                           "Techno-Industrial",
                                           "Electronic",
                                           "Pop-Folk",
                                           "Eurodance",
                                           "Dream",
                                           "Southern Rock",
                                           "Comedy",
                                           "Cult",
                                           "Gangsta",
                                           "Top 40",
                                           "Christian Rap",
                                           "Pop/Funk",
                                           "Jungle",
                                           "Native American",
                                           "Cabaret",
                                           "New Wave",
                                           "Psychedelic",
                                           "Rave",
                                           "Showtunes",
                                           "Trailer",
                                           "Lo-Fi",
                                           "Tribal",
                                           "Acid Punk",
                                           "Acid Jazz",
                                           "Polka",
                                           "Retro",
                                           "Musical",
                                           "Rock & Roll",
                                           "Hard Rock"};

void appendUTF8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One string of an ID3v2 frame as libavformat decodes it, from `at` with `left` bytes of the frame
// remaining (both advanced as it reads): up to and with its terminator, Latin-1 to UTF-8, UTF-16
// by its byte-order mark or big-endian, UTF-8 as it stands. Unsure (a surrogate pair, a missing or
// wrong byte-order mark, an unknown encoding): nothing.
std::optional<std::string> id3String(std::span<const std::uint8_t> frame, std::size_t& at, std::size_t& left,
                                     std::uint8_t encoding) {
    std::string out;
    if (encoding == 0 || encoding == 3) {
        while (left > 0) {
            const std::uint8_t c = frame[at++];
            --left;
            if (c == 0) break;
            if (encoding == 0)
                appendUTF8(out, c);
            else
                out += static_cast<char>(c);
        }
        return out;
    }
    if (encoding != 1 && encoding != 2) return std::nullopt;
    bool little = false;
    if (encoding == 1) {
        if (left < 2) return std::nullopt;
        const std::uint16_t bom = static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
        if (bom != 0xFFFE && bom != 0xFEFF) return std::nullopt;
        little = bom == 0xFFFE;
        at += 2;
        left -= 2;
    }
    while (left > 1) {
        const std::uint16_t unit = little ? static_cast<std::uint16_t>(frame[at + 1] << 8 | frame[at])
                                          : static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
        at += 2;
        left -= 2;
        if (unit >= 0xD800 && unit <= 0xDFFF) return std::nullopt;
        if (unit == 0) break;
        appendUTF8(out, unit);
    }
    return out;
}

// What an ID3v2 tag gives libavformat: its metadata (frame names renamed to libavformat's common
// names, the ID3v2.3 date frames merged) and the picture it attaches.
struct ID3v2Reading {
    std::int64_t end = 0; // where the tag ends
    Dictionary dict;
    std::optional<Foundation::Data> picture;
    // Whether an entry has a four-letter name that starts with "I", like a RIFF INFO item's.
    bool infoLikeName = false;
};

bool isFrameIdCharacter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// libavformat's test of the four bytes where a frame would follow: a frame name or nothing (zeros).
bool looksLikeFrameStart(const OpenedFile& file, std::int64_t at) {
    std::uint8_t b[4];
    if (!readExactly(file, at, b)) return false;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;
    return std::all_of(b, b + 4, isFrameIdCharacter);
}

bool isID3v2Header(const std::uint8_t* b) {
    return b[0] == 'I' && b[1] == 'D' && b[2] == '3' && b[3] != 0xFF && b[4] != 0xFF &&
           ((b[6] | b[7] | b[8] | b[9]) & 0x80) == 0;
}

// An ID3v2.3 or 2.4 tag at `at` without tag-wide unsynchronisation, extended header or footer,
// whose frames carry no format flags: the text frames, comments and one picture. Anything else
// (another tag right after it, repeated names, lyrics, numbered genres we do not list) is left to
// libavformat.
std::optional<ID3v2Reading> readID3v2ForLibav(const OpenedFile& file, std::int64_t at, TimeLimit& limit) {
    std::uint8_t header[10];
    if (!readExactly(file, at, header) || !isID3v2Header(header)) return std::nullopt;
    const int version = header[3];
    if ((version != 3 && version != 4) || header[5] != 0) return std::nullopt;
    std::int64_t len =
        (header[6] & 0x7F) << 21 | (header[7] & 0x7F) << 14 | (header[8] & 0x7F) << 7 | (header[9] & 0x7F);
    ID3v2Reading out;
    out.end = at + 10 + len;
    if (out.end > file.size()) return std::nullopt;
    Dictionary& dict = out.dict; // the frame entries, renamed once all are read
    auto add = [&](std::string key, std::string value) {
        if (dict.find(key)) return false;
        if (key.size() == 4 && (key[0] == 'I' || key[0] == 'i')) out.infoLikeName = true;
        dict.add(std::move(key), std::move(value));
        return true;
    };
    std::int64_t pos = at + 10;
    std::vector<std::uint8_t> body;
    while (len >= 10) {
        if (limit.passed()) return std::nullopt;
        std::uint8_t fh[10];
        if (!readExactly(file, pos, fh)) return std::nullopt;
        std::uint32_t tlen = be32(fh + 4);
        if (version == 4 && tlen > 0x7F) {
            const std::uint32_t syncsafe =
                (tlen & 0x7F) | (tlen & 0x7F00) >> 1 | (tlen & 0x7F0000) >> 2 | (tlen & 0x7F000000) >> 3;
            if (tlen < len) {
                // A size written without the 7-bit rule is taken where the bytes after it say so.
                if (!looksLikeFrameStart(file, pos + 10 + syncsafe)) return std::nullopt;
            }
            tlen = syncsafe;
        }
        const std::uint16_t flags = static_cast<std::uint16_t>(fh[8] << 8 | fh[9]);
        len -= 10 + static_cast<std::int64_t>(tlen);
        if (len < 0) break;
        const std::int64_t bodyAt = pos + 10;
        pos = bodyAt + tlen;
        if (tlen == 0) continue;
        if (fh[0] == 0) break; // padding
        if ((flags & 0xFF) != 0) return std::nullopt;
        const std::string id(reinterpret_cast<const char*>(fh), 4);
        const bool text = fh[0] == 'T', comment = id == "COMM", picture = id == "APIC";
        if (id == "USLT") return std::nullopt;
        if (!text && !comment && !picture) continue;
        if (tlen > largestOwnBlock) return std::nullopt;
        body.resize(tlen);
        if (!readExactly(file, bodyAt, body)) return std::nullopt;
        std::size_t p = 1, left = tlen - 1;
        const std::uint8_t encoding = body[0];
        if (text) {
            auto value = id3String(body, p, left, encoding);
            if (!value) return std::nullopt;
            std::string key = id;
            if (id == "TCON") {
                const auto first = value->find_first_not_of(" \t\n\v\f\r");
                if (first != std::string::npos &&
                    ((*value)[first] == '(' || (*value)[first] == '+' || (*value)[first] == '-' ||
                     std::isdigit(static_cast<unsigned char>((*value)[first])))) {
                    // A genre by number: only the plain forms of the standard's numbers.
                    const std::string_view v(*value);
                    const auto digits = v.substr(v.starts_with('(') ? 1 : 0);
                    std::size_t n = 0, i = 0;
                    for (; i < digits.size() && i < 3 && std::isdigit(static_cast<unsigned char>(digits[i])); ++i)
                        n = n * 10 + static_cast<std::size_t>(digits[i] - '0');
                    const bool closed = v.starts_with('(') ? i < digits.size() && digits[i] == ')' : i == digits.size();
                    if (first != 0 || i == 0 || !closed || n >= std::size(id3v1Genres)) return std::nullopt;
                    *value = std::string(id3v1Genres[n]);
                }
            }
            if (id == "TXXX") {
                key = std::move(*value);
                value = id3String(body, p, left, encoding);
                if (!value) return std::nullopt;
            } else if (value->empty()) {
                continue;
            }
            if (!add(std::move(key), std::move(*value))) return std::nullopt;
        } else if (comment) {
            if (tlen < 4) continue;
            p = 4;
            left = tlen - 4;
            auto description = id3String(body, p, left, encoding);
            if (!description) return std::nullopt;
            auto value = id3String(body, p, left, encoding);
            if (!value) return std::nullopt;
            if (!add(description->empty() ? std::string("comment") : std::move(*description), std::move(*value)))
                return std::nullopt;
        } else {
            if (out.picture || tlen <= 4) return std::nullopt;
            const auto mimeEnd = std::find(body.begin() + 1, body.end(), std::uint8_t{0});
            if (mimeEnd == body.end()) return std::nullopt;
            const std::string_view mime(reinterpret_cast<const char*>(body.data() + 1),
                                        static_cast<std::size_t>(mimeEnd - body.begin() - 1));
            if (mime != "image/jpeg" && mime != "image/png") return std::nullopt;
            p = static_cast<std::size_t>(mimeEnd - body.begin()) + 2; // the terminator, the picture type
            if (p >= tlen) return std::nullopt;
            left = tlen - p;
            if (!id3String(body, p, left, encoding) || left == 0) return std::nullopt;
            out.picture = Foundation::Data(body.begin() + static_cast<std::ptrdiff_t>(p), body.end());
        }
    }
    // Another tag right after this one is read by libavformat too.
    std::uint8_t next[10];
    if (readExactly(file, out.end, next) && isID3v2Header(next)) return std::nullopt;
    if (!dict.rename(id3v2Renamed)) return std::nullopt;
    // The ID3v2.3 date frames (a four-digit year, day and month, hour and minute) become one date.
    auto dateFrame = [&](std::string_view name) -> const std::string* {
        for (const auto& [k, v] : dict.entries()) {
            if (k == name)
                return v.size() == 4 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })
                           ? &v
                           : nullptr;
        }
        return nullptr;
    };
    auto remove = [&](std::string_view name) { dict.remove(name); };
    if (const auto* year = dateFrame("TYER")) {
        std::string date = *year;
        remove("TYER");
        if (const auto* dayMonth = dateFrame("TDAT")) {
            date += "-" + dayMonth->substr(2, 2) + "-" + dayMonth->substr(0, 2);
            remove("TDAT");
            if (const auto* time = dateFrame("TIME")) {
                date += " " + time->substr(0, 2) + ":" + time->substr(2, 2);
                remove("TIME");
            }
        }
        remove("date");
        dict.add("date", std::move(date));
    }
    return out;
}

// An ID3v1 tag's fields as libavformat reads them: the bytes up to a NUL as they stand (not
// decoded from Latin-1), without trailing blanks; the track where byte 125 is 0; the genre by number.
std::optional<Dictionary> readID3v1ForLibav(const std::uint8_t* tag) {
    Dictionary dict;
    auto field = [&](const char* key, std::size_t at, std::size_t length) {
        std::string text;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < length && tag[at + i] != 0; ++i) {
            text += static_cast<char>(tag[at + i]);
            if (tag[at + i] != ' ') kept = text.size();
        }
        text.resize(kept);
        if (!text.empty()) dict.add(key, std::move(text));
    };
    field("title", 3, 30);
    field("artist", 33, 30);
    field("album", 63, 30);
    field("date", 93, 4);
    field("comment", 97, 30);
    if (tag[125] == 0 && tag[126] != 0) dict.add("track", std::to_string(tag[126]));
    if (tag[127] < std::size(id3v1Genres))
        dict.add("genre", std::string(id3v1Genres[tag[127]]));
    else if (tag[127] <= 191)
        return std::nullopt; // later genres: their names are not listed here
    return dict;
}

// ---- MP3: ID3v2 or ID3v1, and the length from a Xing, Info or VBRI header

struct MPEGHeader {
    bool lsf = false;
    bool mono = false;
    std::uint32_t rate = 0;
    std::uint32_t frameSize = 0; // in bytes, the header included
};

// A layer III frame header libavformat accepts, with a bit rate (not free format).
std::optional<MPEGHeader> mpegLayer3Header(std::uint32_t h) {
    if ((h & 0xFFE00000) != 0xFFE00000 || (h & (3u << 19)) == 1u << 19 || (h & (3u << 17)) == 0 ||
        (h & (0xFu << 12)) == 0xFu << 12 || (h & (3u << 10)) == 3u << 10)
        return std::nullopt;
    if (4 - ((h >> 17) & 3) != 3 || ((h >> 12) & 0xF) == 0) return std::nullopt;
    MPEGHeader m;
    unsigned shift = 0;
    if (h & (1u << 20)) {
        m.lsf = (h & (1u << 19)) == 0;
        shift = m.lsf ? 1 : 0;
    } else {
        m.lsf = true;
        shift = 2;
    }
    static constexpr std::uint32_t rates[]{44100, 48000, 32000};
    m.rate = rates[(h >> 10) & 3] >> shift;
    m.mono = ((h >> 6) & 3) == 3;
    static constexpr std::uint32_t kilobits[2][15]{{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
                                                   {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
    m.frameSize = kilobits[m.lsf ? 1 : 0][(h >> 12) & 0xF] * 144000 / (m.rate << (m.lsf ? 1 : 0)) + ((h >> 9) & 1);
    return m;
}

// An MP3 file whose first frame (right after its ID3v2 tag, if any) holds a Xing, Info or VBRI
// header with the count of frames: libavformat's length is that count in its time base of
// 1/14112000 s. Without such a header libavformat estimates the length by reading frames: its
// answer, not ours. An APE tag is left to it too.
std::optional<TagMap> mp3WithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    const std::int64_t size = file.size();
    std::int64_t base = 0;
    std::optional<ID3v2Reading> id3;
    std::uint8_t head[10];
    if (!readExactly(file, 0, head)) return std::nullopt;
    if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') {
        id3 = readID3v2ForLibav(file, 0, limit);
        if (!id3) return std::nullopt;
        base = id3->end;
    }
    for (const std::int64_t apeAt : {size - 32, size - 160}) {
        std::uint8_t ape[8];
        if (apeAt >= 0 && readExactly(file, apeAt, ape) && std::memcmp(ape, "APETAGEX", 8) == 0) return std::nullopt;
    }
    std::uint8_t frame[4];
    if (!readExactly(file, base, frame)) return std::nullopt;
    const auto mpeg = mpegLayer3Header(be32(frame));
    if (!mpeg) return std::nullopt;
    std::uint32_t frames = 0;
    std::uint8_t xing[12];
    const std::int64_t xingAt = base + 4 + (mpeg->lsf ? (mpeg->mono ? 9 : 17) : (mpeg->mono ? 17 : 32));
    bool haveXing = false;
    if (readExactly(file, xingAt, xing) && (std::memcmp(xing, "Xing", 4) == 0 || std::memcmp(xing, "Info", 4) == 0)) {
        haveXing = true;
        const std::uint32_t flags = be32(xing + 4);
        if (!(flags & 1)) return std::nullopt;
        frames = be32(xing + 8);
        if (flags & 2) {
            std::uint8_t bytes[4];
            if (!readExactly(file, xingAt + 12, bytes)) return std::nullopt;
            // A stated size far from the file's makes libavformat doubt the count.
            const std::uint64_t stated = be32(bytes), actual = static_cast<std::uint64_t>(size - base - 4);
            if (stated != 0) {
                const std::uint64_t least = std::min(stated, actual), delta = std::max(stated, actual) - least;
                if (delta > least >> 4) return std::nullopt;
            }
        }
    }
    std::uint8_t vbri[18];
    if (readExactly(file, base + 36, vbri) && std::memcmp(vbri, "VBRI", 4) == 0) {
        if (haveXing || vbri[4] != 0 || vbri[5] != 1) return std::nullopt;
        frames = be32(vbri + 14);
    }
    if (frames == 0) return std::nullopt;
    // libavformat then looks for two frames in a row after the header's frame, and refuses the file
    // where it reaches the end first. Only the plain case is ours: they follow right away.
    const std::int64_t audio = base + mpeg->frameSize;
    std::uint8_t first[4], second[4];
    if (!readExactly(file, audio, first)) return std::nullopt;
    const auto firstFrame = mpegLayer3Header(be32(first));
    if (!firstFrame || !readExactly(file, audio + firstFrame->frameSize, second)) return std::nullopt;
    constexpr std::uint32_t sameStream = 0xFFFE0CCF;
    if (!mpegLayer3Header(be32(second)) || (be32(first) & sameStream) != (be32(second) & sameStream))
        return std::nullopt;
    Dictionary dict;
    std::optional<Foundation::Data> picture;
    if (id3) {
        dict = std::move(id3->dict);
        picture = std::move(id3->picture);
    }
    if (dict.empty() && size > 128) {
        std::uint8_t tag[128];
        if (!readExactly(file, size - 128, tag)) return std::nullopt;
        if (std::memcmp(tag, "TAG", 3) == 0) {
            auto v1 = readID3v1ForLibav(tag);
            if (!v1) return std::nullopt;
            dict = std::move(*v1);
        }
    }
    const std::uint32_t samplesPerFrame = mpeg->lsf ? 576 : 1152;
    // av_rescale_q(frames, {spf, rate}, {1, 14112000}): every MPEG rate divides the time base.
    const auto ticks = static_cast<std::int64_t>(frames) * samplesPerFrame * (14112000 / mpeg->rate);
    TagMap tags;
    if (picture) tags.insert_or_assign(TagId::common(CommonTag::artwork), std::move(*picture));
    storeCommonEntries(tags, [&](const char* key) { return dict.get(key); });
    finishEntries(tags, static_cast<double>(ticks) * (1.0 / 14112000.0));
    return tags;
}

// ---- WAV: the fmt and data chunks and the LIST/INFO chunk, as libavformat's wav demuxer reads them

std::uint16_t le16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[1] << 8 | b[0]); }

bool isFourCC(const std::uint8_t* b, const char* code) { return std::memcmp(b, code, 4) == 0; }

// The bits a sample of the data chunk takes as libavformat counts them (0: a format whose length
// it does not compute from the data chunk's size, or one not modelled here). Integer PCM is
// counted in whole bytes; float PCM only in its two sizes.
unsigned wavBitsPerSample(std::uint32_t formatTag, unsigned bitsPerSample) {
    if (formatTag == 1) {
        if (bitsPerSample == 0 || bitsPerSample > 64) return 0;
        const unsigned bytes = (bitsPerSample + 7) / 8;
        return bytes <= 4 || bytes == 8 ? bytes * 8 : 0;
    }
    if (formatTag == 3) return bitsPerSample == 32 || bitsPerSample == 64 ? bitsPerSample : 0;
    return 0;
}

struct WavFormat {
    unsigned channels = 0;
    std::uint32_t rate = 0;
    unsigned bits = 0; // see wavBitsPerSample
};

// A "fmt " chunk: WAVEFORMAT, PCMWAVEFORMAT, WAVEFORMATEX, or WAVEFORMATEXTENSIBLE with a
// standard sub-format, where the sub-format's valid bits decide the sample size.
std::optional<WavFormat> wavFormat(std::span<const std::uint8_t> chunk) {
    if (chunk.size() < 14) return std::nullopt;
    const std::uint16_t tag = le16(chunk.data());
    WavFormat f;
    f.channels = le16(chunk.data() + 2);
    f.rate = le32(chunk.data() + 4);
    unsigned bits = chunk.size() == 14 ? 8 : (chunk.size() >= 16 ? le16(chunk.data() + 14) : 0);
    if (chunk.size() == 15) return std::nullopt;
    std::uint32_t formatTag = tag;
    if (tag == 0xFFFE) {
        formatTag = 0;
        if (chunk.size() >= 18) {
            const std::size_t extension = std::min<std::size_t>(le16(chunk.data() + 16), chunk.size() - 18);
            static constexpr std::uint8_t baseGUID[12]{0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                       0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
            if (extension >= 22) {
                const std::uint8_t* ex = chunk.data() + 18;
                if (const unsigned valid = le16(ex)) bits = valid;
                if (std::memcmp(ex + 10, baseGUID, sizeof baseGUID) != 0) return std::nullopt;
                formatTag = le32(ex + 6);
            }
        }
    }
    f.bits = wavBitsPerSample(formatTag, bits);
    if (f.bits == 0 || f.channels == 0 || f.rate == 0 || f.rate > 0x7FFFFFFF) return std::nullopt;
    return f;
}

// The INFO list's items, each under its four-letter name (a repeated name keeps its last value),
// the value up to its first NUL. Items that do not lie whole inside the list are left to
// libavformat, which reads some of them past the list's end.
bool readRiffInfo(const OpenedFile& file, std::int64_t at, std::int64_t end, Dictionary& dict, TimeLimit& limit) {
    std::vector<std::uint8_t> value;
    while (at <= end - 8) {
        if (limit.passed()) return false;
        std::uint8_t header[8];
        if (!readExactly(file, at, header)) return false;
        std::int64_t length = le32(header + 4);
        length += length & 1;
        if (length > largestOwnBlock || length > end - at - 8) return false;
        at += 8;
        if (le32(header) == 0) {
            at += length;
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            if (header[i] < 0x20 || header[i] > 0x7E) return false;
        }
        value.resize(static_cast<std::size_t>(length));
        if (!readExactly(file, at, value)) return false;
        at += length;
        const auto text = std::find(value.begin(), value.end(), std::uint8_t{0});
        // libavformat replaces an entry under the same name, its name's spelling included.
        dict.replace(std::string(reinterpret_cast<const char*>(header), 4), std::string(value.begin(), text));
    }
    return at == end;
}

// A RIFF WAVE file of PCM: the length is the data chunk's samples (its size over the frame
// size) in the time base 1/rate; the metadata is the INFO list's. ID3 and bext chunks, RF64,
// non-PCM formats, a missing or cut data chunk and anything else unusual go to libavformat.
std::optional<TagMap> wavWithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    const std::int64_t size = file.size();
    std::int64_t at = 12;
    std::optional<WavFormat> format;
    std::int64_t dataSize = -1, dataEnd = 0;
    bool info = false;
    Dictionary dict;
    std::optional<ID3v2Reading> id3;
    std::vector<std::uint8_t> chunk;
    while (size - at >= 8) {
        if (limit.passed()) return std::nullopt;
        std::uint8_t header[8];
        if (!readExactly(file, at, header)) return std::nullopt;
        const std::uint32_t length = le32(header + 4);
        const std::int64_t body = at + 8, next = body + length;
        if (isFourCC(header, "fmt ")) {
            if (!format) {
                if (length > 4096 || next > size) return std::nullopt;
                chunk.resize(length);
                if (!readExactly(file, body, chunk)) return std::nullopt;
                format = wavFormat(chunk);
                if (!format) return std::nullopt;
            }
        } else if (isFourCC(header, "data")) {
            if (dataSize >= 0 || length == 0 || length == 0xFFFFFFFF) return std::nullopt;
            dataSize = length;
            dataEnd = next;
        } else if (isFourCC(header, "LIST") || isFourCC(header, "list")) {
            if (length < 4 || next > size || !isFourCC(header, "LIST")) return std::nullopt;
            std::uint8_t type[4];
            if (!readExactly(file, body, type)) return std::nullopt;
            if (isFourCC(type, "INFO")) {
                if (info || !readRiffInfo(file, body + 4, next, dict, limit)) return std::nullopt;
                info = true;
            }
        } else if (isFourCC(header, "id3 ") || isFourCC(header, "ID3 ")) {
            // An ID3v2 tag in its own chunk, read as in an MP3 file; beside an INFO list the
            // order in which libavformat merges the two is not modelled.
            if (id3) return std::nullopt;
            id3 = readID3v2ForLibav(file, body, limit);
            if (!id3) return std::nullopt;
        } else if (!isFourCC(header, "fact") && !isFourCC(header, "JUNK") && !isFourCC(header, "PAD ")) {
            // bext, ID3, SMV0, XMA2 and chunks we do not know: libavformat's reading of them
            // is not modelled.
            return std::nullopt;
        }
        if (next >= size) break;
        at = next + (next & 1);
    }
    if (!format || dataSize < 0 || dataEnd > size) return std::nullopt;
    const std::uint64_t samples =
        (static_cast<std::uint64_t>(dataSize) << 3) / (std::uint64_t{format->channels} * format->bits);
    // libavformat's names for the INFO items; two items that come to one name are not modelled.
    if (samples == 0 || !dict.rename(riffInfoRenamed)) return std::nullopt;
    TagMap tags;
    if (id3) {
        if (info) return std::nullopt;
        // libavformat renames INFO names after reading every chunk, an ID3 frame's name too.
        if (id3->infoLikeName) return std::nullopt;
        dict = std::move(id3->dict);
        if (id3->picture) tags.insert_or_assign(TagId::common(CommonTag::artwork), std::move(*id3->picture));
    }
    storeCommonEntries(tags, [&](const char* key) { return dict.get(key); });
    const double timeBase = 1.0 / static_cast<double>(format->rate);
    finishEntries(tags, static_cast<double>(samples) * timeBase);
    return tags;
}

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

// ---- Ogg Vorbis: the comment header and the length from the granule positions, as libavformat's
// ogg demuxer reads them

std::uint64_t le64(const std::uint8_t* b) { return std::uint64_t{le32(b + 4)} << 32 | le32(b); }

// The checksum of an Ogg page (polynomial 0x04C11DB7, no reflection), its own field read as zero.
std::uint32_t oggChecksum(std::span<const std::uint8_t> page) {
    // Eight bytes a step (the tables give a byte's effect followed by 0 to 7 zero bytes): the
    // last 64 KiB of every Ogg file pass through here.
    static const auto tables = [] {
        std::array<std::array<std::uint32_t, 256>, 8> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[0][i] = r;
        }
        for (std::size_t k = 1; k < 8; ++k) {
            for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
        }
        return t;
    }();
    const auto& t = tables;
    auto update = [&](std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
        for (; n >= 8; p += 8, n -= 8) {
            const std::uint32_t c = crc ^ be32(p);
            crc = t[7][c >> 24] ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF] ^ t[3][p[4]] ^
                  t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        }
        for (; n > 0; ++p, --n) crc = (crc << 8) ^ t[0][((crc >> 24) ^ *p) & 0xFF];
        return crc;
    };
    if (page.size() < 26) return 0;
    static constexpr std::uint8_t zeros[4]{};
    std::uint32_t crc = update(0, page.data(), 22); // the checksum's own field counts as zero
    crc = update(crc, zeros, 4);
    return update(crc, page.data() + 26, page.size() - 26);
}

struct OggPage {
    std::uint8_t flags = 0; // 1 continued, 2 first, 4 last
    std::int64_t granule = 0;
    std::uint32_t serial = 0;
    std::vector<std::uint8_t> lacing;
    std::vector<std::uint8_t> body;
    std::int64_t end = 0;
};

// The page at `at` whose checksum holds; nothing otherwise.
std::optional<OggPage> oggPageAt(const OpenedFile& file, std::int64_t at) {
    std::uint8_t h[27];
    if (!readExactly(file, at, h) || std::memcmp(h, "OggS", 4) != 0 || h[4] != 0) return std::nullopt;
    OggPage page;
    page.flags = h[5];
    page.granule = static_cast<std::int64_t>(le64(h + 6));
    page.serial = le32(h + 14);
    page.lacing.resize(h[26]);
    if (!readExactly(file, at + 27, page.lacing)) return std::nullopt;
    std::size_t length = 0;
    for (const auto l : page.lacing) length += l;
    std::vector<std::uint8_t> whole(27 + page.lacing.size() + length);
    if (!readExactly(file, at, whole) || oggChecksum(whole) != le32(h + 22)) return std::nullopt;
    page.body.assign(whole.begin() + static_cast<std::ptrdiff_t>(27 + page.lacing.size()), whole.end());
    page.end = at + static_cast<std::int64_t>(whole.size());
    return page;
}

// What libavformat's Vorbis parser takes from the headers: the two block sizes and, per mode,
// whether it uses the long one (found from the end of the setup header, as it does).
struct VorbisModes {
    unsigned blocksize[2]{};
    std::vector<bool> longBlock;
    unsigned modeMask = 0, previousMask = 0;
};

bool readVorbisModes(std::span<const std::uint8_t> setup, VorbisModes& modes) {
    // Bits read backwards from the last byte's highest bit.
    const std::size_t total = setup.size() * 8;
    std::size_t position = 0;
    auto bit = [&](std::size_t p) {
        const std::size_t byte = setup.size() - 1 - p / 8;
        return (setup[byte] >> (7 - p % 8)) & 1;
    };
    auto bits = [&](std::size_t& p, int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | bit(p++);
        return v;
    };
    std::size_t framing = 0;
    while (total - position > 97) {
        if (bit(position++)) {
            framing = position;
            break;
        }
    }
    if (!framing) return false;
    // Modes as long as the bits look like modes; the count is the last one the bits before them state.
    unsigned count = 0, seen = 0;
    while (total - position >= 97) {
        if (bits(position, 8) > 63 || bits(position, 16) || bits(position, 16)) break;
        ++position;
        if (++seen > 64) break;
        std::size_t look = position;
        if (bits(look, 6) + 1 == seen) count = seen;
    }
    if (count == 0 || count > 63) return false;
    modes.longBlock.assign(count, false);
    position = framing;
    for (unsigned i = count; i-- > 0;) {
        position += 40;
        modes.longBlock[i] = bit(position++) != 0;
    }
    unsigned log2 = 0;
    while ((count - 1) >> (log2 + 1)) ++log2;
    modes.modeMask = ((1u << (log2 + 1)) - 1) << 1;
    modes.previousMask = (modes.modeMask | 1) + 1;
    return true;
}

// An Ogg file of one Vorbis stream: the metadata is its comment header's, the length the last
// page's granule position in the time base 1/rate, less where the first audio page starts. That
// start is 0 where the first page's packets last at least its granule position (libavformat
// counts back from it); a later start, a page with a bad checksum, other streams, chained
// streams and anything unexpected go to libavformat.
std::optional<TagMap> oggVorbisWithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    const std::int64_t size = file.size();
    std::int64_t at = 0;
    std::optional<std::uint32_t> serial;
    std::vector<std::uint8_t> packet;
    std::vector<std::vector<std::uint8_t>> headers;
    std::uint32_t rate = 0;
    VorbisModes modes;
    Dictionary dict;
    bool continued = false;
    // The first audio packet's page: the packets that end on it, by their first byte.
    std::optional<OggPage> firstAudioPage;
    std::vector<std::uint8_t> firstBytes;
    while (!firstAudioPage) {
        if (limit.passed()) return std::nullopt;
        auto page = oggPageAt(file, at);
        if (!page) return std::nullopt;
        at = page->end;
        if (!serial) {
            if (page->flags != 2) return std::nullopt;
            serial = page->serial;
        } else if (page->serial != *serial || (page->flags & 2) || ((page->flags & 1) != 0) != continued) {
            return std::nullopt;
        }
        std::size_t offset = 0;
        for (std::size_t segment = 0; segment < page->lacing.size(); ++segment) {
            const std::uint8_t l = page->lacing[segment];
            packet.insert(packet.end(), page->body.begin() + static_cast<std::ptrdiff_t>(offset),
                          page->body.begin() + static_cast<std::ptrdiff_t>(offset + l));
            offset += l;
            if (packet.size() > largestOwnBlock) return std::nullopt;
            if (l == 255) continue;
            if (headers.size() < 3) {
                headers.push_back(std::move(packet));
            } else if (!packet.empty()) {
                firstBytes.push_back(packet.front());
                if (!firstAudioPage) firstAudioPage = page;
            } else if (firstBytes.empty()) {
                return std::nullopt;
            }
            packet.clear();
        }
        continued = !packet.empty() || (!page->lacing.empty() && page->lacing.back() == 255);
        if (headers.size() < 3 && page->granule != 0) return std::nullopt;
        if (page->flags & 2) {
            // The first page holds the identification header alone.
            if (headers.size() != 1 || continued) return std::nullopt;
        }
        if (at >= size && !firstAudioPage) return std::nullopt;
    }
    // The identification header: version 0, channels, rate, and the two block sizes.
    const auto& id = headers[0];
    if (id.size() != 30 || std::memcmp(id.data(), "\x01vorbis", 7) != 0 || le32(id.data() + 7) != 0 || id[11] == 0)
        return std::nullopt;
    rate = le32(id.data() + 12);
    modes.blocksize[0] = 1u << (id[28] & 0x0F);
    modes.blocksize[1] = 1u << (id[28] >> 4);
    if (rate == 0 || rate > 0x7FFFFFFF || modes.blocksize[0] < 64 || modes.blocksize[0] > modes.blocksize[1] ||
        modes.blocksize[1] > 8192 || id[29] != 1)
        return std::nullopt;
    const auto& comments = headers[1];
    if (comments.size() < 8 || std::memcmp(comments.data(), "\x03vorbis", 7) != 0 ||
        !readVorbisComments(std::span(comments).subspan(7, comments.size() - 8), dict, limit, true))
        return std::nullopt;
    const auto& setup = headers[2];
    if (setup.size() < 8 || std::memcmp(setup.data(), "\x05vorbis", 7) != 0 || !readVorbisModes(setup, modes))
        return std::nullopt;
    // libavformat counts the first page's packets from the first audio packet; where they last at
    // least the page's granule position the stream starts at 0. The block before the first packet
    // is taken as short, the least it can be.
    if ((firstAudioPage->flags & 4) || firstAudioPage->granule < 0) return std::nullopt;
    std::int64_t counted = 0;
    unsigned previous = modes.blocksize[0];
    for (const std::uint8_t first : firstBytes) {
        if (first & 1) return std::nullopt;
        const unsigned mode = modes.longBlock.size() == 1 ? 0 : (first & modes.modeMask) >> 1;
        if (mode >= modes.longBlock.size()) return std::nullopt;
        if (modes.longBlock[mode]) previous = modes.blocksize[(first & modes.previousMask) ? 1 : 0];
        const unsigned current = modes.blocksize[modes.longBlock[mode] ? 1 : 0];
        counted += (previous + current) >> 2;
        previous = current;
    }
    if (firstAudioPage->granule - counted > 0) return std::nullopt;
    // libavformat reads the pages of the last 64 KiB (from the first page boundary there) and takes
    // the last granule position of the stream; a page it cannot read ends its walk early. Only a
    // walk where every page holds, to the end of the file, is ours.
    std::int64_t last = -1;
    constexpr std::int64_t longestPage = 27 + 255 + 255 * 255;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(std::min(size, longestPage)));
    const std::int64_t tailAt = size - static_cast<std::int64_t>(tail.size());
    if (!readExactly(file, tailAt, tail)) return std::nullopt;
    static constexpr std::string_view capture("OggS");
    std::size_t p =
        static_cast<std::size_t>(std::search(tail.begin(), tail.end(), capture.begin(), capture.end()) - tail.begin());
    if (p == tail.size()) return std::nullopt;
    while (p < tail.size()) {
        if (tail.size() - p < 27 || std::memcmp(tail.data() + p, "OggS", 4) != 0 || tail[p + 4] != 0)
            return std::nullopt;
        const std::size_t segments = tail[p + 26];
        if (tail.size() - p - 27 < segments) return std::nullopt;
        std::size_t length = 27 + segments;
        for (std::size_t k = 0; k < segments; ++k) length += tail[p + 27 + k];
        if (tail.size() - p < length) return std::nullopt;
        const std::span<const std::uint8_t> page(tail.data() + p, length);
        if (oggChecksum(page) != le32(page.data() + 22) || le32(page.data() + 14) != *serial) return std::nullopt;
        const auto granule = static_cast<std::int64_t>(le64(page.data() + 6));
        if (granule != -1 && granule != 0) last = granule;
        p += length;
    }
    if (last <= 0) return std::nullopt;
    TagMap tags;
    storeCommonEntries(tags, [&](const char* key) { return dict.get(key); });
    const double timeBase = 1.0 / static_cast<double>(rate);
    finishEntries(tags, static_cast<double>(last) * timeBase);
    return tags;
}

std::optional<TagMap> knownWithoutLibav(const OpenedFile& file, TimeLimit& limit) {
    std::uint8_t magic[4];
    if (!readExactly(file, 0, magic)) return std::nullopt;
    if (std::memcmp(magic, "fLaC", 4) == 0) return flacWithoutLibav(file, limit);
    if (std::memcmp(magic, "RIFF", 4) == 0) {
        std::uint8_t wave[4];
        if (readExactly(file, 8, wave) && std::memcmp(wave, "WAVE", 4) == 0) return wavWithoutLibav(file, limit);
    }
    if (std::memcmp(magic, "OggS", 4) == 0) return oggVorbisWithoutLibav(file, limit);
    std::uint8_t ftyp[4];
    if (readExactly(file, 4, ftyp) && std::memcmp(ftyp, "ftyp", 4) == 0) return mp4WithoutLibav(file, limit);
    if (std::memcmp(magic, "ID3", 3) == 0 || (magic[0] == 0xFF && (magic[1] & 0xE0) == 0xE0))
        return mp3WithoutLibav(file, limit);
    return std::nullopt;
}

} // namespace

std::optional<TagMap> mediaFrameworkTagsWithoutLibav(const OpenedFile& file, Deadline deadline) {
    TimeLimit limit(deadline);
    return knownWithoutLibav(file, limit);
}

} // namespace TagReader
