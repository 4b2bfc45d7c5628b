/*
 * Exercises table-driven JSON coding, in which a JSONRecord specialisation lists each member with
 * its key and options, and the encoder and decoder both walk that table. Track covers each option:
 * required members, an optional, a default for absent values, an empty list for absent values, a
 * member written but never read, and members coded as hexadecimal text. Pair has no default
 * constructor, so it builds itself from decodeField calls in table order. The tests check output
 * order, how absent and null members decode, which failure is reported with which path, and that
 * an object with very many members still decodes.
 */
#include <gtest/gtest.h>

#include <charconv>

#include "Foundation/JSON.hpp"

using namespace Foundation;

namespace {

// A count written as hexadecimal text, to exercise a member-specific coding.
struct HexCoding {
    // Writes base-16 text, so 255 gives "ff" and 16 gives "10". Thirty-two bytes hold any 64-bit
    // value in base 16 with its sign, so the conversion cannot run out of room and its error code
    // is ignored.
    static void encode(JSONEncodingNode& n, std::int64_t v) {
        char buffer[32];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, 16);
        (void)ec;
        n.encodeString(std::string(buffer, end));
    }
    static std::int64_t decode(const JSONDecodingNode& n) {
        const auto text = n.decodeString();
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
        // Empty text, a failed parse or trailing characters all report corrupted data. So "zz" is
        // refused, while "-a" reads as -10.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
            n.failDataCorrupted("Not hexadecimal.");
        return v;
    }
};

struct Track {
    std::string identifier;
    std::optional<std::int64_t> rating;
    std::int64_t plays = 0;
    std::vector<std::string> tags;
    std::string kind = "track";
    std::int64_t stamp = 0;
    std::optional<std::int64_t> checksum;
    bool operator==(const Track&) const = default;
};

// A record that cannot be default-constructed reads itself through the table's fields.
struct Pair {
    Pair(std::string l, Track r) : left(std::move(l)), right(std::move(r)) {}
    std::string left;
    Track right;
};

} // namespace

template <>
struct Foundation::JSONRecord<Track> {
    // Members are written in this order and checked in this order, so the first failing entry
    // decides the error. When a member is absent or null, plays becomes -1 and tags becomes empty.
    // kind is written but skipped on decoding, so it keeps its default "track". stamp and checksum
    // go through HexCoding, and checksum may be absent.
    static constexpr auto fields = std::tuple{
        field("track_id", &Track::identifier),
        field("rating", &Track::rating),
        field("plays", &Track::plays).whenAbsent(-1),
        field("tags", &Track::tags).emptyWhenAbsent(),
        field("kind", &Track::kind).notDecoded(),
        field("stamp", &Track::stamp).codedWith<HexCoding>(),
        field("checksum", &Track::checksum).codedWith<HexCoding>(),
    };
};

template <>
struct Foundation::JSONRecord<Pair> {
    static constexpr auto fields = std::tuple{field("left", &Pair::left), field("right", &Pair::right)};
    // Left is read in its own statement so that it is decoded before right. Within one constructor
    // call, the order in which arguments are evaluated is unspecified, so a different first error
    // could surface.
    static Pair decode(const JSONDecodingNode& n) {
        auto left = decodeField<Pair, 0>(n);
        return Pair(std::move(left), decodeField<Pair, 1>(n));
    }
};

TEST(JSONRecord, EncodesInTableOrderLeavingOutAbsentOptionals) {
    struct Case {
        Track track;
        const char* json;
    };
    // In the second case, the empty rating and checksum leave their keys out, and a stamp of 0 is
    // written as "0".
    const Case cases[] = {
        {Track{"a", 5, 7, {"x", "y"}, "track", 255, 16},
         R"({"track_id":"a","rating":5,"plays":7,"tags":["x","y"],"kind":"track","stamp":"ff","checksum":"10"})"},
        {Track{"b", std::nullopt, -1, {}, "track", 0, std::nullopt},
         R"({"track_id":"b","plays":-1,"tags":[],"kind":"track","stamp":"0"})"},
    };
    for (const auto& c : cases) {
        auto text = JSONEncoder{}.encodeToString(c.track);
        ASSERT_TRUE(text) << text.error().description();
        EXPECT_EQ(*text, c.json);
        auto back = JSONDecoder{}.decode<Track>(std::string_view(*text));
        ASSERT_TRUE(back) << back.error().description();
        EXPECT_EQ(*back, c.track);
    }
    // With sorted keys the members come out alphabetically, and the empty members are still left
    // out.
    auto sorted = JSONEncoder{.sortedKeys = true}.encodeToString(Track{"c", 1, 2, {}, "track", 3, std::nullopt});
    EXPECT_EQ(*sorted, R"({"kind":"track","plays":2,"rating":1,"stamp":"3","tags":[],"track_id":"c"})");
}

