#include <gtest/gtest.h>

#include "Bytes.hpp"
#include "TagReader/BinaryReader.hpp"

using namespace TagReader;
using TagReaderTests::Bytes;

namespace {

std::string err(const TagReaderError& e) { return e.errorDescription(); }

struct Unsync {
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<FileReader> file;
    std::unique_ptr<UnsyncBinaryReader> reader;
    explicit Unsync(std::vector<std::uint8_t> b) : bytes(std::move(b)) {
        file = FileReader::overMemory(bytes);
        file->ensureOpen();
        reader = std::make_unique<UnsyncBinaryReader>(*file);
    }
};

// A stream that claims more bytes than it delivers (a file that shrank after its size was taken).
class ShortStream final : public InputStream {
public:
    bool open() override { return true; }
    void close() override {}
    bool hasBytesAvailable() const override { return pos_ < 4; }
    std::int64_t read(std::span<std::uint8_t> out) override {
        const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), 4 - pos_);
        for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = 'x';
        pos_ += n;
        return n;
    }
    std::int64_t offset() const override { return pos_; }
    void setOffset(std::int64_t o) override { pos_ = o; }

private:
    std::int64_t pos_ = 0;
};

} // namespace

TEST(UnsyncBinaryReader, DropsZeroAfter0xFF) {
    struct Case {
        std::vector<std::uint8_t> raw;
        std::vector<std::uint8_t> delivered;
    };
    for (const auto& c : std::vector<Case>{{{0xFF, 0x00, 0x41}, {0xFF, 0x41}},
                                           {{0xFF, 0x00, 0x00}, {0xFF, 0x00}},
                                           {{0xFF, 0x41, 0x00}, {0xFF, 0x41, 0x00}}}) {
        Unsync u(c.raw);
        auto got = u.reader->readBytes(static_cast<std::int64_t>(c.delivered.size()));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.delivered);
        EXPECT_EQ(u.reader->offset(), 3);
    }
}

TEST(UnsyncBinaryReader, FlagCarriesAcrossBufferRefills) {
    std::vector<std::uint8_t> raw(8192, 0x41);
    raw[8191] = 0xFF;
    raw.push_back(0x00);
    raw.push_back(0x42);
    Unsync u(raw);
    ASSERT_TRUE(u.reader->skip(8191));
    auto got = u.reader->readBytes(2);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<std::uint8_t>{0xFF, 0x42}));
}

// An unsynchronised tag counts its sizes in delivered bytes, so passing over a frame does too:
// every dropped 0x00 moves the raw position one further, also across a buffer refill.
TEST(UnsyncBinaryReader, SkipPassesOverDeliveredBytes) {
    Unsync u({0xFF, 0x00, 0xFF, 0x00, 0x00, 0x41, 0xFF, 0xFF, 0x00, 0x42});
    ASSERT_TRUE(u.reader->skip(3)); // FF, FF, 00 (the second 00 of the run is delivered)
    EXPECT_EQ(u.reader->offset(), 5);
    ASSERT_TRUE(u.reader->skip(3)); // 41, FF, FF; the 00 after them is dropped
    EXPECT_EQ(u.reader->readByte().value(), 0x42);

    std::vector<std::uint8_t> raw;
    for (int i = 0; i < 5000; ++i) raw.insert(raw.end(), {0xFF, 0x00}); // 5000 delivered in 10000 raw
    raw.push_back(0x43);
    Unsync v(raw);
    ASSERT_TRUE(v.reader->skip(5000));
    EXPECT_EQ(v.reader->offset(), 9999); // the last 0x00 is dropped by the next read
    EXPECT_EQ(v.reader->readByte().value(), 0x43);
}

