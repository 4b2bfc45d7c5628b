/*
 * Pins the behaviour of the server's value types through gtest cases: case-insensitive and
 * canonically compared strings, header values with parameters, media types, the file-extension
 * table, header lists and the Authorization helpers. Most tests are tables of input and expected
 * result checked in a loop, with SCOPED_TRACE naming the input on failure. The tests share no
 * state, and each builds the values it checks. Parsers report a refused input with an empty
 * result, so the tables use an empty expectation for inputs that must fail.
 */
#include <gtest/gtest.h>

#include <unordered_map>

#include "HTTPServer/CaseInsensitiveString.hpp"
#include "HTTPServer/HTTPHeaderValue.hpp"
#include "HTTPServer/HTTPHeaders.hpp"

using namespace HTTPServer;

// Equality and hashing fold case, while description() returns the text as written. The map case
// shows that assigning through another spelling updates the value but keeps the first key's
// spelling.
TEST(CaseInsensitiveString, ComparesAndHashesByLowercase) {
    CaseInsensitiveString a("Content-Type");
    EXPECT_EQ(a, CaseInsensitiveString("content-type"));
    EXPECT_EQ(a, CaseInsensitiveString("CONTENT-TYPE"));
    EXPECT_EQ(std::hash<CaseInsensitiveString>{}(a), std::hash<CaseInsensitiveString>{}("CONTENT-TYPE"));
    EXPECT_EQ(a.description(), "Content-Type");
    // Ordering also compares lowercased text, so "a" sorts before "B". The next line shows that
    // plain strings order the other way, since uppercase ASCII bytes are smaller.
    EXPECT_TRUE(CaseInsensitiveString("a") < CaseInsensitiveString("B"));
    EXPECT_TRUE(std::string("B") < std::string("a"));
    // Case folding reaches beyond ASCII, so the upper and lower umlaut spellings compare equal.
    EXPECT_EQ(CaseInsensitiveString("ÄB"), CaseInsensitiveString("äb"));
    std::unordered_map<CaseInsensitiveString, int> m;
    m["Charset"] = 1;
    m["CHARSET"] = 2;
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at("charset"), 2);
    EXPECT_EQ(m.begin()->first.description(), "Charset");
}

// A key built from an integer carries both its decimal text and the number. One built from text
// gets no integer, even when the text is numeric.
TEST(HTTPCodingKey, FromIntegerAndString) {
    HTTPCodingKey k(std::int64_t{-5});
    EXPECT_EQ(k.stringValue, "-5");
    EXPECT_EQ(k.intValue, -5);
    HTTPCodingKey s(std::string("5"));
    EXPECT_FALSE(s.intValue);
    // HTTPError compares by its reason alone.
    EXPECT_EQ(HTTPError{HTTPError::Reason::noContent}, HTTPError{HTTPError::Reason::noContent});
    EXPECT_NE(HTTPError{HTTPError::Reason::noContent}, HTTPError{HTTPError::Reason::maxBodySize});
}

// One row of the header-value table: the input, the expected main value, and the expected
// parameters in the order they first appear.
struct HeaderValueCase {
    std::string text;
    std::optional<std::string> value; // none: the parse fails
    std::vector<std::pair<std::string, std::string>> parameters;
};

