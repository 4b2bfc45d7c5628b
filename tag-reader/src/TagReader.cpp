#include "TagReader/TagReader.hpp"

#include "TagReader/FormatReaders.hpp"
#include "MediaFrameworkHelper.hpp"

namespace TagReader {

namespace {

// A FLAC picture is kept only where no artwork is stored yet (the media framework's comes
// first), so where one is, the picture's bytes are not read at all.
Result<TagMap> runParser(TagReader::Parser parser, FileReader& reader, const TagMap& stored) {
    switch (parser) {
    case TagReader::Parser::id3: return ID3Reader::readTags(reader);
    case TagReader::Parser::id3v1: return ID3v1Reader::readTags(reader);
    case TagReader::Parser::flac: {
        const auto artwork = stored.find(TagId::common(CommonTag::artwork));
        return FLACReader::readTags(reader, artwork != stored.end() &&
                                                !std::holds_alternative<std::monostate>(artwork->second));
    }
    case TagReader::Parser::wav: return WAVReader::readTags(reader);
    }
    return TagMap{};
}

// A reader's entries stored beside those read before: a key stored already keeps its value, unless
// that value is empty. The entries of the smaller map move into the larger as they are (a reader
// may return a great many), so the work follows the smaller one and nothing is copied.
void storeKeeping(TagMap& stored, TagMap read) {
    if (stored.size() < read.size()) {
        read.merge(stored);                 // what was stored alone
        for (auto& [key, value] : stored) { // keys both hold
            if (!std::holds_alternative<std::monostate>(value)) read.insert_or_assign(key, std::move(value));
        }
        stored = std::move(read);
        return;
    }
    stored.merge(read);
    for (auto& [key, value] : read) {
        auto& kept = stored.at(key);
        if (std::holds_alternative<std::monostate>(kept)) kept = std::move(value);
    }
}

Result<std::optional<std::string>> runComment(TagReader::Parser parser, FileReader& reader) {
    switch (parser) {
    case TagReader::Parser::id3: return ID3Reader::readComment(reader);
    case TagReader::Parser::id3v1: return ID3v1Reader::readComment(reader);
    case TagReader::Parser::flac: return FLACReader::readComment(reader);
    case TagReader::Parser::wav: return WAVReader::readComment(reader);
    }
    return std::optional<std::string>();
}

Result<std::array<std::uint8_t, 8>> readHeader8(FileReader& reader) {
    if (auto ok = reader.checkAvailable(8); !ok) return std::unexpected(ok.error());
    auto bytes = reader.readBytes(8);
    if (!bytes) return std::unexpected(bytes.error());
    std::array<std::uint8_t, 8> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

bool startsWith(const std::array<std::uint8_t, 8>& header, std::string_view magic) {
    return std::equal(magic.begin(), magic.end(), header.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

} // namespace

Result<std::vector<TagReader::ReaderConfig>> TagReader::detectReaders(FileReader& reader) {
    reader.ensureOpen();
    auto header = readHeader8(reader);
    if (!header) return std::unexpected(header.error());
    std::int64_t offset = 0;
    reader.seek(0);
    std::vector<ReaderConfig> configs;
    if (startsWith(*header, "ID3")) {
        configs.push_back({Parser::id3, 0});
        auto id3 = ID3Reader::readHeader(reader);
        if (!id3) return std::unexpected(id3.error());
        const std::int64_t end = 10 + id3->tagSize;
        if (end == reader.fileSize()) return configs;
        if (end > reader.fileSize())
            return std::unexpected(TagReaderError::decodingError("id3 frame extends beyond end of file"));
        reader.seek(end);
        header = readHeader8(reader);
        if (!header) return std::unexpected(header.error());
        offset = end;
        reader.seek(0);
    }
    if (startsWith(*header, "fLaC")) configs.push_back({Parser::flac, offset});
    if (startsWith(*header, "RIFF")) configs.push_back({Parser::wav, offset});
    // An ID3v1 tag can only lie in the last 128 bytes, after any leading ID3v2 tag: a shorter
    // file, or one whose last 128 bytes overlap that tag, has none.
    const std::int64_t v1 = reader.fileSize() - 128;
    if (v1 >= offset && v1 >= 0) {
        reader.seek(v1);
        if (auto ok = reader.checkAvailable(3); !ok) return std::unexpected(ok.error());
        auto tag = reader.readBytes(3);
        if (!tag) return std::unexpected(tag.error());
        if ((*tag)[0] == 'T' && (*tag)[1] == 'A' && (*tag)[2] == 'G') {
            configs.push_back({Parser::id3v1, v1});
            return configs;
        }
    }
    if (configs.empty() && (*header)[0] == 0xFF && (*header)[1] == 0xFB)
        return std::unexpected(TagReaderError::noTags());
    return configs;
}

ReadResult TagReader::readTags(FileReader& reader, TagMap initialTags, const std::string& pathExtension) {
    auto configs = detectReaders(reader);
    if (!configs || configs->empty()) {
        reader.close();
        auto error = configs ? TagReaderError::unhandledFileType(pathExtension) : configs.error();
        return {MetadataTags(std::move(initialTags)), std::move(error)};
    }
    TagMap tags = std::move(initialTags);
    std::optional<TagReaderError> firstError;
    for (const auto& config : *configs) {
        // Past the deadline every reader would stop at its first turn; none starts.
        if (auto inTime = reader.timeLimit().check(); !inTime) {
            if (!firstError) firstError = std::move(inTime.error());
            continue;
        }
        reader.seek(config.startOffset);
        auto result = runParser(config.parser, reader, tags);
        if (!result) {
            if (!firstError) firstError = std::move(result.error());
            continue;
        }
        storeKeeping(tags, std::move(*result));
    }
    reader.close();
    return {MetadataTags(std::move(tags)), std::move(firstError)};
}

ReadResult TagReader::readTags(const Foundation::URL& url, TagMap initialTags) {
    auto reader = FileReader::make(url.path());
    if (!reader) return {MetadataTags(std::move(initialTags)), std::move(reader.error())};
    (*reader)->setDeadline(std::chrono::steady_clock::now() + defaultReadBudget);
    return readTags(**reader, std::move(initialTags), url.pathExtension());
}

ReadResult TagReader::readMetadata(const Foundation::URL& url) {
    return readMetadata(url, std::chrono::steady_clock::now() + defaultReadBudget);
}

ReadResult TagReader::readMetadata(const Foundation::URL& url, Deadline deadline) {
    // One open serves the media framework and the tag readers: both read the same file.
    auto file = OpenedFile::open(url.path());
    if (!file) return {MetadataTags(mediaFrameworkTagsOfNoFile()), std::move(file.error())};
    auto framework = MediaHelper::frameworkTags(*file, MediaHelper::frameworkDeadline(deadline), url.path());
    auto reader = FileReader::make(std::move(*file));
    reader->setDeadline(deadline);
    auto result =
        readTags(*reader, framework ? std::move(*framework) : mediaFrameworkTagsOfNoFile(), url.pathExtension());
    if (result.error && result.error->kind() == TagReaderError::Kind::unhandledVersion && !result.tags.isEmpty())
        result.error.reset();
    // A framework that could not read the file (its helper stopped, or took too long) fails the
    // read: that error came first. The file's own tags are still returned beside it.
    if (!framework) result.error = std::move(framework.error());
    return result;
}

CommentResult TagReader::readComment(const Foundation::URL& url) {
    const auto deadline = std::chrono::steady_clock::now() + defaultReadBudget;
    auto file = OpenedFile::open(url.path());
    if (!file) return {std::nullopt, std::move(file.error())};
    auto framework = MediaHelper::frameworkComment(*file, MediaHelper::frameworkDeadline(deadline), url.path());
    if (!framework) return {std::nullopt, std::move(framework.error())};
    if (*framework) return {std::move(*framework), std::nullopt};
    auto made = FileReader::make(std::move(*file));
    auto& reader = *made;
    reader.setDeadline(deadline);
    auto configs = detectReaders(reader);
    if (!configs || configs->empty()) {
        reader.close();
        return {std::nullopt, configs ? TagReaderError::unhandledFileType(url.pathExtension()) : configs.error()};
    }
    const auto& first = configs->front();
    reader.seek(first.startOffset);
    auto comment = runComment(first.parser, reader);
    reader.close();
    if (!comment) return {std::nullopt, std::move(comment.error())};
    return {std::move(*comment), std::nullopt};
}

} // namespace TagReader
