#pragma once
// The door of the tag reader: the tags, artwork and duration of one audio file.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Foundation/URL.hpp"
#include "TagReader/BinaryReader.hpp"
#include "TagReader/TagModel.hpp"

namespace TagReader {

struct ReadResult {
    MetadataTags tags;
    std::optional<TagReaderError> error;
};

struct CommentResult {
    std::optional<std::string> comment;
    std::optional<TagReaderError> error;
};

class TagReader {
public:
    enum class Parser { id3, id3v1, flac, wav };
    struct ReaderConfig {
        Parser parser;
        std::int64_t startOffset;
        bool operator==(const ReaderConfig&) const = default;
    };

    // What the application calls for each file: the media framework's view, then the file's own
    // tag formats. An unhandled ID3 version is no error when tags were found.
    //
    // The whole read ends by its deadline (defaultReadBudget from the call, unless given): the
    // media framework has its budget of it, and a format reader still at work then stops with
    // timeLimitReached(), which the read returns beside the tags found before.
    static ReadResult readMetadata(const Foundation::URL& url);
    static ReadResult readMetadata(const Foundation::URL& url, Deadline deadline);
    static CommentResult readComment(const Foundation::URL& url);
    static ReadResult readTags(const Foundation::URL& url, TagMap initialTags);

    // The same over an open reader, without the media framework (the fuzzer and the tests use
    // it on bytes in memory), within the reader's deadline (none unless set). pathExtension
    // names the file in unhandledFileType.
    static ReadResult readTags(FileReader& reader, TagMap initialTags, const std::string& pathExtension);
    static Result<std::vector<ReaderConfig>> detectReaders(FileReader& reader);
};

// How long one file's read may take, the media framework's part included: far beyond what any
// real file needs (they take milliseconds), so only a file crafted to keep a reader busy meets it.
inline constexpr std::chrono::milliseconds defaultReadBudget{10000};

// The media-framework stand-in on libavformat: the common entries of a file (duration always
// present, 0 when unknown), and its comment. The forms over an opened file read through its
// descriptor, so that they see the same file as the tag readers after them.
TagMap mediaFrameworkTags(const std::string& path);
TagMap mediaFrameworkTags(const OpenedFile& file);
// The same within a time budget for reading, opening and probing; a file that takes longer, or
// whose helper fails (the failure is logged), reports what a file the framework cannot read
// reports: only readMetadata and readComment return such failures as errors. The forms without
// one use the default budget.
TagMap mediaFrameworkTags(const OpenedFile& file, std::chrono::milliseconds budget);
inline constexpr std::chrono::milliseconds defaultMediaFrameworkBudget{3000};
// Within the default budget, ending no later than a whole read's deadline.
TagMap mediaFrameworkTags(const OpenedFile& file, Deadline deadline);
// The forms above answer some files from our own reading of them, with the entries libavformat
// gives; this one always asks libavformat, in this process (the tests compare the two, and the
// media helper answers with it).
TagMap mediaFrameworkTagsThroughLibav(const OpenedFile& file, std::chrono::milliseconds budget);
// Our own reading alone: the entries where it is sure to give libavformat's, else nothing (also
// once the deadline has passed).
std::optional<TagMap> mediaFrameworkTagsWithoutLibav(const OpenedFile& file, Deadline deadline = noDeadline);
// The decoders libavformat may open for the media framework, comma-separated: the audio
// decoders of the libavcodec in use, and nothing else.
const std::string& mediaFrameworkDecoders();
// What the framework reports for a file that cannot be opened: an unknown (0) duration.
TagMap mediaFrameworkTagsOfNoFile();
std::optional<std::string> mediaFrameworkComment(const std::string& path);
std::optional<std::string> mediaFrameworkComment(const OpenedFile& file, Deadline deadline = noDeadline);

// libavformat reads files in helper processes (sonavel-media-helper), each handed one open file at
// a time, killed past the read's budget or a memory bound: a file that crashes or hangs it fails
// its own read and nothing else. The fuzz target reads in process instead, to reach libavformat
// with its coverage. Set before the first read.
void setMediaFrameworkInProcess(bool inProcess);
// The helper program to start: by default the one beside this program's executable (then the
// one of the build tree it was built in). Tests point it elsewhere; an empty path restores the
// default. Idle helpers are ended, so that the next read starts the program named.
void setMediaFrameworkHelperPath(std::string path);

} // namespace TagReader
