// Property lists written by Python's plistlib (XML and binary) read through our layer.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Foundation/PropertyList.hpp"

using namespace Foundation;
using Dict = PropertyList::Dictionary;
using Arr = PropertyList::Array;

namespace {

// A private folder for the generator script, removed at the end of the test program.
class ScratchDir {
public:
    ScratchDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "plist-tests-XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside the string's own buffer, so the string becomes the
        // created path. Failure throws because no generator script can run without the folder.
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~ScratchDir() {
        // The error_code overload keeps the destructor from throwing at program exit.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

const ScratchDir& scratch() {
    // Function-local static: the folder is made on the first call and removed when the program
    // exits. Every generator call in every test shares it.
    static ScratchDir dir;
    return dir;
}

enum class Format { xml, binary };

// The bytes plistlib writes for the Python expression `value` (dictionary order kept).
Data plistlibBytes(const std::string& value, Format format) {
    // The script is rewritten on every call with the expression spliced in, so two calls must not
    // overlap.
    const auto script = scratch().path() / "make.py";
    {
        std::ofstream out(script);
        // sort_keys=False keeps the dictionary's insertion order in the output, as the nested case
        // expects.
        out << "import datetime, plistlib, sys\n"
               "from plistlib import UID\n"
               "value = "
            << value
            << "\n"
               "fmt = plistlib.FMT_XML if sys.argv[1] == 'xml' else plistlib.FMT_BINARY\n"
               "sys.stdout.buffer.write(plistlib.dumps(value, fmt=fmt, sort_keys=False))\n";
    }
    // The format travels as the script's first argument.
    const std::string command = "/usr/bin/python3 " + script.string() + (format == Format::xml ? " xml" : " binary");
    // pclose is the deleter, so the child process is waited for whenever the function returns or
    // throws.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("popen failed");
    Data out;
    std::array<std::uint8_t, 65536> buf{};
    // Reads the script's output in 64 KiB chunks until fread returns 0. A failing script yields no
    // bytes, which the callers assert against.
    while (auto n = std::fread(buf.data(), 1, buf.size(), pipe.get()))
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    return out;
}

std::string describe(const std::expected<PropertyList, PropertyListError>& r) {
    // Text for failure messages: the decoder's message when decoding failed.
    return r ? std::string("a property list") : "error: " + r.error().message;
}

// Dates in the cases are given as seconds since the Unix epoch.
Date utc(double secondsSince1970) { return Date::fromTimeIntervalSince1970(secondsSince1970); }

struct Case {
    const char* name;
    std::string python;
    PropertyList expected;
};

std::vector<Case> valueCases() {
    Data bigData(100000);
    // The uint8 cast keeps i * 7 modulo 256, matching the Python expression (i * 7) % 256. For
    // example, i = 40 gives 280, stored as 24.
    for (std::size_t i = 0; i < bigData.size(); ++i) bigData[i] = static_cast<std::uint8_t>(i * 7);
    Arr counting;
    // 300 elements plus the list itself make 301 objects, more than a one-byte object index can
    // address in binary form.
    for (int i = 0; i < 300; ++i) counting.emplace_back(i);
    // Each case pairs a Python expression for plistlib with the value the decoder must produce.
    // The cases cover both ends of int64, empty values, markup characters that XML must escape,
    // and dates on both sides of the reference date.
    return {
        {"string", R"("hello")", PropertyList("hello")},
        {"empty string", R"("")", PropertyList("")},
        {"unicode string", R"("Gr\u00fc\u00dfe \u2713 \U0001F3B5")", PropertyList("Gr\u00fc\u00dfe \u2713 \U0001F3B5")},
        {"markup characters", R"("a&b<c>\"d\"")", PropertyList("a&b<c>\"d\"")},
        {"zero", "0", PropertyList(0)},
        {"minus one", "-1", PropertyList(-1)},
        {"largest int64", "2**63 - 1", PropertyList(std::int64_t{9223372036854775807})},
        {"smallest int64", "-2**63", PropertyList(std::numeric_limits<std::int64_t>::min())},
        {"real", "1.5", PropertyList(1.5)},
        {"negative real", "-2.25", PropertyList(-2.25)},
        {"tiny real", "0.1", PropertyList(0.1)},
        {"huge real", "1e300", PropertyList(1e300)},
        {"true", "True", PropertyList(true)},
        {"false", "False", PropertyList(false)},
        {"empty data", "b''", PropertyList(Data{})},
        {"binary data", R"(b'\x00\x01\xff')", PropertyList(Data{0x00, 0x01, 0xff})},
        {"large data", "bytes((i * 7) % 256 for i in range(100000))", PropertyList(bigData)},
        {"reference date", "datetime.datetime(2001, 1, 1)", PropertyList(Date::fromTimeIntervalSinceReferenceDate(0))},
        {"date before 2001", "datetime.datetime(1970, 1, 1)", PropertyList(utc(0))},
        {"date in 2020", "datetime.datetime(2020, 5, 17, 10, 30, 15)", PropertyList(utc(1589711415))},
        {"date after 2069", "datetime.datetime(2100, 1, 1, 12, 0, 0)", PropertyList(utc(4102488000))},
        {"many objects", "list(range(300))", PropertyList(counting)},
        {"bridge description", R"({"socketPath": "/run/user/1000/Sonavel/connect"})",
         PropertyList(Dict{{"socketPath", PropertyList("/run/user/1000/Sonavel/connect")}})},
        {"nested, in document order",
         R"({"z": 1, "a": [1, "two", [3.5, {"k": True}]], "empty": {}, "emptyList": [], "m": {"y": b"x", "b": False}})",
         PropertyList(Dict{
             {"z", PropertyList(1)},
             {"a",
              PropertyList(Arr{PropertyList(1), PropertyList("two"),
                               PropertyList(Arr{PropertyList(3.5), PropertyList(Dict{{"k", PropertyList(true)}})})})},
             {"empty", PropertyList(Dict{})},
             {"emptyList", PropertyList(Arr{})},
             {"m", PropertyList(Dict{{"y", PropertyList(Data::fromString("x"))}, {"b", PropertyList(false)}})},
         })},
    };
}

} // namespace