TEST(UnsyncBinaryReader, ShortReadsAndHugeCounts) {
    Unsync u({0x41, 0x42});
    // A count from the file far beyond what it holds fails before anything is allocated.
    auto huge = u.reader->readBytes(std::int64_t{1} << 40);
    ASSERT_FALSE(huge);
    EXPECT_EQ(err(huge.error()), "Decoding error: Missing expected data");
    auto s = u.reader->readString(std::int64_t{1} << 33, TextEncoding::utf8);
    ASSERT_FALSE(s);
    // Skipping past the end never fails; the next read does.
    EXPECT_TRUE(u.reader->skip(100));
    auto b = u.reader->readByte();
    ASSERT_FALSE(b);
    EXPECT_EQ(err(b.error()), "Decoding error: Missing expected data");
    // Length 0 reads nothing, undecodable text is empty.
    Unsync v({0xC3});
    EXPECT_EQ(v.reader->readString(0, TextEncoding::utf8).value(), "");
    EXPECT_EQ(v.reader->readString(1, TextEncoding::utf8).value(), "");
}

TEST(UnsyncBinaryReader, ReadUntil) {
    Unsync u({0x41, 0x42, 0x00, 0x43});
    const std::uint8_t zero[1] = {0};
    auto r = u.reader->readBytesUntil(zero, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 3u);
    Unsync v({0x41, 0x42, 0x00});
    auto f = v.reader->readBytesUntil(zero, 2);
    ASSERT_FALSE(f);
    EXPECT_EQ(err(f.error()), "Decoding error: Read until maxLength but bytes not found");
    Unsync w({0x41});
    EXPECT_EQ(err(w.reader->readBytesUntil(zero, 0).error()),
              "Decoding error: Read until maxLength but bytes not found");
    EXPECT_EQ(err(w.reader->readBytesUntil(zero, 5).error()), "Decoding error: Missing expected data");
}

// With a step, the terminator counts only a whole number of steps from where the read began: a
// UTF-16 description ends at its first whole character of zero. Step 1 is the search at any
// alignment.
TEST(UnsyncBinaryReader, ReadUntilInWholeSteps) {
    const std::uint8_t two[2] = {0, 0};
    // Raw FF 00 FE ... delivers the mark FF FE, then "M" (4D 00), the terminator and "A".
    const std::vector<std::uint8_t> raw{0xFF, 0x00, 0xFE, 0x4D, 0x00, 0x00, 0x00, 0x41, 0x00};
    Unsync whole(raw);
    auto w = whole.reader->readBytesUntil(two, 10, 2);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, (std::vector<std::uint8_t>{0xFF, 0xFE, 0x4D, 0x00, 0x00, 0x00}));
    EXPECT_EQ(whole.reader->readBytes(2).value(), (std::vector<std::uint8_t>{0x41, 0x00}));
    Unsync any(raw);
    EXPECT_EQ(any.reader->readBytesUntil(two, 10, 1).value(),
              (std::vector<std::uint8_t>{0xFF, 0xFE, 0x4D, 0x00, 0x00}));
    Unsync byDefault(raw);
    EXPECT_EQ(byDefault.reader->readBytesUntil(two, 10).value().size(), 5u);
    // The maximum counts delivered bytes whatever the step; a step below 1 is a step of 1.
    Unsync shortMax(raw);
    EXPECT_EQ(err(shortMax.reader->readBytesUntil(two, 5, 2).error()),
              "Decoding error: Read until maxLength but bytes not found");
    Unsync zeroStep(raw);
    EXPECT_EQ(zeroStep.reader->readBytesUntil(two, 10, 0).value().size(), 5u);
    // Running dry, maxLength 0 and the empty terminator behave as with step 1.
    Unsync odd({0x41, 0x00, 0x00});
    EXPECT_EQ(err(odd.reader->readBytesUntil(two, 10, 2).error()), "Decoding error: Missing expected data");
    Unsync none({0x41});
    EXPECT_EQ(err(none.reader->readBytesUntil(two, 0, 2).error()),
              "Decoding error: Read until maxLength but bytes not found");
    EXPECT_TRUE(none.reader->readBytesUntil({}, 5, 2).value().empty());
}

TEST(FileReader, Integers) {
    auto bytes =
        Bytes()
            .raw({0x00, 0x00, 0x02, 0x01, 0x7F, 0x7F, 0x7F, 0x7F, 0x00, 0x01, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x00, 0xFF})
            .b;
    auto r = FileReader::overMemory(bytes);
    EXPECT_EQ(r->readSyncsafeInt(4).value(), 257);
    EXPECT_EQ(r->readSyncsafeInt(4).value(), 268435455);
    EXPECT_EQ(r->readInt(3).value(), 258);
    EXPECT_EQ(r->readUInt32LE().value(), 1u);
    EXPECT_EQ(r->readInt(0).value(), 0);
    r->seek(16);
    // The syncsafe bytes are not masked.
    EXPECT_EQ(r->readSyncsafeInt(4).value(), 255);
}

