// What decoding costs beyond the parsed tree: reading an array must not make anything per element
// before its elements are read, so that a peer's huge array of wrong values fails at its first
// one without first costing a bookkeeping entry per value. Its own binary, since it counts every
// allocation of the process through a replaced operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "Foundation/JSON.hpp"
#include "TestSupport/CountedOperatorNew.hpp"

namespace {
std::atomic<std::size_t> allocations{0};

void count(std::size_t) { allocations.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const bool counting = (TestSupport::observeAllocations(&count), true);
} // namespace

using namespace Foundation;

namespace {
struct Entry {
    std::string name;
};

// Allocations made by `work`.
template <class F>
std::size_t allocationsOf(F&& work) {
    const auto before = allocations.load();
    work();
    return allocations.load() - before;
}
} // namespace

template <>
struct Foundation::JSONCoding<Entry> {
    static void encode(JSONEncodingNode& n, const Entry& v) {
        n.makeObject();
        n.encode("name", v.name);
    }
    static Entry decode(const JSONDecodingNode& n) { return {n.decode<std::string>("name")}; }
};

TEST(JSONDecodingMemory, AHugeArrayOfWrongValuesFailsAtItsFirstWithoutPerElementCost) {
    constexpr std::size_t count = 1'000'000;
    struct Case {
        const char* name;
        std::string element;
    };
    for (const auto& c : {Case{"numbers", "0"}, Case{"empty objects", "{}"}, Case{"empty arrays", "[]"}}) {
        SCOPED_TRACE(c.name);
        std::string text = "{\"entries\":[";
        text.reserve(text.size() + count * (c.element.size() + 1) + 2);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text += ',';
            text += c.element;
        }
        text += "]}";

        const auto parsing = allocationsOf([&] { ASSERT_TRUE(JSONTree::parse(text)); });
        std::expected<std::map<std::string, std::vector<Entry>>, DecodingError> result;
        const auto decoding = allocationsOf(
            [&] { result = JSONDecoder{}.decode<std::map<std::string, std::vector<Entry>>>(std::string_view(text)); });

        ASSERT_FALSE(result);
        EXPECT_EQ(codingPathDescription(result.error().codingPath), "entries[0]");
        // Parsing again, plus a bounded number for the decoding itself and its error.
        EXPECT_LT(decoding, parsing + 200);
    }
}