TEST(PropertyList, ReadsWhatPlistlibWrites) {
    for (auto format : {Format::xml, Format::binary}) {
        const char* formatName = format == Format::xml ? "xml" : "binary";
        for (const auto& c : valueCases()) {
            // Each case is generated afresh in each format, so a failure names both the case and
            // the format.
            const auto bytes = plistlibBytes(c.python, format);
            ASSERT_FALSE(bytes.empty()) << c.name << " (" << formatName << "): plistlib wrote nothing";
            const auto r = decodePropertyList(bytes.span());
            ASSERT_TRUE(r.has_value()) << c.name << " (" << formatName << "): " << describe(r);
            EXPECT_TRUE(*r == c.expected) << c.name << " (" << formatName << ")";
        }
    }
}

TEST(PropertyList, ReadsFractionalDatesFromBinary) {
    // Binary dates are floating point seconds; XML dates have whole seconds only.
    const auto bytes = plistlibBytes("datetime.datetime(2020, 5, 17, 10, 30, 15, 250000)", Format::binary);
    const auto r = decodePropertyList(bytes.span());
    ASSERT_TRUE(r.has_value()) << describe(r);
    // date() gives a pointer, so it is checked against null before use.
    ASSERT_NE(r->date(), nullptr);
    EXPECT_DOUBLE_EQ(r->date()->timeIntervalSince1970(), 1589711415.25);

    // Half a second before the reference date keeps its sign.
    const auto before =
        decodePropertyList(plistlibBytes("datetime.datetime(2000, 12, 31, 23, 59, 59, 500000)", Format::binary).span());
    ASSERT_TRUE(before.has_value()) << describe(before);
    ASSERT_NE(before->date(), nullptr);
    // The value is held relative to the reference date, here -0.5 seconds. It must keep its sign
    // through a round trip in our own binary encoder.
    EXPECT_DOUBLE_EQ(before->date()->timeIntervalSinceReferenceDate(), -0.5);
    const auto bin = encodeBinaryPropertyList(*before);
    ASSERT_TRUE(bin.has_value());
    EXPECT_DOUBLE_EQ(decodePropertyList(bin->span())->date()->timeIntervalSinceReferenceDate(), -0.5);
}

TEST(PropertyList, ReadsUIDsAsIntegers) {
    const auto r = decodePropertyList(plistlibBytes("[UID(7)]", Format::binary).span());
    ASSERT_TRUE(r.has_value()) << describe(r);
    // A UID comes back as a plain integer with the same value.
    EXPECT_TRUE(*r == PropertyList(Arr{PropertyList(7)}));
}