// The rows pin the parser's edges. Empty segments before the value are skipped, and the value
// keeps trailing spaces while keys and parameter values are trimmed. A bare key gives an empty
// value, and a key repeated in another case keeps the first spelling with the last value.
TEST(HTTPHeaderValue, ParseTable) {
    // In quoted values, a backslash before a quote yields a quote and other backslashes stay.
    // Semicolons inside quotes do not split, text after the closing quote is dropped, and an
    // unclosed quote fails the whole value. A quote that follows a space after '=' is kept
    // literally.
    const std::vector<HeaderValueCase> cases = {
        {"text/html; charset=utf-8", "text/html", {{"charset", "utf-8"}}},
        {"form-data; name=\"file\"; filename=\"a b.txt\"", "form-data", {{"name", "file"}, {"filename", "a b.txt"}}},
        {"attachment", "attachment", {}},
        {"attachment;", "attachment", {}},
        {"", std::nullopt, {}},
        {";", std::nullopt, {}},
        {";;", std::nullopt, {}},
        {";;x", "x", {}},
        {"text/html ; charset=utf-8", "text/html ", {{"charset", "utf-8"}}},
        {"a;  x  =  1  ", "a", {{"x", "1"}}},
        {"a; flag; x=1", "a", {{"flag", ""}, {"x", "1"}}},
        {"a; x=1; X=2", "a", {{"x", "2"}}},
        {"a; x=", "a", {{"x", ""}}},
        {"a;=x", "a", {{"x", ""}}},
        {"a; =x", "a", {{"", "x"}}},
        {"a;=", std::nullopt, {}},
        {"a;x=1;==", std::nullopt, {}},
        {"a; x=\"q\\\"uote\"", "a", {{"x", "q\"uote"}}},
        {"a; x=\"c:\\dir\"", "a", {{"x", "c:\\dir"}}},
        {"a; x=\"v\\\"", std::nullopt, {}},
        {"a; x=\"v", std::nullopt, {}},
        {"a; x=\"", std::nullopt, {}},
        {"a; x=\"v\" junk; y=2", "a", {{"x", "v"}, {"y", "2"}}},
        {"a; x=\"p;q\"; y=2", "a", {{"x", "p;q"}, {"y", "2"}}},
        {"a; x=\" v \"", "a", {{"x", "v"}}},
        {"a; x= \"v\"", "a", {{"x", "\"v\""}}},
        {"a;\u00A0x=1\u3000", "a", {{"x", "1"}}}, // Unicode space separators are trimmed
        {"a; x=1\r\n", "a", {{"x", "1\r\n"}}},    // line breaks are not
        {"a;\xCC\x81x=1", "a;\xCC\x81x=1", {}},   // a separator with a combining mark is no separator
    };
    // ASSERT_* returns from the whole test, so the first row whose success or parameter count
    // differs stops the remaining rows from being checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = HTTPHeaderValue::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.value.has_value());
        // Failing rows are skipped before *c.value is read, since they have no expected value.
        if (!parsed) continue;
        EXPECT_EQ(parsed->value, *c.value);
        ASSERT_EQ(parsed->parameters.size(), c.parameters.size());
        std::size_t i = 0;
        // Comparing by position also checks that parameters iterate in the order they were first
        // written; for example, "a; flag; x=1" yields flag before x.
        for (const auto& [k, v] : parsed->parameters) {
            EXPECT_EQ(k.storage(), c.parameters[i].first);
            EXPECT_EQ(v, c.parameters[i].second);
            ++i;
        }
    }
}

// serialize() quotes every parameter value, even an empty one. The JSON form is that serialized
// text as one JSON string, and decoding a string the parser refuses, such as ";", fails.
TEST(HTTPHeaderValue, SerializeQuotesAndRoundTrips) {
    HTTPHeaderValue v{"attachment", {{"filename", "a.txt"}}};
    EXPECT_EQ(v.serialize(), "attachment; filename=\"a.txt\"");
    HTTPHeaderValue flag{"attachment", {{"flag", ""}}};
    EXPECT_EQ(flag.serialize(), "attachment; flag=\"\"");
    // A double quote inside a value survives the round trip.
    HTTPHeaderValue quoted{"form-data", {{"name", "say \"hi\""}}};
    // The embedded quotes are escaped on serialization, so parsing gives back a value equal to the
    // original.
    EXPECT_EQ(HTTPHeaderValue::parse(quoted.serialize()), quoted);
    auto json = Foundation::JSONEncoder{}.encodeToString(v);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, "\"attachment; filename=\\\"a.txt\\\"\"");
    auto bad = Foundation::JSONDecoder{}.decode<HTTPHeaderValue>(std::string_view("\";\""));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().debugDescription, "Invalid header value string");
}

