#pragma once
// Strict JSON coding for wire records.
//
// A record takes part by specialising `Foundation::JSONCoding<T>` with
//   static void encode(JSONEncodingNode& node, const T& value);
//   static T decode(const JSONDecodingNode& node);
// Encoding writes object members in the order they are added (declaration order) and leaves
// absent optionals out; non-finite numbers are refused. Decoding is strict: a missing key, a
// null where a value is required, a JSON type that does not fit (no bool-to-number or
// fraction-to-integer coercion) and a value that does not convert each fail with their coding
// path; unknown members are ignored; the first failure fails the whole value.
//
// Records list their members and keys once, in a field table (`JSONRecord<T>`, at the end of
// this file), and both directions are driven by it.
//
// The JSON library stays inside JSON.cpp; nodes are small handles into a tree that the
// encoder or decoder owns for the length of one call. A child node is valid until its parent
// gains another member, so each member is encoded completely before the next is added.

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Foundation/Data.hpp"
#include "Foundation/Date.hpp"
#include "Foundation/NSError.hpp"
#include "Foundation/URL.hpp"
#include "Foundation/UUID.hpp"

namespace Foundation {

struct CodingKey {
    std::string stringValue;
    std::optional<int> intValue;
    static CodingKey key(std::string_view name) { return {std::string(name), std::nullopt}; }
    static CodingKey index(int i) { return {"Index " + std::to_string(i), i}; }
    bool operator==(const CodingKey&) const = default;
};
using CodingPath = std::vector<CodingKey>;

// "metadata.releaseDate", "items[2].title"; empty for the top level.
std::string codingPathDescription(const CodingPath& path);

struct DecodingError {
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };
    Kind kind = Kind::dataCorrupted;
    CodingPath codingPath;
    std::string debugDescription;
    std::string type;             // the expected type, for typeMismatch and valueNotFound
    std::optional<CodingKey> key; // the missing key, for keyNotFound

    std::string description() const;
    bool operator==(const DecodingError&) const = default;
};
NSError toNSError(const DecodingError& error);

struct EncodingError {
    CodingPath codingPath;
    std::string debugDescription;
    std::string description() const;
    bool operator==(const EncodingError&) const = default;
};
NSError toNSError(const EncodingError& error);

template <class T, class Enable = void>
struct JSONCoding; // specialise for each record

// Thrown inside one decode or encode call only; JSONDecoder and JSONEncoder turn it into
// their result. Never leaves Foundation's entry points.
struct DecodingFailure {
    DecodingError error;
};
struct EncodingFailure {
    EncodingError error;
};

class JSONDecodingElements;

class JSONDecodingNode {
public:
    JSONDecodingNode(const void* node, CodingPath path) : node_(node), path_(std::move(path)) {}

    const CodingPath& codingPath() const { return path_; }
    bool isNull() const;
    bool isObject() const;
    bool isArray() const;
    bool isString() const;
    bool contains(std::string_view key) const; // false when not an object
    std::vector<std::string> keys() const;     // fails unless an object

    // A required member: keyNotFound when missing; typeMismatch when this is not an object.
    JSONDecodingNode member(std::string_view key) const;
    // A member that may be missing or null (both nullopt); typeMismatch when this is not an object.
    std::optional<JSONDecodingNode> memberIfPresent(std::string_view key) const;
    // The elements in order, each made (with its coding path) only when reached, so that an
    // array costs nothing per element before its elements are read. Fails unless an array.
    JSONDecodingElements elements() const;

    template <class T>
    T decode() const {
        return JSONCoding<T>::decode(*this);
    }
    template <class T>
    T decode(std::string_view key) const {
        return member(key).template decode<T>();
    }
    // Missing member or null: nullopt. Present with a wrong type: fails.
    template <class T>
    std::optional<T> decodeIfPresent(std::string_view key) const {
        auto m = memberIfPresent(key);
        if (!m) return std::nullopt;
        return m->template decode<T>();
    }

    std::string decodeString() const;
    bool decodeBool() const;
    std::int64_t decodeInt64(std::string_view typeName = "Int") const;
    std::uint64_t decodeUInt64(std::string_view typeName = "UInt64") const;
    double decodeDouble() const;

    [[noreturn]] void failDataCorrupted(std::string description) const;
    [[noreturn]] void failTypeMismatch(std::string type, std::string description) const;

private:
    const void* node_;
    CodingPath path_;
};

