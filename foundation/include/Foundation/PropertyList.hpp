#pragma once
// Property lists (XML and binary in, XML out) through libplist.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Foundation/Data.hpp"
#include "Foundation/Date.hpp"
#include "Foundation/NSError.hpp"

namespace Foundation {

struct PropertyList {
    using Array = std::vector<PropertyList>;
    // Members in their order in the document (or of insertion).
    using Dictionary = std::vector<std::pair<std::string, PropertyList>>;
    std::variant<std::string, std::int64_t, double, bool, Data, Date, Array, Dictionary> value;

    PropertyList() : value(Dictionary{}) {}
    PropertyList(std::string v) : value(std::move(v)) {}
    PropertyList(const char* v) : value(std::string(v)) {}
    PropertyList(std::int64_t v) : value(v) {}
    PropertyList(int v) : value(std::int64_t{v}) {}
    PropertyList(double v) : value(v) {}
    PropertyList(bool v) : value(v) {}
    PropertyList(Data v) : value(std::move(v)) {}
    PropertyList(Date v) : value(v) {}
    PropertyList(Array v) : value(std::move(v)) {}
    PropertyList(Dictionary v) : value(std::move(v)) {}

    const std::string* string() const { return std::get_if<std::string>(&value); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
    const double* real() const { return std::get_if<double>(&value); }
    const bool* boolean() const { return std::get_if<bool>(&value); }
    const Data* data() const { return std::get_if<Data>(&value); }
    const Date* date() const { return std::get_if<Date>(&value); }
    const Array* array() const { return std::get_if<Array>(&value); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }
    // The member of a dictionary, or null (also when this is not a dictionary).
    const PropertyList* operator[](std::string_view key) const;

    bool operator==(const PropertyList&) const = default;
};

struct PropertyListError {
    std::string message;
    bool operator==(const PropertyListError&) const = default;
};
NSError toNSError(const PropertyListError& error);

// The default bound on the size of a property list read from outside.
inline constexpr std::size_t defaultMaxPropertyListSize = 4 * 1024 * 1024;

// Reads an XML or binary property list (by its first bytes).
std::expected<PropertyList, PropertyListError> decodePropertyList(std::span<const std::uint8_t> bytes,
                                                                  std::size_t maxSize = defaultMaxPropertyListSize);
// Writes an XML property list (version 1.0, UTF-8).
std::expected<std::string, PropertyListError> encodeXMLPropertyList(const PropertyList& plist);
// Writes a binary property list.
std::expected<Data, PropertyListError> encodeBinaryPropertyList(const PropertyList& plist);

} // namespace Foundation