TEST(PropertyList, WhatWeWriteReadsBack) {
    for (const auto& c : valueCases()) {
        // The XML encoder yields text, which is turned into Data before decoding; the binary
        // encoder yields Data directly. Both must decode to the original value.
        const auto xml = encodeXMLPropertyList(c.expected);
        ASSERT_TRUE(xml.has_value()) << c.name;
        const auto fromXML = decodePropertyList(Data::fromString(*xml).span());
        ASSERT_TRUE(fromXML.has_value()) << c.name << ": " << describe(fromXML);
        EXPECT_TRUE(*fromXML == c.expected) << c.name << " (xml)";
        const auto bin = encodeBinaryPropertyList(c.expected);
        ASSERT_TRUE(bin.has_value()) << c.name;
        const auto fromBin = decodePropertyList(bin->span());
        ASSERT_TRUE(fromBin.has_value()) << c.name << ": " << describe(fromBin);
        EXPECT_TRUE(*fromBin == c.expected) << c.name << " (binary)";
    }
}

TEST(PropertyList, RefusesBrokenInput) {
    // The same dictionary in both encodings is the source that the cases below cut up or alter.
    const auto xml = plistlibBytes(R"({"socketPath": "/run/x", "n": [1, 2, 3]})", Format::xml);
    const auto bin = plistlibBytes(R"({"socketPath": "/run/x", "n": [1, 2, 3]})", Format::binary);
    struct Case {
        const char* name;
        Data bytes;
    };
    // Halving cuts through objects or the XML structure. Dropping the last 32 bytes removes the
    // whole binary trailer, and the magic alone has neither objects nor trailer.
    std::vector<Case> cases = {
        {"empty", Data{}},
        {"xml cut in half", Data(xml.begin(), xml.begin() + static_cast<std::ptrdiff_t>(xml.size() / 2))},
        {"binary cut in half", Data(bin.begin(), bin.begin() + static_cast<std::ptrdiff_t>(bin.size() / 2))},
        {"binary without its trailer", Data(bin.begin(), bin.end() - 32)},
        {"binary magic only", Data::fromString("bplist00")},
        {"not a property list", Data::fromString("hello, world")},
        {"json", Data::fromString(R"({"socketPath":"/run/x"})")},
    };
    // Trailer: ... object count (8 bytes), top object (8), offset table position (8).
    Data badTop = bin;
    // size - 9 is the lowest byte of the top-object field, which spans bytes size - 16 to size -
    // 9. Setting it to 0xff makes the top index far larger than the few objects.
    badTop[badTop.size() - 9] = 0xff;
    cases.push_back({"binary top object out of range", badTop});
    Data badTable = bin;
    // The last byte is the lowest byte of the offset-table position.
    badTable[badTable.size() - 1] = 0xff;
    cases.push_back({"binary offset table out of range", badTable});
    for (const auto& c : cases) {
        const auto r = decodePropertyList(c.bytes.span());
        EXPECT_FALSE(r.has_value()) << c.name;
    }
}

namespace {

// A binary list of `objects` (already encoded), with 4-byte offsets and references.
Data binaryList(const std::vector<Data>& objects, std::uint64_t top = 0) {
    Data out = Data::fromString("bplist00");
    // Offsets count from the start of the file, so the first object sits at 8, right after the
    // magic.
    std::vector<std::uint32_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), o.begin(), o.end());
    }
    // The offset table follows the last object, and its position goes into the trailer.
    const auto table = out.size();
    // Writes v big-endian in n bytes, high byte first; for example, be(0x0102, 4) appends 00 00 01
    // 02.
    auto be = [&](std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (auto o : offsets) be(o, 4);
    // The trailer is 32 bytes: six zero bytes, offset size 4, reference size 4, then the object
    // count, the top object and the table position as 8-byte numbers.
    out.insert(out.end(), 6, 0);
    out.push_back(4);
    out.push_back(4);
    be(objects.size(), 8);
    be(top, 8);
    be(table, 8);
    return out;
}

// An array object holding references to `refs`.
Data arrayObject(std::initializer_list<std::uint32_t> refs) {
    // The count is ORed into the marker byte's low four bits, so at most 15 references fit. Each
    // reference follows as 4 big-endian bytes, matching the reference size that binaryList
    // declares.
    Data o{static_cast<std::uint8_t>(0xA0 | refs.size())};
    for (auto r : refs) {
        for (int i = 3; i >= 0; --i) o.push_back(static_cast<std::uint8_t>(r >> (8 * i)));
    }
    return o;
}

} // namespace

