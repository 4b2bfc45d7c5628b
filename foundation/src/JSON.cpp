/*
 * Bridges the coding model onto nlohmann JSON. JSONTree owns two trees: an ordered one that
 * encoding fills and a map-based one that parsing fills. JSONDecodingNode and JSONEncodingNode are
 * light handles, each holding a raw pointer into one of those trees plus the CodingPath leading to
 * it, so they are valid only while that tree lives. Decoders check each node's type and throw
 * DecodingFailure with a path-tagged DecodingError; encoders reshape nodes on demand and throw
 * EncodingFailure. Parsing and serializing return std::expected instead of throwing, and both
 * error kinds convert to NSError.
 */
#include "Foundation/JSON.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace Foundation {
namespace {

// Encoding keeps members in the order they were added; decoding reads into the map-based type,
// so that finding or adding a member costs a logarithmic time however many members a peer sends
// (the ordered type searches its members one by one on every insertion).
using OJ = nlohmann::ordered_json;
using DJ = nlohmann::json;

// Deeper documents than this are refused while parsing, so that no stranger's input can
// exhaust the stack of the recursive tree code.
constexpr int maxDepth = 256;

// Handles store untyped pointers, and these casts recover the parsed (read-only, map-based) and
// encoded (ordered) types, so a decoding handle must point into the parsed tree and an encoding
// handle into the built one.
const DJ& J(const void* p) { return *static_cast<const DJ*>(p); }
OJ& M(void* p) { return *static_cast<OJ*>(p); }

// Names the JSON kind actually found, for typeMismatch messages; anything not listed, including
// every numeric kind, reads as "number".
std::string foundDescription(const DJ& j) {
    switch (j.type()) {
    case DJ::value_t::null: return "null";
    case DJ::value_t::object: return "a dictionary";
    case DJ::value_t::array: return "an array";
    case DJ::value_t::string: return "a string";
    case DJ::value_t::boolean: return "bool";
    default: return "number";
    }
}

// Takes the expected type before the message, while DecodingError is built with the message before
// the type; dataCorrupted and keyNotFound callers pass an empty type.
[[noreturn]] void fail(DecodingError::Kind kind, const CodingPath& path, std::string type, std::string text,
                       std::optional<CodingKey> key = std::nullopt) {
    throw DecodingFailure{DecodingError{kind, path, std::move(text), std::move(type), std::move(key)}};
}

// Null where a value is required is valueNotFound; any other wrong type is typeMismatch.
[[noreturn]] void mismatch(const DJ& j, const CodingPath& path, const std::string& type) {
    if (j.is_null()) {
        fail(DecodingError::Kind::valueNotFound, path, type, "Expected " + type + " value but found null instead.");
    }
    fail(DecodingError::Kind::typeMismatch, path, type,
         "Expected to decode " + type + " but found " + foundDescription(j) + " instead.");
}

} // namespace

// String keys are joined with dots and index keys become bracketed numbers with no dot before
// them, so the keys items, 0, name give "items[0].name"; an empty path gives an empty string.
std::string codingPathDescription(const CodingPath& path) {
    std::string out;
    for (const auto& k : path) {
        if (k.intValue) {
            out += "[" + std::to_string(*k.intValue) + "]";
        } else {
            if (!out.empty()) out += '.';
            out += k.stringValue;
        }
    }
    return out;
}

// kindName starts as dataCorrupted, so the switch only overrides the other three; a result reads
// like typeMismatch at "items[0].name": Expected to decode String but found number instead.
std::string DecodingError::description() const {
    const char* kindName = "dataCorrupted";
    switch (kind) {
    case Kind::typeMismatch: kindName = "typeMismatch"; break;
    case Kind::valueNotFound: kindName = "valueNotFound"; break;
    case Kind::keyNotFound: kindName = "keyNotFound"; break;
    case Kind::dataCorrupted: break;
    }
    std::string out = std::string(kindName) + " at \"" + codingPathDescription(codingPath) + "\": " + debugDescription;
    return out;
}

// Both missing-value kinds share one code and message, and typeMismatch and dataCorrupted share
// the other; path and debug text travel in userInfo so the detail survives the conversion.
NSError toNSError(const DecodingError& e) {
    // The platform reports missing values as 4865 and malformed data as 4864.
    const bool missing = e.kind == DecodingError::Kind::keyNotFound || e.kind == DecodingError::Kind::valueNotFound;
    return NSError(
        "NSCocoaErrorDomain", missing ? 4865 : 4864,
        missing ? "The data couldn\u2019t be read because it is missing."
                : "The data couldn\u2019t be read because it isn\u2019t in the correct format.",
        UserInfo{{"NSCodingPath", codingPathDescription(e.codingPath)}, {"NSDebugDescription", e.debugDescription}});
}

