#pragma once
// The format readers. Each reads from a FileReader positioned at its start offset and either
// returns everything it found or fails with the first error (keeping nothing).

#include <functional>
#include <set>
#include <string>

#include "TagReader/BinaryReader.hpp"
#include "TagReader/TagModel.hpp"

namespace TagReader {

// A labelled read: its failure becomes "Expected <label> - Error: <description>".
template <class T>
Result<T> expect(std::string_view label, Result<T> read) {
    if (read) return read;
    return std::unexpected(TagReaderError::decodingError("Expected " + std::string(label) +
                                                         " - Error: " + read.error().errorDescription()));
}

// Leading and trailing Unicode Cc and Cf characters removed.
std::string trimmingControlCharacters(std::string_view text);
// Leading and trailing Z, U+000A..U+000D, U+0085, Cc and Cf characters removed.
std::string trimmingWhitespaceAndControlCharacters(std::string_view text);

struct ID3Header {
    std::uint8_t version = 0;
    std::uint8_t revision = 0;
    std::int64_t headerSize = 10;
    std::int64_t tagSize = 0;
    bool isUnsynchronised = false;
    std::uint8_t flags = 0;
};

struct ID3Reader {
    static Result<ID3Header> readHeader(FileReader& reader);
    static Result<TagMap> readTags(FileReader& reader);
    static Result<std::optional<std::string>> readComment(FileReader& reader);
};

struct ID3v1Reader {
    static Result<TagMap> readTags(FileReader& reader);
    static Result<std::optional<std::string>> readComment(FileReader& reader);
};

struct FLACReader {
    // With artworkKnown (the caller keeps an artwork it has already), picture blocks are checked
    // as ever, so they fail where they would, but their image bytes are skipped rather than read
    // and no artwork is returned.
    static Result<TagMap> readTags(FileReader& reader, bool artworkKnown = false);
    static Result<std::optional<std::string>> readComment(FileReader& reader);
    static Result<Foundation::Data> readPicture(FileReader& reader);
    // The same checks as readPicture, leaving the image bytes unread.
    static Result<void> skipPicture(FileReader& reader);
};
Result<TagMap> readVorbisComments(FileReader& reader);

struct WAVReader {
    static Result<TagMap> readTags(FileReader& reader);
    static Result<std::optional<std::string>> readComment(FileReader& reader);
    static Result<TagMap> readListInfo(FileReader& reader, std::int64_t length, const std::set<ListInfoTag>& wanted);
};

} // namespace TagReader