TEST(FileReader, ReadUntil) {
    auto bytes = Bytes().raw({0x41, 0x42, 0x00, 0x43, 0x44}).b;
    const std::uint8_t zero[1] = {0};
    for (std::int64_t max : {5, 3}) {
        auto r = FileReader::overMemory(bytes);
        auto got = r->readBytesUntil(zero, max);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (std::vector<std::uint8_t>{0x41, 0x42, 0x00}));
        EXPECT_EQ(r->offset(), 3);
    }
    auto r = FileReader::overMemory(bytes);
    EXPECT_EQ(err(r->readBytesUntil(zero, 2).error()), "Decoding error: Read until maxLength but bytes not found");
    // The terminator matches at any alignment.
    auto wide = Bytes().raw({0x41, 0x00, 0x00, 0x00}).b;
    const std::uint8_t two[2] = {0, 0};
    auto w = FileReader::overMemory(wide);
    EXPECT_EQ(w->readBytesUntil(two, 10).value().size(), 3u);
    // Step 1, given, is that search: the cases of the search at any alignment again.
    for (std::int64_t max : {5, 3}) {
        auto one = FileReader::overMemory(bytes);
        EXPECT_EQ(one->readBytesUntil(zero, max, 1).value(), (std::vector<std::uint8_t>{0x41, 0x42, 0x00}));
        EXPECT_EQ(one->offset(), 3);
    }
    EXPECT_EQ(err(FileReader::overMemory(bytes)->readBytesUntil(zero, 2, 1).error()),
              "Decoding error: Read until maxLength but bytes not found");
    EXPECT_EQ(FileReader::overMemory(wide)->readBytesUntil(two, 10, 1).value().size(), 3u);
}

TEST(FileReader, ReadUntilInWholeSteps) {
    const std::uint8_t two[2] = {0, 0};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t anyAlignment; // bytes returned with step 1
        std::size_t whole;        // with step 2
    };
    const std::vector<Case> cases{
        // "A" in UTF-16LE, then the terminator.
        {"LE last character", {0x41, 0x00, 0x00, 0x00}, 3, 4},
        // iTunes' "...M" with the mark FF FE, then the terminator, then the text "A".
        {"mark and LE", {0xFF, 0xFE, 0x4E, 0x00, 0x4D, 0x00, 0x00, 0x00, 0x41, 0x00}, 7, 8},
        // U+0100 in UTF-16BE ends 01 00, then the terminator.
        {"BE last character", {0x01, 0x00, 0x00, 0x00}, 3, 4},
        // U+0100 then "A" in UTF-16BE: 01 00 00 41 holds a zero pair inside the description.
        {"BE inside", {0x01, 0x00, 0x00, 0x41, 0x00, 0x00}, 3, 6},
        // Nothing at odd offsets: both find the same terminator.
        {"aligned", {0x00, 0x41, 0x00, 0x00, 0x42, 0x00}, 4, 4},
        {"empty description", {0x00, 0x00, 0x41, 0x00}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto any = FileReader::overMemory(c.bytes);
        auto a = any->readBytesUntil(two, 20, 1);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->size(), c.anyAlignment);
        EXPECT_EQ(any->offset(), static_cast<std::int64_t>(c.anyAlignment));
        auto whole = FileReader::overMemory(c.bytes);
        auto w = whole->readBytesUntil(two, 20, 2);
        ASSERT_TRUE(w);
        EXPECT_EQ(*w,
                  std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.whole)));
        EXPECT_EQ(whole->offset(), static_cast<std::int64_t>(c.whole));
    }
    const std::vector<std::uint8_t> le{0x41, 0x00, 0x00, 0x00};
    // The maximum still bounds the read: 3 bytes hold a terminator at any alignment, not a whole one.
    EXPECT_EQ(FileReader::overMemory(le)->readBytesUntil(two, 3, 1).value().size(), 3u);
    EXPECT_EQ(err(FileReader::overMemory(le)->readBytesUntil(two, 3, 2).error()),
              "Decoding error: Read until maxLength but bytes not found");
    // A step below 1 is a step of 1.
    EXPECT_EQ(FileReader::overMemory(le)->readBytesUntil(two, 10, 0).value().size(), 3u);
    EXPECT_EQ(FileReader::overMemory(le)->readBytesUntil(two, 10, -2).value().size(), 3u);
    // An odd count of bytes whose only zero pair is at an odd offset: the file ends first.
    const std::vector<std::uint8_t> odd{0x41, 0x00, 0x00};
    EXPECT_EQ(err(FileReader::overMemory(odd)->readBytesUntil(two, 10, 2).error()),
              "Decoding error: Unexpected end of file");
    // The empty terminator matches before anything is read.
    auto empty = FileReader::overMemory(le);
    EXPECT_TRUE(empty->readBytesUntil({}, 10, 2).value().empty());
    EXPECT_EQ(empty->offset(), 0);
}