std::string EncodingError::description() const {
    return "invalidValue at \"" + codingPathDescription(codingPath) + "\": " + debugDescription;
}

// Encoding has a single error kind, so every EncodingError maps to the same code and message, with
// path and debug text in userInfo.
NSError toNSError(const EncodingError& e) {
    return NSError(
        "NSCocoaErrorDomain", 4866, "The data couldn\u2019t be written because it isn\u2019t in the correct format.",
        UserInfo{{"NSCodingPath", codingPathDescription(e.codingPath)}, {"NSDebugDescription", e.debugDescription}});
}

// ---- decoding ----

bool JSONDecodingNode::isNull() const { return J(node_).is_null(); }
bool JSONDecodingNode::isObject() const { return J(node_).is_object(); }
bool JSONDecodingNode::isArray() const { return J(node_).is_array(); }
bool JSONDecodingNode::isString() const { return J(node_).is_string(); }

// Unlike member, this never throws: a non-object simply contains nothing. A key whose value is
// null still counts as contained.
bool JSONDecodingNode::contains(std::string_view key) const {
    const auto& j = J(node_);
    return j.is_object() && j.contains(key);
}

// Keys come back in sorted order, because parsing reads into the map-based type.
std::vector<std::string> JSONDecodingNode::keys() const {
    const auto& j = J(node_);
    if (!j.is_object()) mismatch(j, path_, "Dictionary<String, Any>");
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Required member: a non-object is a type mismatch, and an absent key is keyNotFound reported at
// the parent's path with the missing key attached. A present null is returned as a node, so the
// later decode reports valueNotFound.
JSONDecodingNode JSONDecodingNode::member(std::string_view key) const {
    const auto& j = J(node_);
    if (!j.is_object()) mismatch(j, path_, "Dictionary<String, Any>");
    auto it = j.find(key);
    if (it == j.end()) {
        const std::string k(key);
        fail(DecodingError::Kind::keyNotFound, path_, {},
             "No value associated with key CodingKeys(stringValue: \"" + k + "\", intValue: nil) (\"" + k + "\").",
             CodingKey::key(key));
    }
    // The child copies the parent's path and appends its key; the pointer aims into the parsed
    // tree, which decoding only reads.
    auto path = path_;
    path.push_back(CodingKey::key(key));
    return JSONDecodingNode(&*it, std::move(path));
}

// Optional member: an absent key and an explicit null both give nullopt; only a non-object parent
// still throws.
std::optional<JSONDecodingNode> JSONDecodingNode::memberIfPresent(std::string_view key) const {
    const auto& j = J(node_);
    if (!j.is_object()) mismatch(j, path_, "Dictionary<String, Any>");
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    auto path = path_;
    path.push_back(CodingKey::key(key));
    return JSONDecodingNode(&*it, std::move(path));
}

// Checks the array type once; the returned view keeps the same node pointer and path and adds the
// index per element.
JSONDecodingElements JSONDecodingNode::elements() const {
    const auto& j = J(node_);
    if (!j.is_array()) mismatch(j, path_, "Array<Any>");
    return JSONDecodingElements(node_, path_);
}

std::size_t JSONDecodingElements::size() const { return J(array_).size(); }

// The caller must keep index below size(). The index joins the path, so element 3 of the array at
// "items" has path "items[3]".
JSONDecodingNode JSONDecodingElements::at(std::size_t index) const {
    auto path = path_;
    path.push_back(CodingKey::index(static_cast<int>(index)));
    return JSONDecodingNode(&J(array_)[index], std::move(path));
}

std::string JSONDecodingNode::decodeString() const {
    const auto& j = J(node_);
    if (!j.is_string()) mismatch(j, path_, "String");
    return j.get<std::string>();
}

bool JSONDecodingNode::decodeBool() const {
    const auto& j = J(node_);
    if (!j.is_boolean()) mismatch(j, path_, "Bool");
    return j.get<bool>();
}

// The parser stores non-negative integers as unsigned, so 42 takes the first branch. Unsigned
// values above the signed maximum, such as 9223372036854775808, are dataCorrupted rather than
// wrapped. Any float, even 1.0, is refused as not fitting, and a non-number goes to mismatch.
std::int64_t JSONDecodingNode::decodeInt64(std::string_view typeName) const {
    const auto& j = J(node_);
    const std::string type(typeName);
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            failDataCorrupted("Parsed JSON number <" + std::to_string(v) + "> does not fit in " + type + ".");
        }
        return static_cast<std::int64_t>(v);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number_float()) {
        // Integers too large for 64 bits arrive as floating point; neither kind fits.
        failDataCorrupted("Parsed JSON number <" + j.dump() + "> does not fit in " + type + ".");
    }
    // mismatch never returns, so no return statement follows.
    mismatch(j, path_, type);
}