// Documents a stranger could send that would otherwise exhaust the stack or memory.
TEST(PropertyList, RefusesHostileStructures) {
    // 200000 nested arrays in XML; the decoder must refuse them instead of descending that deep.
    constexpr int deep = 200000;
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";
    for (int i = 0; i < deep; ++i) xml += "<array>";
    for (int i = 0; i < deep; ++i) xml += "</array>";
    xml += "</plist>";
    EXPECT_FALSE(decodePropertyList(Data::fromString(xml).span()).has_value()) << "deep xml";

    std::vector<Data> chain;
    // Object i refers to object i + 1, so the binary chain is 100000 arrays deep, ending in the
    // string.
    for (std::uint32_t i = 0; i < 100000; ++i) chain.push_back(arrayObject({i + 1}));
    chain.push_back(Data{0x50}); // the empty string
    EXPECT_FALSE(decodePropertyList(binaryList(chain).span()).has_value()) << "deep binary";

    // 60 levels, each referring twice to the next: 2^60 objects once expanded.
    std::vector<Data> doubling;
    // Each level refers twice to the next, so there are only 61 objects while the expanded tree
    // doubles at every level.
    for (std::uint32_t i = 0; i < 60; ++i) doubling.push_back(arrayObject({i + 1, i + 1}));
    doubling.push_back(Data{0x50});
    const auto expanding = decodePropertyList(binaryList(doubling).span());
    ASSERT_FALSE(expanding.has_value()) << "exponential sharing";
    // The exact message shows the refusal comes from a bound on the expanded size.
    EXPECT_EQ(expanding.error().message, "property list too large");

    // Object 0 refers to object 1 and object 1 back to object 0, so expanding them would never
    // end.
    const auto cycle = decodePropertyList(binaryList({arrayObject({1}), arrayObject({0})}).span());
    ASSERT_FALSE(cycle.has_value()) << "cycle";

    // Shared objects within bounds are fine: a list referring to one string three times.
    const auto shared = decodePropertyList(binaryList({arrayObject({1, 1, 1}), Data{0x51, 'x'}}).span());
    ASSERT_TRUE(shared.has_value()) << describe(shared);
    // The shared string is expanded into three equal elements.
    EXPECT_TRUE(*shared == PropertyList(Arr{PropertyList("x"), PropertyList("x"), PropertyList("x")}));

    // Comments and CDATA do not hide nesting, nor do they count as nesting.
    const std::string commented =
        R"(<?xml version="1.0"?><plist version="1.0"><array><!-- </array> --><string><![CDATA[<array>]]></string></array></plist>)";
    // The closing tag inside the comment and the opening tag inside CDATA are text, not structure,
    // so the result is one array holding one string.
    const auto c = decodePropertyList(Data::fromString(commented).span());
    ASSERT_TRUE(c.has_value()) << describe(c);
    EXPECT_TRUE(*c == PropertyList(Arr{PropertyList("<array>")}));
}