TEST(HTTPHeaderValue, ParametersAreCappedAndKeyedOnce) {
    // Up to the cap a value parses; one parameter more and it does not.
    const auto withParameters = [](std::size_t n, std::string_view prefix) {
        // Builds the main value followed by n parameters with distinct keys; for n = 2 and prefix
        // "k" the text is "form-data; k0=v; k1=v".
        std::string text = "form-data";
        for (std::size_t i = 0; i < n; ++i) text += "; " + std::string(prefix) + std::to_string(i) + "=v";
        return text;
    };
    // The prefixes cover plain ASCII, a key with a combining mark and a precomposed letter, so the
    // cap is checked for each kind of key spelling.
    for (const std::string_view prefix : {"k", "Ke\u0301y", "\u00C9"}) {
        SCOPED_TRACE(prefix);
        // Exactly maxParameters distinct keys parse and all are kept; the next call adds one more
        // and must fail.
        const auto full = HTTPHeaderValue::parse(withParameters(HTTPHeaderValue::maxParameters, prefix));
        ASSERT_TRUE(full);
        EXPECT_EQ(full->parameters.size(), HTTPHeaderValue::maxParameters);
        EXPECT_FALSE(HTTPHeaderValue::parse(withParameters(HTTPHeaderValue::maxParameters + 1, prefix)));
    }
    // Repeats count as parameters too: the cap bounds the work, not only the result.
    std::string repeats = "a";
    // The loop runs maxParameters + 1 times, one past the cap, even though every repeat names the
    // same key x.
    for (std::size_t i = 0; i <= HTTPHeaderValue::maxParameters; ++i) repeats += ";x=1";
    EXPECT_FALSE(HTTPHeaderValue::parse(repeats));
    // A long line of flags, the shape that used to cost a full scan per parameter, is refused.
    std::string flags = "a";
    // 8192 flags, each a key with no value.
    for (int i = 0; i < 8 * 1024; ++i) flags += ";f";
    EXPECT_FALSE(HTTPHeaderValue::parse(flags));

    // Lookups find a key in any case and in any canonically equivalent spelling.
    const auto parsed = HTTPHeaderValue::parse("form-data; NAME=a; File\u00C9=b; Caf\u00E9=c");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->parameters["name"], "a");
    EXPECT_EQ(parsed->parameters["file\u00E9"], "b");
    EXPECT_EQ(parsed->parameters["FILEE\u0301"], "b");
    EXPECT_EQ(parsed->parameters["cafe\u0301"], "c");
    EXPECT_FALSE(parsed->parameters["cafe"]);
}

TEST(CanonicalEquivalence, ComposedAndDecomposedTextsAreEqual) {
    // The same word, once with a precomposed accented letter and once as a base letter followed by
    // a combining accent.
    const std::string composed = "caf\u00E9", decomposed = "cafe\u0301";
    // Case-insensitive strings: equal, same hash, no order between them; case still folds.
    EXPECT_EQ(CaseInsensitiveString(composed), CaseInsensitiveString(decomposed));
    EXPECT_EQ(CaseInsensitiveString("CAF\u00C9"), CaseInsensitiveString(decomposed));
    EXPECT_EQ(std::hash<CaseInsensitiveString>{}(composed), std::hash<CaseInsensitiveString>{}(decomposed));
    // Neither orders before the other, which keeps ordering consistent with equality.
    EXPECT_FALSE(CaseInsensitiveString(composed) < CaseInsensitiveString(decomposed));
    EXPECT_FALSE(CaseInsensitiveString(decomposed) < CaseInsensitiveString(composed));
    EXPECT_EQ(CaseInsensitiveString(decomposed).description(), decomposed); // the text is kept as written
    // Header names: equal and hash alike, still no case folding at comparison.
    const HTTPHeaders::Name a("X-" + composed), b("x-" + decomposed);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<HTTPHeaders::Name>{}(a), std::hash<HTTPHeaders::Name>{}(b));
    EXPECT_NE(HTTPHeaders::Name::fromStored("X-" + composed), a);
    // Media types: type and subtype compare canonically; a set finds the other spelling.
    const HTTPMediaType m{"text", composed, {}}, n{"text", decomposed, {}};
    EXPECT_EQ(m, n);
    EXPECT_EQ(std::hash<HTTPMediaType>{}(m), std::hash<HTTPMediaType>{}(n));
    EXPECT_FALSE((HTTPMediaType{"text", "cafe", {}} == m));
    // Plain ASCII and bytes that are not UTF-8 compare byte by byte.
    EXPECT_FALSE(canonicallyEqual("abc", "abd"));
    EXPECT_TRUE(canonicallyEqual("\xFF", "\xFF"));
    EXPECT_FALSE(canonicallyEqual("\xFF", "\xFE"));
    EXPECT_FALSE(CaseInsensitiveString("\xFF") == CaseInsensitiveString("\xFE"));
    // Compatibility forms are not canonical equivalents.
    EXPECT_FALSE(canonicallyEqual("\uFB01", "fi"));
    // canonicalForm yields the composed spelling.
    EXPECT_EQ(canonicalForm(decomposed), composed);
}