TEST(FileReader, BoundsAndErrors) {
    std::vector<std::uint8_t> ten(10, 0x41);
    auto r = FileReader::overMemory(ten);
    auto past = r->readBytes(12);
    ASSERT_FALSE(past);
    EXPECT_EQ(err(past.error()), "Decoding error: Attempt to read past end of file");
    EXPECT_EQ(r->offset(), 0);
    // A length from the file is checked before anything is allocated.
    auto data = r->readData(0xFFFFFFFFll);
    ASSERT_FALSE(data);
    EXPECT_EQ(err(data.error()), "Decoding error: Attempt to read past end of file");
    ASSERT_TRUE(r->skip(10));
    EXPECT_EQ(err(r->readString(0, TextEncoding::utf8).error()), "Decoding error: Unexpected end of file");

    auto bad = Bytes().raw({0xC3, 0x28}).b;
    auto b = FileReader::overMemory(bad);
    EXPECT_EQ(err(b->readString(2, TextEncoding::utf8).error()), "Decoding error: Missing expected string");
    EXPECT_EQ(FileReader::overMemory(bad)->readString(2, TextEncoding::latin1).value(), "\xC3\x83(");
}

TEST(FileReader, ShortDeliveryIsAFailureNotTruncatedData) {
    FileReader r(std::make_unique<ShortStream>(), 100);
    auto data = r.readData(50);
    ASSERT_FALSE(data);
    EXPECT_EQ(err(data.error()), "Decoding error: Missing expected data");
}

TEST(TextDecoding, Encodings) {
    auto utf16 = [](std::initializer_list<int> b, TextEncoding e) { return decodeText(Bytes().raw(b).b, e); };
    EXPECT_EQ(utf16({0xFF, 0xFE, 'H', 0, 'i', 0}, TextEncoding::utf16), "Hi");
    EXPECT_EQ(utf16({0xFE, 0xFF, 0, 'H', 0, 'i'}, TextEncoding::utf16), "Hi");
    EXPECT_EQ(utf16({0, 'H'}, TextEncoding::utf16BigEndian), "H");
    EXPECT_EQ(utf16({'H', 0}, TextEncoding::utf16LittleEndian), "H");
    EXPECT_EQ(utf16({0x3D, 0xD8, 0x00, 0xDE}, TextEncoding::utf16LittleEndian), "\xF0\x9F\x98\x80");
    EXPECT_FALSE(utf16({0x00, 0xDC}, TextEncoding::utf16LittleEndian));
    EXPECT_FALSE(utf16({'H'}, TextEncoding::utf16LittleEndian));
    EXPECT_FALSE(decodeText(Bytes().raw({0xE9}).b, TextEncoding::ascii));
    EXPECT_EQ(decodeUTF8Lossy(Bytes().raw({'a', 0xE9, 'b', 0xF0, 0x9F, 'c'}).b), "a\xEF\xBF\xBD"
                                                                                 "b\xEF\xBF\xBD"
                                                                                 "c");
}
