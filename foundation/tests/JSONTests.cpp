/*
 * Tests hand-written JSONCoding specialisations, which build objects through a node's encode calls
 * and read them back through its decode calls. They cover the encoder's and decoder's rules:
 * member order, sorted keys, refusing non-finite numbers, handling invalid UTF-8, error kinds with
 * their coding paths, null read as absent, and a nesting limit.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Foundation/JSON.hpp"

using namespace Foundation;

namespace {
struct Inner {
    std::string name;
    std::optional<std::int64_t> count;
};
struct Outer {
    std::string id;
    std::optional<Inner> inner;
    std::vector<Inner> list;
    double value = 0;
    std::optional<Data> bytes;
    std::optional<Date> when;
};
} // namespace

template <>
struct Foundation::JSONCoding<Inner> {
    // Makes the node an object before writing keyed members, which appear in call order.
    // encodeIfPresent leaves the key out when count is empty.
    static void encode(JSONEncodingNode& n, const Inner& v) {
        n.makeObject();
        n.encode("name", v.name);
        n.encodeIfPresent("count", v.count);
    }
    static Inner decode(const JSONDecodingNode& n) {
        // Elements of a braced list are evaluated left to right, so name is decoded before count.
        return {n.decode<std::string>("name"), n.decodeIfPresent<std::int64_t>("count")};
    }
};
template <>
struct Foundation::JSONCoding<Outer> {
    static void encode(JSONEncodingNode& n, const Outer& v) {
        n.makeObject();
        n.encode("id", v.id);
        n.encodeIfPresent("inner", v.inner);
        n.encode("list", v.list);
        n.encode("value", v.value);
        n.encodeIfPresent("bytes", v.bytes);
        n.encodeIfPresent("when", v.when);
    }
    // Members are read in the order they are written, each into a default-built Outer.
    static Outer decode(const JSONDecodingNode& n) {
        Outer o;
        o.id = n.decode<std::string>("id");
        o.inner = n.decodeIfPresent<Inner>("inner");
        o.list = n.decode<std::vector<Inner>>("list");
        o.value = n.decode<double>("value");
        o.bytes = n.decodeIfPresent<Data>("bytes");
        o.when = n.decodeIfPresent<Date>("when");
        return o;
    }
};

TEST(JSON, EncodesInDeclarationOrderWithoutAbsentMembers) {
    // A Date 86400 seconds after the reference date encodes as 86400.0, and "abc" encodes as
    // base64 "YWJj". The empty count leaves the key out of the inner object.
    Outer o{"x", Inner{"n", std::nullopt}, {{"a", 1}},
            2.5, Data::fromString("abc"),  Date::fromTimeIntervalSinceReferenceDate(86400)};
    auto text = JSONEncoder{}.encodeToString(o);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"({"id":"x","inner":{"name":"n"},"list":[{"name":"a","count":1}],"value":2.5,"bytes":"YWJj","when":86400.0})");
    auto sorted = JSONEncoder{.sortedKeys = true}.encodeToString(Inner{"n", 3});
    EXPECT_EQ(*sorted, R"({"count":3,"name":"n"})");
}

TEST(JSON, RefusesNonFiniteNumbers) {
    // A NaN value fails with the path "value", and infinity fails as well.
    Outer o{"x", {}, {}, NAN, {}, {}};
    auto r = JSONEncoder{}.encodeToString(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(codingPathDescription(r.error().codingPath), "value");
    EXPECT_FALSE(JSONEncoder{}.encodeToString(Outer{"x", {}, {}, INFINITY, {}, {}}));
}

// Text that is not UTF-8 fails the value unless the encoder is told to replace it; then each
// bad byte becomes U+FFFD, in either key order.
TEST(JSON, InvalidUTF8IsRefusedOrReplacedAsTheEncoderSays) {
    // The string has two bad sequences: a three-byte lead followed by a space, and a two-byte lead
    // at the very end. Each becomes one U+FFFD, written as EF BF BD.
    const Inner bad{"caf\xE9 \xC3", 1};
    EXPECT_FALSE(JSONEncoder{}.encodeToString(bad));
    for (const bool sorted : {false, true}) {
        SCOPED_TRACE(sorted ? "sorted" : "in order");
        const auto text = JSONEncoder{.sortedKeys = sorted, .replacingInvalidUTF8 = true}.encodeToString(bad);
        ASSERT_TRUE(text) << text.error().description();
        EXPECT_EQ(*text, sorted ? "{\"count\":1,\"name\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD\"}"
                                : "{\"name\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD\",\"count\":1}");
        EXPECT_EQ(JSONDecoder{}.decode<Inner>(std::string_view(*text))->name, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
    }
    const Inner good{"caf\xC3\xA9", std::nullopt};
    // Valid UTF-8 comes out the same with or without replacement, so the option changes only bad
    // input.
    EXPECT_EQ(JSONEncoder{.replacingInvalidUTF8 = true}.encodeToString(good), JSONEncoder{}.encodeToString(good));
}

TEST(JSON, DecodingErrorsCarryKindAndPath) {
    using K = DecodingError::Kind;
    struct Case {
        const char* json;
        K kind;
        const char* path;
    };
    // Paths use dots for members and [n] for array items. A keyNotFound path names the container
    // that lacks the key. 18446744073709551615 is 2^64-1, which is beyond int64, so it is
    // corrupted data. Empty or truncated text is corrupted data with an empty path.
    const Case cases[] = {
        {R"({"list":[],"value":1})", K::keyNotFound, ""},
        {R"({"id":null,"list":[],"value":1})", K::valueNotFound, "id"},
        {R"({"id":1,"list":[],"value":1})", K::typeMismatch, "id"},
        {R"({"id":"x","list":[{"name":"a"},{"name":true}],"value":1})", K::typeMismatch, "list[1].name"},
        {R"({"id":"x","list":[{}],"value":1})", K::keyNotFound, "list[0]"},
        {R"({"id":"x","inner":{"name":"a","count":1.5},"list":[],"value":1})", K::dataCorrupted, "inner.count"},
        {R"({"id":"x","inner":{"name":"a","count":true},"list":[],"value":1})", K::typeMismatch, "inner.count"},
        {R"({"id":"x","inner":{"name":"a","count":18446744073709551615},"list":[],"value":1})", K::dataCorrupted,
         "inner.count"},
        {R"({"id":"x","list":[],"value":"1"})", K::typeMismatch, "value"},
        {R"({"id":"x","list":[],"value":true})", K::typeMismatch, "value"},
        {R"({"id":"x","list":[],"value":1,"bytes":"a!=="})", K::dataCorrupted, "bytes"},
        {R"({"id":"x","list":{},"value":1})", K::typeMismatch, "list"},
        {R"([1])", K::typeMismatch, ""},
        {R"({"id":"x",)", K::dataCorrupted, ""},
        {"", K::dataCorrupted, ""},
    };
    for (const auto& c : cases) {
        auto r = JSONDecoder{}.decode<Outer>(std::string_view(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().kind, c.kind) << c.json << " " << r.error().description();
        EXPECT_EQ(codingPathDescription(r.error().codingPath), c.path) << c.json;
    }
}

TEST(JSON, DecodesNullAsAbsentAndIgnoresUnknownMembers) {
    // "when" is -86400, one day before the reference date. 978307200 is the gap in seconds between
    // the two epochs Date converts between.
    auto r = JSONDecoder{}.decode<Outer>(std::string_view(
        R"({"zzz":[1,2],"id":"x","inner":null,"list":[{"name":"a","count":null}],"value":215,"when":-86400})"));
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_FALSE(r->inner);
    EXPECT_FALSE(r->list[0].count);
    EXPECT_EQ(r->value, 215.0);
    EXPECT_EQ(r->when->timeIntervalSince1970(), 978307200.0 - 86400);
}

TEST(JSON, RefusesDeepNesting) {
    // Ten thousand levels is far past the nesting limit.
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    EXPECT_FALSE(JSONDecoder{}.decode<std::vector<int>>(std::string_view(deep)));
}

TEST(JSON, ReadsUpTo256NestedLevels) {
    // 256 levels parse, and 257 fail with a dataCorrupted error and this exact message.
    for (const auto& [levels, accepted] : {std::pair{256, true}, std::pair{257, false}}) {
        const auto text =
            std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
        auto tree = JSONTree::parse(text);
        EXPECT_EQ(tree.has_value(), accepted) << levels;
        if (!tree) {
            EXPECT_EQ(tree.error().kind, DecodingError::Kind::dataCorrupted);
            EXPECT_EQ(tree.error().debugDescription, "The given data was not valid JSON. Too many nested levels.");
        }
    }
}
