#pragma once
// libavformat's metadata dictionary, as far as the media framework's answer depends on it: the
// names it compares, the renamings its demuxers apply, and which names the answer can read.
// Shared by our own readers of every container.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace TagReader::OwnReading {

inline bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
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
inline constexpr Renaming vorbisRenamed[]{
    {"ALBUMARTIST", "album_artist"}, {"TRACKNUMBER", "track"}, {"DISCNUMBER", "disc"}, {"DESCRIPTION", "comment"}};
inline constexpr Renaming id3v2Renamed[]{
    {"TALB", "album"},        {"TCOM", "composer"},   {"TCON", "genre"},         {"TCOP", "copyright"},
    {"TENC", "encoded_by"},   {"TIT2", "title"},      {"TLAN", "language"},      {"TPE1", "artist"},
    {"TPE2", "album_artist"}, {"TPE3", "performer"},  {"TPOS", "disc"},          {"TPUB", "publisher"},
    {"TRCK", "track"},        {"TSSE", "encoder"},    {"USLT", "lyrics"},        {"TCMP", "compilation"},
    {"TDRC", "date"},         {"TDRL", "date"},       {"TDEN", "creation_time"}, {"TSOA", "album-sort"},
    {"TSOP", "artist-sort"},  {"TSOT", "title-sort"}, {"TIT1", "grouping"}};
inline constexpr Renaming riffInfoRenamed[]{
    {"IART", "artist"},   {"ICMT", "comment"},  {"ICOP", "copyright"}, {"ICRD", "date"},  {"IGNR", "genre"},
    {"ILNG", "language"}, {"INAM", "title"},    {"IPRD", "album"},     {"IPRT", "track"}, {"ITRK", "track"},
    {"ISFT", "encoder"},  {"ISMP", "timecode"}, {"ITCH", "encoded_by"}};
// The ID3v2.3 date frames, merged into one date.
inline constexpr std::string_view id3v2DateFrames[]{"TYER", "TDAT", "TIME"};

inline std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Whether the answer can depend on an entry of this name (any ASCII case).
bool nameMatters(std::string_view key);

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

} // namespace TagReader::OwnReading
