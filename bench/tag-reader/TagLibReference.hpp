#pragma once
// The reference the tag reader is measured against: what a C++ program would do with TagLib for
// the same job. Each file is opened once; the text fields dump-tags prints and the duration are
// read (TagLib's property map holds every text field; average reading style, its default).

#include <fileref.h>
#include <tpropertymap.h>

#include <cstddef>
#include <string>

namespace TagLibReference {

// The fields of one file folded into a number, so that nothing can be skipped as unused.
inline std::size_t readFile(const char* path) {
    TagLib::FileRef file(path, true, TagLib::AudioProperties::Average);
    if (file.isNull()) return 0;
    std::size_t folded = 0;
    static constexpr const char* keys[]{"TITLE", "ARTIST", "ALBUM",       "ALBUMARTIST", "TRACKNUMBER", "DISCNUMBER",
                                        "DATE",  "GENRE",  "COMPILATION", "GROUPING",    "LABEL",       "ISRC"};
    const TagLib::PropertyMap properties = file.file()->properties();
    for (const char* key : keys) {
        const auto it = properties.find(key);
        if (it != properties.end() && !it->second.isEmpty()) folded += it->second.front().to8Bit(true).size();
    }
    if (const auto* audio = file.audioProperties()) folded += static_cast<std::size_t>(audio->lengthInMilliseconds());
    return folded;
}

} // namespace TagLibReference