// Strings are UTF-8 text: bytes that are not are refused when read, and never written.
TEST(PropertyList, StringsAreUTF8Text) {
    // One ASCII-typed string object (0x52: two bytes) holding 0xFF 0x41.
    const auto bad = decodePropertyList(binaryList({Data{0x52, 0xff, 0x41}}).span());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "string is not valid UTF-8 text");
    // The same UTF-8 check applies to dictionary keys: here the key object of a one-member
    // dictionary holds a single byte that is not complete UTF-8 text.
    const auto badKey =
        decodePropertyList(binaryList({Data{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, Data{0x51, 0xc3}, Data{0x51, 'v'}}).span());
    EXPECT_FALSE(badKey.has_value());

    // Each text breaks UTF-8 or holds a NUL in a different way. Neither encoder may write it,
    // whether as a string value or as a dictionary key.
    for (const std::string& text :
         {std::string("\xff"), std::string("a\0b", 3), std::string("\xc0\x80"), std::string("\xed\xa0\x80"),
          std::string("\xf4\x90\x80\x80"), std::string("\xe2\x82")}) {
        EXPECT_FALSE(encodeBinaryPropertyList(PropertyList(text)).has_value()) << text.size();
        EXPECT_FALSE(encodeXMLPropertyList(PropertyList(Dict{{text, PropertyList(1)}})).has_value()) << text.size();
    }
    // Valid two-, three- and four-byte sequences still encode.
    EXPECT_TRUE(encodeBinaryPropertyList(PropertyList("\u00e9\u20ac\U0001F3B5")).has_value());

    // A NUL inside a string, in either form, is refused (not passed to the parser).
    EXPECT_FALSE(decodePropertyList(binaryList({Data{0x53, 'a', 0, 'b'}}).span()).has_value());
    // The same rule holds in the two-unit UTF-16 form: a zero second unit is refused, while 'b' is
    // accepted.
    EXPECT_FALSE(decodePropertyList(binaryList({Data{0x62, 0, 'a', 0, 0}}).span()).has_value());
    EXPECT_TRUE(decodePropertyList(binaryList({Data{0x62, 0, 'a', 0, 'b'}}).span()).has_value());
    const std::string head = R"(<?xml version="1.0"?><plist version="1.0"><string>)";
    // Character references to code point zero are refused however they are spelled: decimal, hex
    // with either x, or with leading zeros.
    for (const char* ref : {"&#0;", "&#x0;", "&#X00;", "&#000;"}) {
        EXPECT_FALSE(decodePropertyList(Data::fromString(head + "a" + ref + "b</string></plist>").span()).has_value())
            << ref;
    }
    // Other references still decode: &#9; becomes a tab and &#x41; becomes A.
    const auto tab = decodePropertyList(Data::fromString(head + "a&#9;b&#x41;</string></plist>").span());
    ASSERT_TRUE(tab.has_value()) << describe(tab);
    EXPECT_TRUE(*tab == PropertyList("a\tbA"));
    // A raw NUL byte inside the XML text is refused as well.
    const std::string withNul = head + std::string("a\0b", 3) + "</string></plist>";
    EXPECT_FALSE(decodePropertyList(Data::fromString(withNul).span()).has_value());
}

TEST(PropertyList, RefusesOversizedAndDeeplyNestedInput) {
    const auto xml = plistlibBytes(R"({"socketPath": "/run/x"})", Format::xml);
    // The optional second argument caps the input size, inclusively. One byte under the document's
    // size is refused, and exactly its size is accepted.
    EXPECT_FALSE(decodePropertyList(xml.span(), xml.size() - 1).has_value());
    EXPECT_TRUE(decodePropertyList(xml.span(), xml.size()).has_value());

    for (auto format : {Format::xml, Format::binary}) {
        // The Python builds lists nested 300 deep with a string at the bottom. The same shape
        // nested 20 deep must still read, in both formats.
        const auto deep = plistlibBytes("(lambda f: f(f, 300))(lambda f, n: [f(f, n - 1)] if n else 'leaf')", format);
        ASSERT_FALSE(deep.empty());
        const auto r = decodePropertyList(deep.span());
        EXPECT_FALSE(r.has_value()) << (format == Format::xml ? "xml" : "binary");
        const auto shallow = plistlibBytes("(lambda f: f(f, 20))(lambda f, n: [f(f, n - 1)] if n else 'leaf')", format);
        EXPECT_TRUE(decodePropertyList(shallow.span()).has_value());
    }
}