// Negative integers such as -1 and any float are dataCorrupted, with the number echoed through
// dump(); every value that fits arrives as the unsigned kind.
std::uint64_t JSONDecodingNode::decodeUInt64(std::string_view typeName) const {
    const auto& j = J(node_);
    const std::string type(typeName);
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer() || j.is_number_float()) {
        failDataCorrupted("Parsed JSON number <" + j.dump() + "> does not fit in " + type + ".");
    }
    mismatch(j, path_, type);
}

// Any numeric kind converts, so an integer 3 decodes as 3.0.
double JSONDecodingNode::decodeDouble() const {
    const auto& j = J(node_);
    if (!j.is_number()) mismatch(j, path_, "Double");
    return j.get<double>();
}

// These let type-specific decoders raise errors tagged with this node's path; dataCorrupted
// carries no expected type.
void JSONDecodingNode::failDataCorrupted(std::string description) const {
    fail(DecodingError::Kind::dataCorrupted, path_, {}, std::move(description));
}

void JSONDecodingNode::failTypeMismatch(std::string type, std::string description) const {
    fail(DecodingError::Kind::typeMismatch, path_, std::move(type), std::move(description));
}

// ---- encoding ----

JSONEncodingNode JSONEncodingNode::member(std::string_view key) {
    // A non-object node, whether a fresh null slot or an earlier scalar, is replaced by an empty
    // object. A repeated key returns the same slot, so a later encode overwrites the value while
    // the key keeps its first position.
    auto& j = M(node_);
    if (!j.is_object()) j = OJ::object();
    auto path = path_;
    path.push_back(CodingKey::key(key));
    return JSONEncodingNode(&j[std::string(key)], std::move(path));
}

// A non-array becomes an empty array, a null slot is pushed at the end and its handle returned;
// the path index is read before the push, so the first element gets 0.
JSONEncodingNode JSONEncodingNode::appendElement() {
    auto& j = M(node_);
    if (!j.is_array()) j = OJ::array();
    auto path = path_;
    path.push_back(CodingKey::index(static_cast<int>(j.size())));
    j.push_back(nullptr);
    return JSONEncodingNode(&j.back(), std::move(path));
}

// Lets an empty container be encoded: with no members or elements added, the node would otherwise
// stay null. An existing object or array keeps its contents.
void JSONEncodingNode::makeObject() {
    auto& j = M(node_);
    if (!j.is_object()) j = OJ::object();
}
void JSONEncodingNode::makeArray() {
    auto& j = M(node_);
    if (!j.is_array()) j = OJ::array();
}
void JSONEncodingNode::encodeNull() { M(node_) = nullptr; }
void JSONEncodingNode::encodeString(std::string_view v) { M(node_) = std::string(v); }
void JSONEncodingNode::encodeBool(bool v) { M(node_) = v; }
void JSONEncodingNode::encodeInt64(std::int64_t v) { M(node_) = v; }
void JSONEncodingNode::encodeUInt64(std::uint64_t v) { M(node_) = v; }
// NaN and infinities have no JSON text form; the message reads, for example, Unable to encode
// Double.nan directly in JSON.
void JSONEncodingNode::encodeDouble(double v) {
    if (!std::isfinite(v)) {
        failInvalidValue(std::string("Unable to encode Double.") +
                         (std::isnan(v) ? "nan" : (v > 0 ? "infinity" : "-infinity")) + " directly in JSON.");
    }
    M(node_) = v;
}

// Throws rather than returning, so an encoder unwinds at the first invalid value, with path_
// telling where.
void JSONEncodingNode::failInvalidValue(std::string description) const {
    throw EncodingFailure{EncodingError{path_, std::move(description)}};
}

// ---- tree ----