TEST(JSONRecord, DecodesAbsentMembersByTheirOptions) {
    struct Case {
        const char* json;
        Track expected;
    };
    // In the third case, "-a" and "b" are hexadecimal for -10 and 11. kind holds an array but is
    // never read, so it keeps "track".
    const Case cases[] = {
        {R"({"track_id":"a","stamp":"1"})", Track{"a", std::nullopt, -1, {}, "track", 1, std::nullopt}},
        {R"({"track_id":"a","rating":null,"plays":null,"tags":null,"checksum":null,"stamp":"1"})",
         Track{"a", std::nullopt, -1, {}, "track", 1, std::nullopt}},
        // A member that is never read may hold anything; unknown members are ignored.
        {R"({"kind":[1,{}],"other":true,"track_id":"a","plays":0,"tags":["t"],"stamp":"-a","checksum":"b"})",
         Track{"a", std::nullopt, 0, {"t"}, "track", -10, 11}},
    };
    for (const auto& c : cases) {
        auto r = JSONDecoder{}.decode<Track>(std::string_view(c.json));
        ASSERT_TRUE(r) << c.json << ": " << r.error().description();
        EXPECT_EQ(*r, c.expected) << c.json;
    }
}

TEST(JSONRecord, FirstFailureInTableOrderWithItsPath) {
    using K = DecodingError::Kind;
    struct Case {
        const char* json;
        K kind;
        const char* path;
        const char* key; // for keyNotFound
    };
    // Rating "x" in the first case is never reached, because track_id comes earlier in the table
    // and is missing. In the third case, rating fails before plays for the same reason. For
    // keyNotFound, the path names the enclosing object and key names the missing member. A plays
    // of 1.5 is corrupted data rather than a type mismatch.
    const Case cases[] = {
        {R"({"rating":"x"})", K::keyNotFound, "", "track_id"},
        {R"({"track_id":null,"stamp":"1"})", K::valueNotFound, "track_id", ""},
        {R"({"track_id":"a","rating":"x","plays":"y"})", K::typeMismatch, "rating", ""},
        {R"({"track_id":"a","plays":1.5})", K::dataCorrupted, "plays", ""},
        {R"({"track_id":"a","tags":"t"})", K::typeMismatch, "tags", ""},
        {R"({"track_id":"a","tags":[1]})", K::typeMismatch, "tags[0]", ""},
        {R"({"track_id":"a"})", K::keyNotFound, "", "stamp"},
        {R"({"track_id":"a","stamp":"zz"})", K::dataCorrupted, "stamp", ""},
        {R"({"track_id":"a","stamp":"1","checksum":2})", K::typeMismatch, "checksum", ""},
        {R"([])", K::typeMismatch, "", ""},
        {R"("track")", K::typeMismatch, "", ""},
        {R"(null)", K::valueNotFound, "", ""},
    };
    for (const auto& c : cases) {
        auto r = JSONDecoder{}.decode<Track>(std::string_view(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().kind, c.kind) << c.json << ": " << r.error().description();
        EXPECT_EQ(codingPathDescription(r.error().codingPath), c.path) << c.json;
        if (c.kind == K::keyNotFound) {
            EXPECT_EQ(r.error().key, CodingKey::key(c.key)) << c.json;
        }
    }
}

TEST(JSONRecord, RecordWithItsOwnDecodeUsesTheTable) {
    const Pair pair("l", Track{"r", std::nullopt, 1, {}, "track", 2, std::nullopt});
    auto text = JSONEncoder{}.encodeToString(pair);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"left":"l","right":{"track_id":"r","plays":1,"tags":[],"kind":"track","stamp":"2"}})");
    auto back = JSONDecoder{}.decode<Pair>(std::string_view(*text));
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(back->left, "l");
    EXPECT_EQ(back->right, pair.right);
    auto bad = JSONDecoder{}.decode<Pair>(std::string_view(R"({"left":"l","right":{"track_id":"r"}})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(codingPathDescription(bad.error().codingPath), "right");
    // Entry 5 in the table is "stamp", the first required member absent from the inner object. The
    // path stops at "right", the object that lacks it.
    EXPECT_EQ(bad.error().key, CodingKey::key(fieldKey<Track, 5>()));
}

// A peer may send an object with a great many members; reading it must not slow down with the
// square of their number.
TEST(JSONRecord, DecodesAnObjectWithHundredsOfThousandsOfMembers) {
    // The known members sit at both ends, so finding plays and tags means passing all the unknown
    // members in between.
    std::string text = R"({"track_id":"a","stamp":"1")";
    constexpr int extra = 200'000;
    for (int i = 0; i < extra; ++i) text += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    text += R"(,"plays":3,"tags":["x"]})";
    auto r = JSONDecoder{}.decode<Track>(std::string_view(text));
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(*r, (Track{"a", std::nullopt, 3, {"x"}, "track", 1, std::nullopt}));
}