// An array's elements as a range for a range-based for loop; valid while its tree is.
class JSONDecodingElements {
public:
    class iterator {
    public:
        iterator(const JSONDecodingElements* range, std::size_t index) : range_(range), index_(index) {}
        JSONDecodingNode operator*() const { return range_->at(index_); }
        iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        const JSONDecodingElements* range_;
        std::size_t index_;
    };

    JSONDecodingElements(const void* array, CodingPath path) : array_(array), path_(std::move(path)) {}
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    JSONDecodingNode at(std::size_t index) const; // index < size()
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

private:
    const void* array_;
    CodingPath path_;
};

class JSONEncodingNode {
public:
    JSONEncodingNode(void* node, CodingPath path) : node_(node), path_(std::move(path)) {}

    const CodingPath& codingPath() const { return path_; }

    template <class T>
    void encode(const T& value) {
        JSONCoding<T>::encode(*this, value);
    }
    template <class T>
    void encode(std::string_view key, const T& value) {
        auto m = member(key);
        m.encode(value);
    }
    template <class T>
    void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
        if (value) encode(key, *value);
    }

    JSONEncodingNode member(std::string_view key); // makes this an object
    JSONEncodingNode appendElement();              // makes this an array
    void makeObject();
    void makeArray();

    void encodeNull();
    void encodeString(std::string_view value);
    void encodeBool(bool value);
    void encodeInt64(std::int64_t value);
    void encodeUInt64(std::uint64_t value);
    void encodeDouble(double value); // non-finite: fails

    [[noreturn]] void failInvalidValue(std::string description) const;

private:
    void* node_;
    CodingPath path_;
};

// Owns one JSON tree; used by the encoder and decoder below.
class JSONTree {
public:
    JSONTree();
    ~JSONTree();
    JSONTree(JSONTree&&) noexcept;
    JSONTree& operator=(JSONTree&&) noexcept;

