#pragma once
// Helpers for the wire-record tests: decode or fail, encode to a comparable JSON value.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "Foundation/JSON.hpp"

namespace SonavelConnectModels::ConnectModelsFixtures {

using Kind = Foundation::DecodingError::Kind;

inline const char* kindName(Kind k) {
    switch (k) {
    case Kind::typeMismatch: return "typeMismatch";
    case Kind::valueNotFound: return "valueNotFound";
    case Kind::keyNotFound: return "keyNotFound";
    case Kind::dataCorrupted: return "dataCorrupted";
    }
    return "?";
}

template <class T>
T decoded(std::string_view json) {
    auto r = Foundation::JSONDecoder{}.decode<T>(json);
    if (!r) {
        ADD_FAILURE() << "decoding failed: " << r.error().description() << "\n  input: " << json;
        throw std::runtime_error("decoding failed");
    }
    return std::move(*r);
}

// The JSON text of a value, parsed back so that member order does not matter.
template <class T>
nlohmann::json encoded(const T& value) {
    auto r = Foundation::JSONEncoder{}.encodeToString(value);
    if (!r) {
        ADD_FAILURE() << "encoding failed: " << r.error().description();
        throw std::runtime_error("encoding failed");
    }
    return nlohmann::json::parse(*r);
}

// One decoding that must fail with a kind at a coding path ("metadata.releaseDate", "songs[0].title").
struct FailureCase {
    const char* name;
    std::string json;
    Kind kind;
    std::string path;
    std::string descriptionContains = {};
};

template <class T>
void expectFailures(const std::vector<FailureCase>& cases) {
    for (const auto& c : cases) {
        auto r = Foundation::JSONDecoder{}.decode<T>(c.json);
        if (r) {
            ADD_FAILURE() << c.name << ": decoded, but should fail\n  input: " << c.json;
            continue;
        }
        EXPECT_EQ(kindName(r.error().kind), std::string(kindName(c.kind))) << c.name << ": " << r.error().description();
        EXPECT_EQ(Foundation::codingPathDescription(r.error().codingPath), c.path)
            << c.name << ": " << r.error().description();
        if (!c.descriptionContains.empty()) {
            EXPECT_NE(r.error().debugDescription.find(c.descriptionContains), std::string::npos)
                << c.name << ": " << r.error().debugDescription;
        }
    }
}

} // namespace SonavelConnectModels::ConnectModelsFixtures
