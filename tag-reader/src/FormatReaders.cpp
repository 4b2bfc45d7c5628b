#include "TagReader/FormatReaders.hpp"

#include "TagReader/FieldTable.hpp"

#include "ID3v2Frames.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_set>

namespace TagReader {

namespace {

TagReaderError decoding(std::string message) { return TagReaderError::decodingError(std::move(message)); }

template <class Pred>
std::string trimming(std::string_view text, Pred remove) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !remove(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(s, 0, prev, c);
        if (c < 0 || !remove(c)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool isControl(UChar32 c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    return c >= 0xA0 && u_charType(c) == U_FORMAT_CHAR;
}

bool isWhitespaceOrControl(UChar32 c) {
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || isControl(c)) return true;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string uppercased(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out = text;
        for (auto& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

template <class T>
Result<T> fail(TagReaderError e) {
    return std::unexpected(std::move(e));
}

#define TRY_ASSIGN(var, expr)                                                                                          \
    auto var##_result = (expr);                                                                                        \
    if (!var##_result) return std::unexpected(std::move(var##_result.error()));                                        \
    auto var = std::move(*var##_result)

#define TRY(expr)                                                                                                      \
    do {                                                                                                               \
        auto try_result_ = (expr);                                                                                     \
        if (!try_result_) return std::unexpected(std::move(try_result_.error()));                                      \
    } while (0)

// ---- ID3v2 --------------------------------------------------------------------------------

std::optional<TextEncoding> id3Encoding(std::uint8_t byte) {
    switch (byte) {
    case 0: return TextEncoding::latin1;
    case 1: return TextEncoding::utf16;
    case 2: return TextEncoding::utf16BigEndian;
    case 3: return TextEncoding::utf8;
    case 4: return TextEncoding::utf16LittleEndian;
    default: return std::nullopt;
    }
}

Result<std::string> readTextFrame(BinaryReader& r, std::int64_t size) {
    TRY_ASSIGN(encodingByte, r.readByte());
    const auto encoding = id3Encoding(encodingByte);
    if (!encoding) return fail<std::string>(decoding("Unsupported string encoding"));
    TRY_ASSIGN(text, r.readString(size - 1, *encoding));
    return trimmingControlCharacters(text);
}

Result<std::string> readCommentFrame(BinaryReader& r, std::int64_t size) {
    TRY_ASSIGN(encodingByte, r.readByte());
    const auto encoding = id3Encoding(encodingByte);
    if (!encoding) return fail<std::string>(decoding("Unsupported string encoding"));
    TRY(r.readString(3, TextEncoding::ascii));
    static constexpr std::uint8_t zeros[2] = {0, 0};
    const bool wide = *encoding != TextEncoding::latin1 && *encoding != TextEncoding::utf8;
    // A UTF-16 description ends at the first whole character of zero: two zero bytes an even
    // number of bytes from its start. Taken at any alignment, the terminator would
    // also be found across the zero high byte of a last character such as "M" (4D 00, then 00 00)
    // or the zero low byte of a big-endian U+0100 (01 00, then 00 00), and the text would start
    // one byte off and fail to decode, failing the whole file.
    TRY_ASSIGN(description, r.readBytesUntil(std::span(zeros, wide ? 2 : 1), size - 4, wide ? 2 : 1));
    TRY_ASSIGN(text, r.readString(size - 4 - static_cast<std::int64_t>(description.size()), *encoding));
    return trimmingControlCharacters(text);
}

template <class Tag>
struct ID3Version;
template <>
struct ID3Version<ID3v2_0Tag> {
    static TagId key(ID3v2_0Tag t) { return TagId::id3v2_0(t); }
};
template <>
struct ID3Version<ID3v2_3Tag> {
    static TagId key(ID3v2_3Tag t) { return TagId::id3v2_3(t); }
};
template <>
struct ID3Version<ID3v2_4Tag> {
    static TagId key(ID3v2_4Tag t) { return TagId::id3v2_4(t); }
};

// A wanted frame's value. A frame stored as its value stands is read in place; one whose flags
// change how it is stored (unsynchronised, with a data length, compressed) is made plain first.
// None for a frame that cannot be read (encrypted, or its compressed data do not inflate) or holds
// nothing once made plain: it is passed over.
Result<std::optional<std::string>> frameValue(ID3v2::FrameWalk& walk, const ID3v2::FrameHeader& frame, bool isText) {
    auto read = [isText](BinaryReader& r, std::int64_t size) -> Result<std::optional<std::string>> {
        auto value = isText ? readTextFrame(r, size) : readCommentFrame(r, size);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::optional(std::move(*value));
    };
    if (frame.isPlain()) return read(walk.reader(), frame.size);
    TRY_ASSIGN(data, walk.data(frame));
    if (!data || data->empty()) return std::optional<std::string>();
    return read(*FileReader::overMemory(*data), static_cast<std::int64_t>(data->size()));
}

template <class Tag>
Result<TagMap> frameLoop(ID3v2::FrameWalk& walk, bool (*wanted)(Tag)) {
    using V = ID3Version<Tag>;
    TagMap result;
    TRY_ASSIGN(hasFrames, walk.skipExtendedHeader());
    if (!hasFrames) return result;
    BinaryReader& r = walk.reader();
    while (r.offset() < walk.end()) {
        TRY(r.timeLimit().check());
        const std::int64_t left = walk.end() - r.offset();
        if (left < walk.fewestBytesForAFrame()) {
            TRY(r.skip(left));
            break;
        }
        TRY_ASSIGN(frame, walk.readFrameHeader());
        if (frame.size <= 0) break;
        const auto tag = fromRawValue<Tag>(frame.id);
        if (!tag || !wanted(*tag)) {
            TRY(walk.skip(frame));
            continue;
        }
        TRY_ASSIGN(value, frameValue(walk, frame, tagType(*tag) == ID3v2_TagType::text));
        if (value) result.insert_or_assign(V::key(*tag), TagValue(std::move(*value)));
    }
    return result;
}

template <class Tag>
bool wantAll(Tag) {
    return true;
}
template <class Tag>
bool wantComment(Tag t) {
    return tagType(t) == ID3v2_TagType::comment;
}

TagReaderError unhandledVersion(const ID3Header& h) {
    char version[3], revision[3];
    std::snprintf(version, sizeof version, "%02X", h.version);
    std::snprintf(revision, sizeof revision, "%02X", h.revision);
    return TagReaderError::unhandledVersion({{"version", version}, {"revision", revision}});
}

template <bool comments>
Result<TagMap> readID3(FileReader& reader, ID3Header& header) {
    TRY_ASSIGN(h, ID3Reader::readHeader(reader));
    header = h;
    if (h.version < 2 || h.version > 4) return fail<TagMap>(unhandledVersion(h));
    ID3v2::FrameWalk walk(reader, h);
    switch (h.version) {
    case 4: return frameLoop<ID3v2_4Tag>(walk, comments ? &wantComment<ID3v2_4Tag> : &wantAll<ID3v2_4Tag>);
    case 3: return frameLoop<ID3v2_3Tag>(walk, comments ? &wantComment<ID3v2_3Tag> : &wantAll<ID3v2_3Tag>);
    default: return frameLoop<ID3v2_0Tag>(walk, comments ? &wantComment<ID3v2_0Tag> : &wantAll<ID3v2_0Tag>);
    }
}

// Every entry of `from` stored in `into`, replacing what `into` holds under the same key. The
// entries of the smaller map move into the larger as they are (a comment block may hold a great
// many), so the work follows the smaller one and nothing is copied.
void storeReplacing(TagMap& into, TagMap from) {
    if (into.size() < from.size()) {
        from.merge(into); // what `into` holds alone; its entries under keys of `from` are replaced
        into = std::move(from);
        return;
    }
    into.merge(from);
    for (auto& [key, value] : from) into.insert_or_assign(key, std::move(value));
}

std::optional<std::string> textEntry(const TagMap& map, const TagId& key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

} // namespace

std::string trimmingControlCharacters(std::string_view text) { return trimming(text, isControl); }
std::string trimmingWhitespaceAndControlCharacters(std::string_view text) {
    return trimming(text, isWhitespaceOrControl);
}

Result<ID3Header> ID3Reader::readHeader(FileReader& reader) {
    TRY_ASSIGN(identifier, expect("`ID3` bytes", reader.readString(3, TextEncoding::utf8)));
    if (identifier != "ID3") return fail<ID3Header>(decoding("Expected `ID3` bytes"));
    ID3Header h;
    TRY_ASSIGN(version, expect("version", reader.readByte()));
    TRY_ASSIGN(revision, expect("revision", reader.readByte()));
    TRY_ASSIGN(flags, expect("flags", reader.readByte()));
    TRY_ASSIGN(size, expect("frame size", reader.readSyncsafeInt(4)));
    h.version = version;
    h.revision = revision;
    h.flags = flags;
    h.tagSize = size;
    h.isUnsynchronised = (flags & 0x80) != 0;
    return h;
}

Result<TagMap> ID3Reader::readTags(FileReader& reader) {
    ID3Header header;
    return readID3<false>(reader, header);
}

Result<std::optional<std::string>> ID3Reader::readComment(FileReader& reader) {
    ID3Header header;
    TRY_ASSIGN(map, readID3<true>(reader, header));
    std::optional<std::string> text;
    switch (header.version) {
    case 4: text = textEntry(map, TagId::id3v2_4(ID3v2_4Tag::COMM)); break;
    case 3: text = textEntry(map, TagId::id3v2_3(ID3v2_3Tag::COMM)); break;
    default: text = textEntry(map, TagId::id3v2_0(ID3v2_0Tag::COM)); break;
    }
    return text.value_or(std::string());
}

// ---- ID3v1 --------------------------------------------------------------------------------

namespace {

Result<std::string> id3v1TextField(FileReader& reader, std::int64_t length) {
    TRY_ASSIGN(bytes, reader.readData(length));
    std::size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0) ++n;
    // The standard's text is Latin-1; many taggers wrote UTF-8, which stays as it is.
    return decodeUTF8OrLatin1(std::span(bytes.data(), n));
}

} // namespace

Result<TagMap> ID3v1Reader::readTags(FileReader& reader) {
    TRY_ASSIGN(identifier, expect("`TAG` bytes", reader.readString(3, TextEncoding::ascii)));
    if (identifier != "TAG") return fail<TagMap>(decoding("Expected `TAG` bytes"));
    TRY(reader.checkAvailable(125));
    TagMap result;
    for (auto field : {ID3v1Tag::title, ID3v1Tag::artist, ID3v1Tag::albumName}) {
        TRY_ASSIGN(text, id3v1TextField(reader, 30));
        if (!text.empty()) result.insert_or_assign(TagId::id3v1(field), std::move(text));
    }
    TRY_ASSIGN(year, id3v1TextField(reader, 4));
    if (!year.empty()) result.insert_or_assign(TagId::id3v1(ID3v1Tag::year), std::move(year));
    TRY_ASSIGN(comment, reader.readBytes(30));
    if (comment[28] == 0 && comment[29] != 0)
        result.insert_or_assign(TagId::id3v1(ID3v1Tag::trackNumber), static_cast<std::int64_t>(comment[29]));
    TRY(reader.readByte());
    return result;
}

Result<std::optional<std::string>> ID3v1Reader::readComment(FileReader&) { return std::string(); }

// ---- FLAC ---------------------------------------------------------------------------------

namespace {

// The Vorbis names some lookup reads: these are kept however many other names a block holds.
bool isLookedUpVorbisName(std::string_view name) {
    static const auto& names = *new auto([] {
        std::set<std::string_view, std::less<>> found{"COMMENT"};
        for (const auto& row : fieldTable()) {
            if (row.format != TagType::vorbis) continue;
            for (const auto n : row.names) {
                if (!n.empty()) found.insert(n);
            }
        }
        return found;
    }());
    return names.contains(name);
}

// Names no lookup reads are kept up to this many in a file, across all its comment blocks: a real
// file carries a few dozen, while a crafted file of a million distinct names (in one block or in
// many) would otherwise hold memory growing with their count.
constexpr std::size_t maxUnreadVorbisNames = 4096;

// What a file may still keep of names no lookup reads.
struct UnreadNameBudget {
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::size_t left = maxUnreadVorbisNames;
    // The names kept so far: one that a later block holds again costs nothing more, since its value
    // only replaces the earlier block's.
    std::unordered_set<std::string, NameHash, std::equal_to<>> kept;

    bool admits(std::string_view name) {
        if (kept.contains(name)) return true;
        if (left == 0) return false;
        --left;
        kept.emplace(name);
        return true;
    }
};

Result<TagMap> readVorbisCommentBlock(FileReader& reader, UnreadNameBudget& budget) {
    TRY_ASSIGN(vendorLength, expect("vendor length", reader.readUInt32LE()));
    TRY_ASSIGN(vendor, expect("vendor string", reader.readString(vendorLength, TextEncoding::utf8)));
    TRY_ASSIGN(count, expect("comment count", reader.readUInt32LE()));
    TagMap result;
    result.insert_or_assign(TagId::vorbis("_vendor"), std::move(vendor));
    // Each comment takes at least five bytes or fails, so a huge count ends at the end of file.
    for (std::uint32_t i = 0; i < count; ++i) {
        TRY(reader.timeLimit().check());
        TRY_ASSIGN(size, expect("comment size", reader.readUInt32LE()));
        TRY_ASSIGN(text, expect("comment content", reader.readString(size, TextEncoding::utf8)));
        const auto eq = text.find('=');
        if (eq == std::string::npos) return fail<TagMap>(decoding("Invalid comment content"));
        auto key = TagId::vorbis(uppercased(text.substr(0, eq)));
        auto value = text.substr(eq + 1);
        auto it = result.find(key);
        if (it != result.end()) {
            auto& old = std::get<std::string>(it->second);
            old += ", ";
            old += value;
        } else if (isLookedUpVorbisName(key.vorbisName())) {
            result.emplace(std::move(key), std::move(value));
        } else if (budget.admits(key.vorbisName())) {
            result.emplace(std::move(key), std::move(value));
        }
    }
    return result;
}

} // namespace

Result<TagMap> readVorbisComments(FileReader& reader) {
    UnreadNameBudget budget;
    return readVorbisCommentBlock(reader, budget);
}

namespace {

// A picture block up to its image bytes: their length.
Result<std::int64_t> readPictureHeader(FileReader& reader) {
    TRY(expect("image type", reader.readUInt32LE()));
    TRY_ASSIGN(mimeLength, expect("mime type length", reader.readInt(4)));
    TRY(expect("mime type", reader.readString(mimeLength, TextEncoding::utf8)));
    TRY_ASSIGN(descriptionLength, expect("description length", reader.readInt(4)));
    TRY(expect("description type", reader.readString(descriptionLength, TextEncoding::utf8)));
    auto dimensions = reader.checkAvailable(16);
    if (dimensions) dimensions = reader.skip(16);
    TRY(expect("skip width, height, colorDepth, colorsUsed", std::move(dimensions)));
    return expect("image length", reader.readInt(4));
}

} // namespace

Result<Foundation::Data> FLACReader::readPicture(FileReader& reader) {
    TRY_ASSIGN(imageLength, readPictureHeader(reader));
    return expect("image data", reader.readData(imageLength));
}

Result<void> FLACReader::skipPicture(FileReader& reader) {
    TRY_ASSIGN(imageLength, readPictureHeader(reader));
    // skip checks exactly what readData checks before it reads.
    return expect("image data", reader.skip(imageLength));
}

namespace {

Result<void> expectFLAC(FileReader& reader) {
    TRY_ASSIGN(magic, expect("`fLaC` bytes", reader.readString(4, TextEncoding::utf8)));
    if (magic != "fLaC") return std::unexpected(decoding("Expected `fLaC` bytes"));
    return {};
}

struct BlockHeader {
    bool isLast;
    std::uint8_t type;
    std::int64_t length;
};

Result<BlockHeader> readBlockHeader(FileReader& reader) {
    TRY_ASSIGN(header, expect("block type", reader.readByte()));
    TRY_ASSIGN(length, expect("block size", reader.readInt(3)));
    return BlockHeader{(header & 0x80) != 0, static_cast<std::uint8_t>(header & 0x7F), length};
}

} // namespace

Result<TagMap> FLACReader::readTags(FileReader& reader, bool artworkKnown) {
    TRY(expectFLAC(reader));
    TagMap result;
    if (!reader.hasBytesAvailable()) return result;
    UnreadNameBudget budget;
    for (;;) {
        TRY(reader.timeLimit().check());
        TRY_ASSIGN(block, readBlockHeader(reader));
        if (block.type == 4) {
            TRY_ASSIGN(comments, readVorbisCommentBlock(reader, budget));
            storeReplacing(result, std::move(comments));
        } else if (block.type == 6 && artworkKnown) {
            TRY(skipPicture(reader));
        } else if (block.type == 6) {
            TRY_ASSIGN(picture, readPicture(reader));
            result.insert_or_assign(TagId::common(CommonTag::artwork), std::move(picture));
        } else {
            TRY(reader.skip(block.length));
        }
        if (block.isLast || !reader.hasBytesAvailable()) return result;
    }
}

Result<std::optional<std::string>> FLACReader::readComment(FileReader& reader) {
    TRY(expectFLAC(reader));
    std::string text;
    bool last = false;
    // Each block's entries are dropped once its comment is looked at, so nothing builds up.
    while (reader.hasBytesAvailable() && !last && text.empty()) {
        TRY(reader.timeLimit().check());
        TRY_ASSIGN(block, readBlockHeader(reader));
        last = block.isLast;
        if (block.type == 4) {
            TRY_ASSIGN(comments, readVorbisComments(reader));
            text = textEntry(comments, TagId::vorbis("COMMENT")).value_or(std::string());
        } else {
            TRY(reader.skip(block.length));
        }
    }
    return text;
}

// ---- RIFF/WAVE ----------------------------------------------------------------------------

namespace {

Result<void> expectRIFF(FileReader& reader) {
    TRY_ASSIGN(magic, expect("`RIFF` bytes", reader.readString(4, TextEncoding::utf8)));
    if (magic != "RIFF") return std::unexpected(decoding("Expected `RIFF` bytes"));
    TRY(expect("file size", reader.readUInt32LE()));
    TRY_ASSIGN(form, expect("form type", reader.readString(4, TextEncoding::utf8)));
    if (form != "WAVE") return std::unexpected(decoding("Expected `WAVE` form type"));
    return {};
}

// The four-character id is kept by value: a header is a plain record that is cheap to copy
// out of a Result and carries no heap state.
struct ChunkHeader {
    std::array<char, 4> id{};
    std::int64_t size = 0;
    std::int64_t dataStart = 0;

    bool is(std::string_view fourcc) const { return std::string_view(id.data(), id.size()) == fourcc; }
    bool isID3() const { return is("id3 ") || is("ID3 "); }
};

Result<ChunkHeader> readChunkHeader(FileReader& reader) {
    auto available = reader.checkAvailable(4);
    auto idRead =
        available ? reader.readString(4, TextEncoding::utf8) : Result<std::string>(std::unexpected(available.error()));
    TRY_ASSIGN(id, expect("chunk id", std::move(idRead)));
    TRY_ASSIGN(size, expect("chunk size", reader.readUInt32LE()));
    ChunkHeader header;
    // The id is four bytes of valid UTF-8, kept as they are.
    std::copy_n(id.begin(), std::min<std::size_t>(id.size(), header.id.size()), header.id.begin());
    header.size = size;
    header.dataStart = reader.offset();
    return header;
}

// The sub-chunks of a LIST/INFO chunk: never more than the file still holds, and nothing for a
// chunk too small to hold its own list type.
std::int64_t infoLength(FileReader& reader, std::int64_t chunkSize) {
    if (chunkSize < 4) return 0;
    return std::min(chunkSize - 4, reader.fileSize() - reader.offset());
}

// Steps to the next chunk. False when the chunk runs past the end of the file (a truncated
// recording, or a streamed data chunk whose size was never filled in): the walk ends there and
// keeps the tags found so far.
bool stepOver(FileReader& reader, const ChunkHeader& chunk) {
    reader.seek(chunk.dataStart);
    return reader.skip(chunk.size + (chunk.size & 1)).has_value();
}

} // namespace

Result<TagMap> WAVReader::readListInfo(FileReader& reader, std::int64_t length, const std::set<ListInfoTag>& wanted) {
    TagMap result;
    const std::int64_t end = reader.offset() + length;
    while (reader.offset() < end) {
        TRY(reader.timeLimit().check());
        TRY_ASSIGN(id, expect("INFO id", reader.readString(4, TextEncoding::utf8)));
        TRY_ASSIGN(size, expect("INFO size", reader.readUInt32LE()));
        const auto tag = fromRawValue<ListInfoTag>(id);
        const std::int64_t padded = static_cast<std::int64_t>(size) + (size & 1);
        if (tag && wanted.contains(*tag)) {
            TRY(expect("INFO value", reader.checkAvailable(size)));
            TRY_ASSIGN(bytes, expect("INFO value", reader.readData(size)));
            std::size_t n = 0;
            while (n < bytes.size() && bytes[n] != 0) ++n;
            // Windows tools wrote INFO values in their 8-bit code page: what is not UTF-8 is
            // read as Latin-1.
            result.insert_or_assign(TagId::riffListInfo(*tag), decodeUTF8OrLatin1(std::span(bytes.data(), n)));
            if (size & 1) {
                TRY(reader.checkAvailable(1));
                TRY(reader.skip(1));
            }
        } else {
            TRY(reader.skip(padded));
        }
    }
    return result;
}

Result<TagMap> WAVReader::readTags(FileReader& reader) {
    TRY(expectRIFF(reader));
    TagMap result;
    if (!reader.hasBytesAvailable()) return result;
    static constexpr auto cases = allCases<ListInfoTag>();
    static const auto& all = *new std::set<ListInfoTag>(cases.begin(), cases.end());
    for (;;) {
        TRY(reader.timeLimit().check());
        if (reader.fileSize() - reader.offset() < 9) return result;
        TRY_ASSIGN(chunk, readChunkHeader(reader));
        if (chunk.isID3()) {
            TRY_ASSIGN(tags, ID3Reader::readTags(reader));
            storeReplacing(result, std::move(tags));
        } else if (chunk.is("LIST")) {
            TRY_ASSIGN(listType, expect("list type id", reader.readString(4, TextEncoding::utf8)));
            if (listType == "INFO") {
                TRY_ASSIGN(tags, readListInfo(reader, infoLength(reader, chunk.size), all));
                storeReplacing(result, std::move(tags));
            }
        }
        if (!stepOver(reader, chunk) || !reader.hasBytesAvailable()) return result;
    }
}

Result<std::optional<std::string>> WAVReader::readComment(FileReader& reader) {
    TRY(expectRIFF(reader));
    std::string text;
    while (reader.hasBytesAvailable() && reader.fileSize() - reader.offset() >= 9 && text.empty()) {
        TRY(reader.timeLimit().check());
        TRY_ASSIGN(chunk, readChunkHeader(reader));
        if (chunk.isID3()) {
            TRY_ASSIGN(comment, ID3Reader::readComment(reader));
            text = comment.value_or(std::string());
        } else if (chunk.is("LIST")) {
            TRY_ASSIGN(listType, expect("list type id", reader.readString(4, TextEncoding::utf8)));
            if (listType == "INFO") {
                TRY_ASSIGN(tags, readListInfo(reader, infoLength(reader, chunk.size), {ListInfoTag::ICMT}));
                text = textEntry(tags, TagId::riffListInfo(ListInfoTag::ICMT)).value_or(std::string());
            }
        }
        if (!stepOver(reader, chunk)) break;
    }
    return text;
}

} // namespace TagReader