namespace {

// The library's own tree builder, stopping at the first container nested deeper than maxDepth.
// (Its filtering parser would do the same through a callback for every value and key, which
// costs about a fifth more on large documents.)
class DepthLimitedReader : public nlohmann::detail::json_sax_dom_parser<DJ> {
public:
    // The second argument allows exceptions, so syntax errors come out as nlohmann exceptions that
    // parse catches.
    explicit DepthLimitedReader(DJ& root) : json_sax_dom_parser(root, true) {}

    // Depth is counted before the base builds the container, and returning false stops the parser
    // at once. These hide rather than override the base methods, which works because sax_parse is
    // a template that calls them on the reader's own type.
    bool start_object(std::size_t elements) { return enter() && json_sax_dom_parser::start_object(elements); }
    bool start_array(std::size_t elements) { return enter() && json_sax_dom_parser::start_array(elements); }
    // Ends always decrement; once a start is refused the parser stops, so no end follows it.
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

    // parse checks this after the parser returns, since a refusal here stops parsing without an
    // exception.
    bool tooDeep = false;

private:
    // With maxDepth 256, the 256th nested container is accepted and the 257th sets tooDeep; the
    // flag stays set, so every later start is refused too.
    bool enter() {
        if (++depth_ > maxDepth) tooDeep = true;
        return !tooDeep;
    }
    // Number of containers currently open.
    int depth_ = 0;
};

} // namespace

// The two trees are never synchronized: encodingRoot and decodingRoot each see only their own.
struct JSONTree::Impl {
    OJ root;   // what encoding builds
    DJ parsed; // what parsing reads
};

// These are defined here, where Impl is complete, as unique_ptr needs for its deleter.
JSONTree::JSONTree() : impl_(std::make_unique<Impl>()) {}
JSONTree::~JSONTree() = default;
JSONTree::JSONTree(JSONTree&&) noexcept = default;
JSONTree& JSONTree::operator=(JSONTree&&) noexcept = default;

// Builds into a fresh tree with strict parsing, so trailing content after the value is an error,
// and comments are not skipped. The parser's boolean result is dropped: syntax errors surface as
// exceptions and depth refusals through tooDeep.
std::expected<JSONTree, DecodingError> JSONTree::parse(std::string_view text) {
    JSONTree tree;
    DepthLimitedReader reader(tree.impl_->parsed);
    try {
        (void)DJ::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception& e) {
        // The path is empty because the error concerns the whole text; the library's message is
        // appended.
        return std::unexpected(DecodingError{DecodingError::Kind::dataCorrupted,
                                             {},
                                             std::string("The given data was not valid JSON. ") + e.what(),
                                             {},
                                             {}});
    }
    // Checked outside the try, because a depth refusal stops the parser without throwing.
    if (reader.tooDeep) {
        return std::unexpected(DecodingError{DecodingError::Kind::dataCorrupted,
                                             {},
                                             "The given data was not valid JSON. Too many nested levels.",
                                             {},
                                             {}});
    }
    return tree;
}

// Handles point into the tree's own storage and must not be used once the tree holding that
// storage is destroyed.
JSONEncodingNode JSONTree::encodingRoot() { return JSONEncodingNode(&impl_->root, {}); }
JSONDecodingNode JSONTree::decodingRoot() const { return JSONDecodingNode(&impl_->parsed, {}); }

// Serializes the encoded tree, not the parsed one. An indent of -1 gives compact output and 2
// gives two-space pretty printing; ensure_ascii is off, and invalid UTF-8 is either replaced or
// raises an exception caught below.
std::expected<std::string, EncodingError> JSONTree::serialize(bool sortedKeys, bool prettyPrinted,
                                                              bool replaceInvalidUTF8) const {
    try {
        const int indent = prettyPrinted ? 2 : -1;
        const auto onInvalid = replaceInvalidUTF8 ? OJ::error_handler_t::replace : OJ::error_handler_t::strict;
        // Sorting round-trips: the ordered tree is dumped compactly under the same UTF-8 policy
        // and reparsed into the map-based type, whose dump emits keys in order.
        if (sortedKeys) {
            // The plain json type keeps its members in a sorted map.
            const nlohmann::json sorted = nlohmann::json::parse(impl_->root.dump(-1, ' ', false, onInvalid));
            return sorted.dump(indent);
        }
        return impl_->root.dump(indent, ' ', false, onInvalid);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(EncodingError{{}, std::string("Unable to encode the value as JSON text: ") + e.what()});
    }
}

} // namespace Foundation
