#include "LibavDictionary.hpp"

#include <algorithm>

#include "MediaFrameworkEntries.hpp"

namespace TagReader::OwnReading {

namespace {

using namespace MediaFrameworkEntries;

// The names the answer can depend on: those it looks up, those the renamings take or give, and
// the date frames. Lower-cased and sorted.
const std::vector<std::string>& namesThatMatter() {
    static const auto& names = *new auto([] {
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
    }());
    return names;
}

} // namespace

bool nameMatters(std::string_view key) {
    const auto& names = namesThatMatter();
    static const std::size_t longest = std::max_element(names.begin(), names.end(), [](const auto& a, const auto& b) {
                                           return a.size() < b.size();
                                       })->size();
    return key.size() <= longest && std::binary_search(names.begin(), names.end(), asciiLowercased(key));
}

} // namespace TagReader::OwnReading