    static std::expected<JSONTree, DecodingError> parse(std::string_view text);
    JSONEncodingNode encodingRoot();
    JSONDecodingNode decodingRoot() const;
    // Fails on text that is not valid UTF-8, unless `replaceInvalidUTF8` puts U+FFFD in place of
    // each byte that does not fit.
    std::expected<std::string, EncodingError> serialize(bool sortedKeys, bool prettyPrinted,
                                                        bool replaceInvalidUTF8 = false) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct JSONEncoder {
    bool sortedKeys = false;
    bool prettyPrinted = false;
    // Text that is not valid UTF-8 is written with U+FFFD in place of each bad byte instead of
    // failing the value: for our own files and reports, where a stranger's name must not cost
    // the whole record.
    bool replacingInvalidUTF8 = false;

    template <class T>
    std::expected<Data, EncodingError> encode(const T& value) const {
        auto text = encodeToString(value);
        if (!text) return std::unexpected(text.error());
        return Data::fromString(*text);
    }
    template <class T>
    std::expected<std::string, EncodingError> encodeToString(const T& value) const {
        JSONTree tree;
        try {
            auto root = tree.encodingRoot();
            root.encode(value);
        } catch (const EncodingFailure& f) {
            return std::unexpected(f.error);
        }
        return tree.serialize(sortedKeys, prettyPrinted, replacingInvalidUTF8);
    }
};

struct JSONDecoder {
    template <class T>
    std::expected<T, DecodingError> decode(std::string_view text) const {
        auto tree = JSONTree::parse(text);
        if (!tree) return std::unexpected(tree.error());
        try {
            return tree->decodingRoot().template decode<T>();
        } catch (const DecodingFailure& f) {
            return std::unexpected(f.error);
        }
    }
    template <class T>
    std::expected<T, DecodingError> decode(std::span<const std::uint8_t> bytes) const {
        return decode<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    template <class T>
    std::expected<T, DecodingError> decode(const Data& bytes) const {
        return decode<T>(bytes.span());
    }
};

// ---- Built-in codings ----

template <>
struct JSONCoding<std::string> {
    static void encode(JSONEncodingNode& n, const std::string& v) { n.encodeString(v); }
    static std::string decode(const JSONDecodingNode& n) { return n.decodeString(); }
};

template <>
struct JSONCoding<bool> {
    static void encode(JSONEncodingNode& n, bool v) { n.encodeBool(v); }
    static bool decode(const JSONDecodingNode& n) { return n.decodeBool(); }
};

template <std::signed_integral T>
struct JSONCoding<T, std::enable_if_t<!std::same_as<T, bool>>> {
    static void encode(JSONEncodingNode& n, T v) { n.encodeInt64(v); }
    static T decode(const JSONDecodingNode& n) {
        const auto v = n.decodeInt64(sizeof(T) == 8 ? "Int" : "Int32");
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
            n.failDataCorrupted("Parsed JSON number <" + std::to_string(v) + "> does not fit in Int" +
                                std::to_string(sizeof(T) * 8) + ".");
        }
        return static_cast<T>(v);
    }
};

template <std::unsigned_integral T>
struct JSONCoding<T, std::enable_if_t<!std::same_as<T, bool>>> {
    static void encode(JSONEncodingNode& n, T v) { n.encodeUInt64(v); }
    static T decode(const JSONDecodingNode& n) {
        const auto v = n.decodeUInt64();
        if (v > std::numeric_limits<T>::max()) {
            n.failDataCorrupted("Parsed JSON number <" + std::to_string(v) + "> does not fit in UInt" +
                                std::to_string(sizeof(T) * 8) + ".");
        }
        return static_cast<T>(v);
    }
};

template <>
struct JSONCoding<double> {
    static void encode(JSONEncodingNode& n, double v) { n.encodeDouble(v); }
    static double decode(const JSONDecodingNode& n) { return n.decodeDouble(); }
};

template <>
struct JSONCoding<float> {
    static void encode(JSONEncodingNode& n, float v) { n.encodeDouble(v); }
    static float decode(const JSONDecodingNode& n) { return static_cast<float>(n.decodeDouble()); }
};

// Bytes travel as standard base64 with padding.
template <>
struct JSONCoding<Data> {
    static void encode(JSONEncodingNode& n, const Data& v) { n.encodeString(v.base64EncodedString()); }
    static Data decode(const JSONDecodingNode& n) {
        auto d = Data::fromBase64(n.decodeString());
        if (!d) n.failDataCorrupted("Encountered Data is not valid Base64.");
        return std::move(*d);
    }
};

// Points in time travel as seconds since 2001-01-01T00:00:00Z.
template <>
struct JSONCoding<Date> {
    static void encode(JSONEncodingNode& n, const Date& v) { n.encodeDouble(v.timeIntervalSinceReferenceDate()); }
    static Date decode(const JSONDecodingNode& n) { return Date::fromTimeIntervalSinceReferenceDate(n.decodeDouble()); }
};

// UUIDs travel in the uppercase form and are read in either case.
template <>
struct JSONCoding<UUID> {
    static void encode(JSONEncodingNode& n, const UUID& v) { n.encodeString(v.uuidString()); }
    static UUID decode(const JSONDecodingNode& n) {
        auto u = UUID::fromString(n.decodeString());
        if (!u) n.failDataCorrupted("Attempted to decode UUID from invalid UUID string.");
        return *u;
    }
};

// URLs travel as the string of their absolute form; a string that is no URL (the empty one
// included) is refused.
template <>
struct JSONCoding<URL> {
    static void encode(JSONEncodingNode& n, const URL& v) { n.encodeString(v.absoluteString()); }
    static URL decode(const JSONDecodingNode& n) {
        const auto text = n.decodeString();
        auto u = text.empty() ? std::nullopt : URL::fromString(text);
        if (!u) n.failDataCorrupted("Invalid URL string.");
        return std::move(*u);
    }
};

template <class T>
struct JSONCoding<std::optional<T>> {
    static void encode(JSONEncodingNode& n, const std::optional<T>& v) {
        if (v)
            n.encode(*v);
        else
            n.encodeNull();
    }
    static std::optional<T> decode(const JSONDecodingNode& n) {
        if (n.isNull()) return std::nullopt;
        return n.template decode<T>();
    }
};

template <class T>
struct JSONCoding<std::vector<T>> {
    static void encode(JSONEncodingNode& n, const std::vector<T>& v) {
        n.makeArray();
        for (const auto& e : v) {
            auto child = n.appendElement();
            child.encode(e);
        }
    }
    static std::vector<T> decode(const JSONDecodingNode& n) {
        std::vector<T> out;
        for (const auto& e : n.elements()) out.push_back(e.template decode<T>());
        return out;
    }
};

// Sets travel as arrays; duplicates read in are merged.
template <class T>
struct JSONCoding<std::set<T>> {
    static void encode(JSONEncodingNode& n, const std::set<T>& v) {
        n.makeArray();
        for (const auto& e : v) {
            auto child = n.appendElement();
            child.encode(e);
        }
    }
    static std::set<T> decode(const JSONDecodingNode& n) {
        std::set<T> out;
        for (const auto& e : n.elements()) out.insert(e.template decode<T>());
        return out;
    }
};

template <class T>
struct JSONCoding<std::map<std::string, T>> {
    static void encode(JSONEncodingNode& n, const std::map<std::string, T>& v) {
        n.makeObject();
        for (const auto& [k, e] : v) n.encode(k, e);
    }
    static std::map<std::string, T> decode(const JSONDecodingNode& n) {
        std::map<std::string, T> out;
        for (const auto& k : n.keys()) out.emplace(k, n.member(k).template decode<T>());
        return out;
    }
};

// String-backed enumerations: a table of (case, raw value).
template <class E>
using RawValueTable = std::initializer_list<std::pair<E, std::string_view>>;

template <class E>
std::string_view rawValue(E value, RawValueTable<E> table) {
    for (const auto& [e, raw] : table) {
        if (e == value) return raw;
    }
    return {};
}
template <class E>
std::optional<E> fromRawValue(std::string_view raw, RawValueTable<E> table) {
    for (const auto& [e, r] : table) {
        if (r == raw) return e;
    }
    return std::nullopt;
}
// Reads a raw value; an unknown one fails as "Cannot initialize <Type> from invalid String value <v>".
template <class E>
E decodeRawValue(const JSONDecodingNode& n, std::string_view typeName, RawValueTable<E> table) {
    auto raw = n.decodeString();
    if (auto e = fromRawValue(raw, table)) return *e;
    n.failDataCorrupted("Cannot initialize " + std::string(typeName) + " from invalid String value " + raw);
}

// ---- Records described once ----
//
// A record names each member and its key once, in wire order, and encoding and decoding both
// follow that table:
//
//   template <>
//   struct Foundation::JSONRecord<Track> {
//       static constexpr auto fields = std::tuple{
//           field("track_id", &Track::identifier),
//           field("rating", &Track::rating),                  // std::optional: left out when absent
//           field("plays", &Track::plays).whenAbsent(-1),      // always written; missing or null reads -1
//           field("tags", &Track::tags).emptyWhenAbsent(),     // always written; missing or null reads {}
//       };
//   };
//
// Encoding writes an object with the members in table order, leaving out absent optionals.
// Decoding reads the members in table order into a value-initialised record, so the first
// failure is the same as with hand-written code in that order. A member of optional type reads
// missing or null as absent. Per member, `codedWith<C>()` codes the value through C's static
// encode/decode instead of the member type's JSONCoding, and `notDecoded()` writes a member that
// is never read back.
//
// Where a record needs logic beyond the table it adds `static T decode(const JSONDecodingNode&)`
// and/or `static void encode(JSONEncodingNode&, const T&)` to its JSONRecord, and reaches its
// members through decodeField<T, I>, encodeField<T, I> and fieldKey<T, I>, so no key is written
// twice.

template <class T>
struct JSONRecord; // specialise with `static constexpr auto fields = std::tuple{...};`

namespace jsonDetail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct NoFallback {};
struct EmptyFallback {};
struct OwnCoding {};
} // namespace jsonDetail