// A megabyte (a USB daemon packet's bound) shaped so that libplist's XML reader would take
// seconds to minutes on it: one dictionary of keys that all fall in one of its hash chains, and
// one text made of character references. Both are refused at once; the bounds themselves read.
TEST(PropertyList, RefusesXMLWhoseReadingWouldGrowWithTheSquareOfItsLength) {
    constexpr std::size_t megabyte = 1024 * 1024;
    const std::string head = R"(<?xml version="1.0"?><plist version="1.0">)", tail = "</plist>";
    // Keys of four letters and two more chosen so that the djb2 hash's low 12 bits are zero.
    auto collidingKeys = [](std::size_t count) {
        std::vector<std::string> keys;
        const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        // n is written as four base-26 letters, so each n gives a new prefix. h is the djb2 hash
        // of that prefix: it starts at 5381 and each character gives h * 33 + c.
        for (std::uint32_t n = 0; keys.size() < count; ++n) {
            std::string key;
            for (std::uint32_t v = n, k = 0; k < 4; ++k, v /= 26) key += static_cast<char>('a' + v % 26);
            std::uint32_t h = 5381;
            for (char c : key) h = h * 33 + static_cast<unsigned char>(c);
            for (char a : alphabet) {
                for (char b : alphabet) {
                    // Two more characters are kept when the extended hash is a multiple of 4096.
                    // uint32 wraparound cannot change the low 12 bits because 4096 divides 2^32.
                    if (((h * 33 + static_cast<unsigned char>(a)) * 33 + static_cast<unsigned char>(b)) % 4096 == 0)
                        keys.push_back(key + a + b);
                }
            }
        }
        // The last prefix can add more matches than needed, so the list is trimmed to count.
        keys.resize(count);
        return keys;
    };
    auto dictionary = [&](const std::vector<std::string>& keys) {
        std::string xml = head + "<dict>";
        for (const auto& k : keys) xml += "<key>" + k + "</key><true/>";
        return xml + "</dict>" + tail;
    };
    auto referenceText = [&](std::size_t references) {
        std::string xml = head + "<string>";
        // Each "&amp;" is five bytes, so megabyte / 5 = 209715 references fill about a megabyte.
        for (std::size_t k = 0; k < references; ++k) xml += "&amp;";
        return xml + "</string>" + tail;
    };
    // Each entry <key>xxxxxx</key><true/> is 24 bytes, so megabyte / 24 = 43690 keys make about a
    // megabyte.
    const auto keys = collidingKeys(megabyte / 24);

    struct Case {
        const char* name;
        std::string xml;
        const char* error; // nullptr: reads
    };
    // 256 dictionary members and 1024 references in one text both still read. The megabyte-sized
    // versions must fail at once with these exact messages.
    const Case cases[] = {
        {"one dictionary of colliding keys", dictionary(keys), "property list dictionary has too many members"},
        {"a dictionary at the member bound", dictionary({keys.begin(), keys.begin() + 256}), nullptr},
        {"one text of references", referenceText(megabyte / 5),
         "property list text holds too many character references"},
        {"a text at the reference bound", referenceText(1024), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = decodePropertyList(Data::fromString(c.xml).span());
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << describe(r);
        }
    }
    // Many small dictionaries and texts within the bounds make a large document that reads.
    std::string many = head + "<array>";
    while (many.size() < megabyte) many += "<dict><key>a&amp;b</key><string>&lt;&gt;</string></dict>";
    many += "</array>" + tail;
    // The loop appends small dictionaries until the document reaches a megabyte. Each dictionary
    // has one key and two references per text, far under both bounds.
    const auto r = decodePropertyList(Data::fromString(many).span());
    ASSERT_TRUE(r.has_value()) << describe(r);
    // The first element shows references are decoded in keys and values alike: a&amp;b becomes
    // a&b, and &lt;&gt; becomes <>.
    EXPECT_EQ(r->array()->front(), PropertyList(Dict{{"a&b", PropertyList("<>")}}));
}

// A binary list of 200,000 elements (under a megabyte: a reference each to one shared object)
// reads whole, in order; libplist's lookup of an element by its position would make it quadratic.
TEST(PropertyList, ReadsALargeBinaryArrayWhole) {
    constexpr std::uint32_t count = 200'000;
    Data array{0xAF, 0x12}; // an array with its length in a following 4-byte integer
    for (int i = 3; i >= 0; --i) array.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    for (std::uint32_t k = 0; k < count; ++k) {
        // Every element refers to object 1 except the last, which refers to object 2, so the
        // element order is checked at the very end.
        const std::uint32_t ref = k + 1 == count ? 2 : 1;
        for (int i = 3; i >= 0; --i) array.push_back(static_cast<std::uint8_t>(ref >> (8 * i)));
    }
    // Object 0 is the array, object 1 the shared value expected to read as true, and object 2 the
    // string "last".
    const auto bytes = binaryList({array, Data{0x09}, Data{0x54, 'l', 'a', 's', 't'}});
    // 2 marker bytes, 4 count bytes and 800000 reference bytes keep the file under a megabyte.
    ASSERT_LT(bytes.size(), std::size_t{1024 * 1024});

    const auto r = decodePropertyList(bytes.span());
    ASSERT_TRUE(r.has_value()) << describe(r);
    ASSERT_TRUE(r->array());
    // The expected array is 199999 trues followed by "last".
    Arr expected(count, PropertyList(true));
    expected.back() = PropertyList("last");
    EXPECT_TRUE(*r->array() == expected);
}