// Type and subtype are split on '/', with spaces trimmed and empty segments ignored, so extra
// leading, trailing or doubled slashes are accepted. Three nonempty segments, or fewer than two,
// fail, and case is kept as written.
TEST(HTTPMediaType, ParseTable) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> result;
    };
    const std::vector<Case> cases = {
        {"multipart/form-data; boundary=xyz", std::pair{"multipart", "form-data"}},
        {"text / html", std::pair{"text", "html"}},
        {"text/html/", std::pair{"text", "html"}},
        {"/text/html", std::pair{"text", "html"}},
        {"text//html", std::pair{"text", "html"}},
        {"text/html/x", std::nullopt},
        {"a/b/c/d", std::nullopt},
        {"text", std::nullopt},
        {"/", std::nullopt},
        {"Text/HTML", std::pair{"Text", "HTML"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto m = HTTPMediaType::parse(c.text);
        ASSERT_EQ(m.has_value(), c.result.has_value());
        if (m) {
            EXPECT_EQ(m->type, c.result->first);
            EXPECT_EQ(m->subType, c.result->second);
        }
    }
    const auto form = HTTPMediaType::parse("multipart/form-data; boundary=xyz");
    // Parameter keys are looked up case-insensitively. Equality ignores parameters, so the parsed
    // value with a boundary equals the bare multipartFormData().
    EXPECT_EQ(form->parameters["BOUNDARY"], "xyz");
    EXPECT_TRUE(*form == HTTPMediaType::multipartFormData());
    // Type and subtype compare with case, so the uppercase spelling does not equal textHTML().
    EXPECT_FALSE(*HTTPMediaType::parse("Text/HTML") == HTTPMediaType::textHTML());
}

// Here == is a match, so a "*" subtype accepts any subtype of the same type. description()
// includes a constant's built-in parameters, such as the charset of textPlain().
TEST(HTTPMediaType, MatchingAndText) {
    EXPECT_TRUE(HTTPMediaType::wildcard() == HTTPMediaType::imagePNG());
    EXPECT_TRUE((HTTPMediaType{"*", "plain", {}} == HTTPMediaType::imagePNG()));
    const HTTPMediaType textAny{"text", "*", {}};
    EXPECT_TRUE(textAny == HTTPMediaType::textPlain());
    EXPECT_TRUE(textAny == HTTPMediaType::textCSS());
    EXPECT_FALSE(textAny == HTTPMediaType::imagePNG());
    EXPECT_TRUE((HTTPMediaType::textPlain() == HTTPMediaType{"text", "plain", {}}));
    EXPECT_EQ(HTTPMediaType::textPlain().description(), "text/plain; charset=utf-8");
    EXPECT_EQ(HTTPMediaType::multipartFormData().description(), "multipart/form-data");
    EXPECT_EQ(HTTPMediaType::audioWAV().description(), "audio/wav");
    std::unordered_map<HTTPMediaType, int> byType{{HTTPMediaType{"text", "*", {}}, 1}};
    EXPECT_EQ(byType.count(HTTPMediaType::textPlain()), 0u);
}

// Extension lookups are exact: no case folding, no leading dot, and an extension with a dot inside
// is matched whole. The returned type can differ from the named constant; wav maps to audio/x-wav
// rather than audioWAV().
TEST(FileExtensionTable, Lookups) {
    EXPECT_EQ(HTTPMediaType::fileExtensionTable().size(), 529u);
    EXPECT_EQ(HTTPMediaType::mediaType("jpg")->description(), "image/jpeg");
    EXPECT_FALSE(HTTPMediaType::mediaType("JPG"));
    EXPECT_FALSE(HTTPMediaType::mediaType(".jpg"));
    EXPECT_EQ(HTTPMediaType::mediaType("pcf.Z")->description(), "application/x-font");
    EXPECT_FALSE(HTTPMediaType::mediaType("pcf.z"));
    const auto wav = HTTPMediaType::mediaType("wav");
    EXPECT_EQ(wav->description(), "audio/x-wav");
    EXPECT_FALSE(*wav == HTTPMediaType::audioWAV());
    EXPECT_TRUE(*HTTPMediaType::mediaType("json") == HTTPMediaType::applicationJSON());
    EXPECT_TRUE(HTTPMediaType::mediaType("json")->parameters.empty());
    // Several extensions share one type.
    for (const char* e : {"~", "%", "bak", "old", "sik"})
        EXPECT_EQ(HTTPMediaType::mediaType(e)->description(), "application/x-trash");
    // An empty extension finds nothing.
    EXPECT_FALSE(HTTPMediaType::mediaType(""));
    EXPECT_EQ(HTTPMediaType::mediaType("ts")->description(), "video/MP2T");
    EXPECT_EQ(HTTPMediaType::mediaType("b")->description(), "chemical/x-molconn-Z");
}

// Names lowercase at construction, so any spelling equals the constant, and the constants'
// descriptions are lowercase.
TEST(HTTPHeaders, NamesAndListOperations) {
    EXPECT_EQ(HTTPHeaders::Name::all().size(), 191u);
    EXPECT_EQ(HTTPHeaders::Name("Content-Type"), HTTPHeaders::Name::contentType());
    EXPECT_EQ(HTTPHeaders::Name("CONTENT-TYPE"), HTTPHeaders::Name::contentType());
    EXPECT_EQ(HTTPHeaders::Name::contentType().description(), "content-type");
    EXPECT_EQ(HTTPHeaders::Name::etag().description(), "etag");
    EXPECT_EQ(HTTPHeaders::Name::http2Settings().description(), "http2-settings");
    EXPECT_EQ(HTTPHeaders::Name::cookie2().description(), "cookie2");
    EXPECT_EQ(HTTPHeaders::Name::aIm().description(), "a-im");
    EXPECT_EQ(HTTPHeaders::Name::if_().description(), "if");

    // A name encodes as an object holding its lowercased text. Decoding takes that field as is, so
    // an uppercase field yields a name unequal to the constant, and a missing field fails with
    // keyNotFound.
    auto json = Foundation::JSONEncoder{}.encodeToString(HTTPHeaders::Name::contentType());
    EXPECT_EQ(*json, "{\"lowercased\":\"content-type\"}");
    auto back = Foundation::JSONDecoder{}.decode<HTTPHeaders::Name>(*json);
    EXPECT_EQ(*back, HTTPHeaders::Name::contentType());
    auto upper =
        Foundation::JSONDecoder{}.decode<HTTPHeaders::Name>(std::string_view("{\"lowercased\":\"Content-Type\"}"));
    EXPECT_EQ(upper->lowercased(), "Content-Type");
    EXPECT_NE(*upper, HTTPHeaders::Name::contentType());
    auto missing = Foundation::JSONDecoder{}.decode<HTTPHeaders::Name>(std::string_view("{}"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Foundation::DecodingError::Kind::keyNotFound);

    // Headers keep insertion order and duplicates: first() returns the earliest match, and the
    // subscript returns every match in order.
    HTTPHeaders h{{"content-type", "a"}, {"X-Other", "b"}, {"Content-Type", "c"}};
    EXPECT_EQ(h.first(HTTPHeaders::Name::contentType()), "a");
    EXPECT_EQ(h[HTTPHeaders::Name::contentType()], (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(h.contains(HTTPHeaders::Name::contentType()));
    auto replaced = h;
    // replaceOrAdd drops every matching entry and appends one at the end under the lowercased
    // name.
    replaced.replaceOrAdd(HTTPHeaders::Name::contentType(), "d");
    EXPECT_EQ(replaced, (HTTPHeaders{{"X-Other", "b"}, {"content-type", "d"}}));
    // remove drops every entry whose name matches in any case.
    h.remove(HTTPHeaders::Name::contentType());
    EXPECT_EQ(h, (HTTPHeaders{{"X-Other", "b"}}));
    HTTPHeaders text{{"Host", "a"}, {"accept", "*/*"}};
    // debugDescription joins "name: value" lines with newlines, keeps each name as written and
    // ends without a trailing newline. An empty list gives an empty string.
    EXPECT_EQ(text.debugDescription(), "Host: a\naccept: */*");
    EXPECT_EQ(HTTPHeaders{}.debugDescription(), "");
}

TEST(Authorization, BasicTable) {
    // Puts a single Authorization value into fresh headers and returns what basicAuthorization()
    // parses from it.
    auto header = [](std::string value) {
        HTTPHeaders h;
        h.add("Authorization", std::move(value));
        return h.basicAuthorization();
    };
    // Base64 of the bytes of s, used to build credentials.
    const auto b64 = [](std::string s) { return Foundation::Data::fromString(s).base64EncodedString(); };
    EXPECT_EQ(header("Basic " + b64("user:pass")), (BasicAuthorization{"user", "pass"}));
    // RFC 7617: the password is everything after the first colon.
    EXPECT_EQ(header("Basic " + b64("user:pa:ss")), (BasicAuthorization{"user", "pa:ss"}));
    // Only the first colon splits, so a second colon starts the password.
    EXPECT_EQ(header("Basic " + b64("user::pass")), (BasicAuthorization{"user", ":pass"}));
    EXPECT_EQ(header("Basic " + b64("user:")), (BasicAuthorization{"user", ""}));
    // Credentials without a colon are refused, and so are a lowercase scheme, whitespace or a
    // newline after the encoded text, and credentials that are not valid UTF-8.
    EXPECT_FALSE(header("Basic " + b64("nocolon")));
    EXPECT_FALSE(header("basic " + b64("user:pass")));
    EXPECT_FALSE(header("Basic " + b64("user:pass") + " "));
    EXPECT_FALSE(header("Basic " + b64("user:pass") + "\n"));
    EXPECT_FALSE(header("Basic " + b64("us\xFF:pass")));
    EXPECT_EQ(header("xx Basic " + b64("u:p")), (BasicAuthorization{"u", "p"}));

    HTTPHeaders h{{"AUTHORIZATION", "old"}, {"Host", "x"}};
    // Setting removes any existing Authorization in any case and appends the new one under the
    // lowercase name, after the other headers. Passing nullopt removes it without adding anything.
    h.setBasicAuthorization(BasicAuthorization{"user", "pa:ss"});
    EXPECT_EQ(h, (HTTPHeaders{{"Host", "x"}, {"authorization", "Basic " + b64("user:pa:ss")}}));
    EXPECT_EQ(h.basicAuthorization(), (BasicAuthorization{"user", "pa:ss"}));
    h.setBasicAuthorization(std::nullopt);
    EXPECT_FALSE(h.contains("authorization"));
}

TEST(Authorization, BearerTable) {
    // Adds each value as its own Authorization entry and returns the parsed bearer token.
    auto bearer = [](std::vector<std::string> values) {
        HTTPHeaders h;
        for (auto& v : values) h.add("Authorization", v);
        return h.bearerAuthorization();
    };
    EXPECT_EQ(bearer({"Bearer abc"})->token, "abc");
    // The token is everything after "Bearer ", so an extra space stays in it and an empty token is
    // accepted.
    EXPECT_EQ(bearer({"Bearer  abc"})->token, " abc");
    EXPECT_EQ(bearer({"Bearer "})->token, "");
    EXPECT_FALSE(bearer({"bearer abc"}));
    EXPECT_EQ(bearer({"Token Bearer xyz"})->token, "xyz");
    // With a Basic value before the Bearer one, no bearer token is returned; with no Authorization
    // header at all, none either.
    EXPECT_FALSE(bearer({"Basic dTpw", "Bearer abc"}));
    EXPECT_FALSE(bearer({}));
    HTTPHeaders h{{"Authorization", "a"}, {"authorization", "b"}, {"Host", "x"}};
    // Like the Basic setter, this replaces every Authorization entry with one lowercase entry at
    // the end.
    h.setBearerAuthorization(BearerAuthorization{"tok"});
    EXPECT_EQ(h, (HTTPHeaders{{"Host", "x"}, {"authorization", "Bearer tok"}}));
    h.setBearerAuthorization(std::nullopt);
    EXPECT_EQ(h, (HTTPHeaders{{"Host", "x"}}));
}