template <class R, class M, class Fallback = jsonDetail::NoFallback, class Coding = jsonDetail::OwnCoding,
          bool Decoded = true>
struct JSONField {
    using Record = R;
    using Member = M;
    using Coder = Coding;
    static constexpr bool decoded = Decoded;
    static constexpr bool hasFallback = !std::is_same_v<Fallback, jsonDetail::NoFallback>;

    std::string_view key;
    M R::*member;
    Fallback fallback{};

    // Always written; a missing or null member reads as `value`.
    constexpr JSONField<R, M, M, Coding, Decoded> whenAbsent(M value) const {
        static_assert(!jsonDetail::IsOptional<M>::value, "an optional member is already absent when missing");
        return {key, member, std::move(value)};
    }
    // Always written; a missing or null member reads as an empty (value-initialised) one.
    constexpr JSONField<R, M, jsonDetail::EmptyFallback, Coding, Decoded> emptyWhenAbsent() const {
        static_assert(!jsonDetail::IsOptional<M>::value, "an optional member is already absent when missing");
        return {key, member, {}};
    }
    // Coded through C::encode(JSONEncodingNode&, const V&) and C::decode(const JSONDecodingNode&) -> V,
    // V being the member type (or its wrapped type for an optional).
    template <class C>
    constexpr JSONField<R, M, Fallback, C, Decoded> codedWith() const {
        return {key, member, fallback};
    }
    // Written, never read.
    constexpr JSONField<R, M, Fallback, Coding, false> notDecoded() const { return {key, member, fallback}; }
};

template <class R, class M>
constexpr JSONField<R, M> field(std::string_view key, M R::*member) {
    return {key, member, {}};
}

template <class T>
concept JSONTableRecord = requires {
    JSONRecord<T>::fields;
};

namespace jsonDetail {

template <class F, class V>
void encodeValue(JSONEncodingNode& n, const V& value) {
    if constexpr (std::is_same_v<typename F::Coder, OwnCoding>)
        n.encode(value);
    else
        F::Coder::encode(n, value);
}

template <class F, class V>
V decodeValue(const JSONDecodingNode& n) {
    if constexpr (std::is_same_v<typename F::Coder, OwnCoding>)
        return n.template decode<V>();
    else
        return F::Coder::decode(n);
}

template <class F>
void encodeMember(JSONEncodingNode& n, const typename F::Record& record, const F& f) {
    const auto& value = record.*(f.member);
    if constexpr (IsOptional<typename F::Member>::value) {
        if (!value) return;
        auto m = n.member(f.key);
        encodeValue<F>(m, *value);
    } else {
        auto m = n.member(f.key);
        encodeValue<F>(m, value);
    }
}

template <class F>
typename F::Member decodeMember(const JSONDecodingNode& n, const F& f) {
    using M = typename F::Member;
    if constexpr (IsOptional<M>::value) {
        auto m = n.memberIfPresent(f.key);
        if (!m) return std::nullopt;
        return decodeValue<F, typename M::value_type>(*m);
    } else if constexpr (F::hasFallback) {
        auto m = n.memberIfPresent(f.key);
        if (!m) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.fallback)>, EmptyFallback>)
                return M{};
            else
                return f.fallback;
        }
        return decodeValue<F, M>(*m);
    } else {
        return decodeValue<F, M>(n.member(f.key));
    }
}

template <class F>
void decodeInto(const JSONDecodingNode& n, typename F::Record& record, const F& f) {
    if constexpr (F::decoded) record.*(f.member) = decodeMember(n, f);
}

} // namespace jsonDetail

// The key of field I of T's table.
template <class T, std::size_t I>
constexpr std::string_view fieldKey() {
    return std::get<I>(JSONRecord<T>::fields).key;
}
// Writes field I of T's table (nothing for an absent optional).
template <class T, std::size_t I>
void encodeField(JSONEncodingNode& n, const T& value) {
    jsonDetail::encodeMember(n, value, std::get<I>(JSONRecord<T>::fields));
}
// Reads field I of T's table and gives the member's value.
template <class T, std::size_t I>
auto decodeField(const JSONDecodingNode& n) {
    return jsonDetail::decodeMember(n, std::get<I>(JSONRecord<T>::fields));
}

// The table-driven coding itself; a record's own encode or decode, when present, calls these.
template <JSONTableRecord T>
void encodeFields(JSONEncodingNode& n, const T& value) {
    n.makeObject();
    std::apply([&](const auto&... f) { (jsonDetail::encodeMember(n, value, f), ...); }, JSONRecord<T>::fields);
}
template <JSONTableRecord T>
T decodeFields(const JSONDecodingNode& n) {
    T value{};
    std::apply([&](const auto&... f) { (jsonDetail::decodeInto(n, value, f), ...); }, JSONRecord<T>::fields);
    return value;
}

template <JSONTableRecord T>
struct JSONCoding<T> {
    static void encode(JSONEncodingNode& n, const T& value) {
        if constexpr (requires { JSONRecord<T>::encode(n, value); })
            JSONRecord<T>::encode(n, value);
        else
            encodeFields(n, value);
    }
    static T decode(const JSONDecodingNode& n) {
        if constexpr (requires { JSONRecord<T>::decode(n); })
            return JSONRecord<T>::decode(n);
        else
            return decodeFields<T>(n);
    }
};

} // namespace Foundation
