/*
 * Tests the streaming multipart decoder and MultipartResult lookups. Reference bodies come from
 * curl (captured by the server itself) and from Python's email package; each is decoded whole,
 * split at every single offset, and fed byte by byte, and every result must equal busboy's reading
 * under node. Further cases cover preamble, epilogue and padding, failures, extension rules for
 * temporary files, cleanup of the temporary folder, lookups by name, and a write that fails at a
 * file-size limit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>

#include "HTTPServer/HTTPHeaderValue.hpp"
#include "HTTPServer/HTTPServer.hpp"
#include "HTTPServer/MultipartDecoder.hpp"
#include "TestSupport/Loopback.hpp"
#include "TestSupport/Process.hpp"

using namespace HTTPServer;
using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// A view over the string's bytes without a copy; it is valid only while the string lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct SimplePart {
    std::string name;
    std::optional<std::string> filename;
    std::string data;
    bool operator==(const SimplePart&) const = default;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reduces each part to name, filename parameter and content; a part's content comes from memory
// or, for a file part, from its temporary file.
std::vector<SimplePart> simplify(const MultipartResult& result) {
    std::vector<SimplePart> out;
    for (const auto& p : result.parts) {
        SimplePart s{p.name().value_or(""), std::nullopt, ""};
        if (auto d = HTTPHeaderValue::parse(p.headers.first(HTTPHeaders::Name::contentDisposition()).value_or(""))) {
            if (auto f = d->parameters["filename"]) s.filename = *f;
        }
        if (auto d = p.data()) s.data = d->toString();
        if (auto u = p.fileURL()) s.data = slurp(u->path());
        out.push_back(std::move(s));
    }
    return out;
}

// Decodes the body in the given pieces; the parts, or the error text.
std::expected<std::vector<SimplePart>, std::string> decodeInPieces(const std::string& boundary, const std::string& body,
                                                                   const std::vector<std::size_t>& cuts) {
    MultipartDecoder decoder(boundary);
    std::size_t from = 0;
    // Captures from by reference, so each call sees the offset the loop last stored.
    auto feed = [&](std::size_t to) -> bool {
        return decoder.decode(bytes(std::string_view(body).substr(from, to - from))).has_value();
    };
    for (auto cut : cuts) {
        if (!feed(cut)) return std::unexpected("decode failed");
        from = cut;
    }
    if (!feed(body.size())) return std::unexpected("decode failed");
    auto result = decoder.finish();
    // Decode errors collapse to one text, while finish errors keep their own description, which
    // the failure cases show.
    if (!result) return std::unexpected(result.error().localizedDescription());
    return simplify(*result);
}

// busboy's reading of the same bytes.
std::vector<SimplePart> busboyParts(const std::string& boundary, const std::string& body) {
    // The body goes through a temporary file because it may hold NUL and arbitrary bytes that a
    // command line cannot carry.
    const auto path = fs::temp_directory_path() / ("busboy-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(path, std::ios::binary) << body;
    const auto r =
        run("node " SONAVEL_SOURCE_DIR "/testing/node/busboy-parse.js '" + boundary + "' < " + path.string());
    fs::remove(path);
    EXPECT_EQ(r.status, 0) << r.output;
    // The script's output is a JSON array of objects with name, an optional filename and base64
    // data.
    auto tree = Foundation::JSONTree::parse(r.output);
    EXPECT_TRUE(tree) << r.output;
    std::vector<SimplePart> out;
    if (!tree) return out;
    auto root = tree->decodingRoot();
    EXPECT_TRUE(root.isArray()) << r.output;
    if (!root.isArray()) return out;
    for (const auto& e : root.elements()) {
        SimplePart p{e.decode<std::string>("name"), e.decodeIfPresent<std::string>("filename"), ""};
        p.data = Foundation::Data::fromBase64(e.decode<std::string>("data"))->toString();
        out.push_back(std::move(p));
    }
    return out;
}

// For a 10-byte body, this is one whole decode, 9 decodes split at one offset each, and one decode
// in 10 one-byte pieces, all compared with busboy.
void compareEverySplit(const std::string& boundary, const std::string& body) {
    const auto reference = busboyParts(boundary, body);
    // An empty reference would make every comparison pass trivially.
    ASSERT_FALSE(reference.empty());
    const auto whole = decodeInPieces(boundary, body, {});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, reference);
    for (std::size_t i = 1; i < body.size(); ++i) {
        const auto split = decodeInPieces(boundary, body, {i});
        ASSERT_TRUE(split) << "split at " << i;
        ASSERT_EQ(*split, reference) << "split at " << i;
    }
    // And byte by byte.
    std::vector<std::size_t> all;
    for (std::size_t i = 1; i < body.size(); ++i) all.push_back(i);
    const auto bytewise = decodeInPieces(boundary, body, all);
    ASSERT_TRUE(bytewise);
    EXPECT_EQ(*bytewise, reference);
}

// Two times in three a random byte is added, otherwise a fragment that resembles delimiter pieces;
// the result can overshoot n by a few bytes.
std::string awkwardBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    const std::string pieces[] = {"\r\n", "--", "\r\n--", "\r", "-", "x", "\0", "\xFF"};
    while (out.size() < n) {
        if (rng() % 3 == 0)
            out += pieces[rng() % 8];
        else
            out += static_cast<char>(rng() % 256);
    }
    return out;
}

} // namespace

// Bodies written by curl -F, captured by our own server, parsed by us and by busboy.
TEST(MultipartReference, CurlBodiesAtEverySplit) {
    // The handler stores the raw body and Content-Type, so curl's exact bytes and boundary reach
    // the decoder.
    std::string captured, contentType;
    HTTPServer::HTTPServer server;
    server.post("/capture",
                [&](const std::shared_ptr<Request>& r) -> std::expected<HTTPServerResponse, Foundation::Error> {
                    auto body = r->readBodyData();
                    if (!body) return std::unexpected(body.error());
                    captured = body->toString();
                    contentType = r->headers.first("content-type").value_or("");
                    return HTTPServerResponse(200);
                });
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const auto dir = fs::temp_directory_path() / ("curl-bodies-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "song.mp3", std::ios::binary) << awkwardBytes(1500, 1);
    std::ofstream(dir / "meta.json", std::ios::binary)
        << "{\"identifier\":\"s1\",\"title\":\"Caf\xC3\xA9 & \\\"quotes\\\"\"}";
    const auto url = "http://127.0.0.1:" + std::to_string(server.localEndpoints().at(0).port) + "/capture";
    // The empty Expect header makes curl send the body at once; "<" sends a file's content as a
    // field value, "@" uploads it as a file, and "subtitle=" gives an empty field.
    const auto r = run("curl -s -H 'Expect:' -F 'title=Hello w\xC3\xB6rld' -F 'subtitle=' -F 'song_container=<" +
                       (dir / "meta.json").string() + ";type=application/json' -F 'file=@" +
                       (dir / "song.mp3").string() + ";type=application/octet-stream' " + url);
    ASSERT_EQ(r.status, 0);
    server.stop();
    fs::remove_all(dir);
    const auto type = HTTPMediaType::parse(contentType);
    ASSERT_TRUE(type);
    // The boundary is curl's own choice, read from the captured Content-Type.
    const auto boundary = *type->parameters["boundary"];
    compareEverySplit(boundary, captured);
    const auto parts = *decodeInPieces(boundary, captured, {});
    // Four -F options give four parts, and the uploaded file is the last.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[3].filename, "song.mp3");
}

// Bodies written by Python's email package (a different writer: other boundary style, headers).
TEST(MultipartReference, PythonBodiesAtEverySplit) {
    // The seed makes the random file data repeatable; the data ends in CRLF, "--" and the first
    // five characters of the boundary, a near-delimiter the decoder must keep as content.
    const std::string script =
        "import sys, random\n"
        "from email.mime.multipart import MIMEMultipart\n"
        "from email.mime.application import MIMEApplication\n"
        "from email.mime.text import MIMEText\n"
        "from email import policy\n"
        "random.seed(7)\n"
        "m = MIMEMultipart('form-data')\n"
        "m.set_boundary('===============7130492866171429213==')\n"
        "t = MIMEText('line one\\r\\nline two', 'plain', 'utf-8')\n"
        "t.add_header('Content-Disposition', 'form-data', name='title')\n"
        "m.attach(t)\n"
        "data = bytes(random.getrandbits(8) for _ in range(1200)) + b'\\r\\n--' + m.get_boundary().encode()[:5]\n"
        "a = MIMEApplication(data, 'octet-stream', _encoder=lambda p: None)\n"
        "a.add_header('Content-Disposition', 'form-data', name='file', filename='x y.flac')\n"
        "m.attach(a)\n"
        "raw = m.as_bytes(policy=policy.HTTP)\n"
        "head, body = raw.split(b'\\r\\n\\r\\n', 1)\n"
        "sys.stdout.buffer.write(m.get_boundary().encode() + b'\\n' + body)\n";
    const auto path = fs::temp_directory_path() / ("mp-" + std::to_string(::getpid()) + ".py");
    std::ofstream(path) << script;
    const auto r = run("/usr/bin/python3 " + path.string());
    fs::remove(path);
    ASSERT_EQ(r.status, 0);
    // The script writes the boundary, a newline, then the body with its head removed.
    const auto nl = r.output.find('\n');
    const auto boundary = r.output.substr(0, nl);
    const auto body = r.output.substr(nl + 1);
    compareEverySplit(boundary, body);
}

TEST(MultipartDecoder, PreambleEpilogueAndPadding) {
    // The preamble and epilogue must be ignored, and the second part's content is empty because
    // its CRLF belongs to the delimiter.
    const std::string body = "preamble text\r\n--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
                             "--b\r\nContent-Disposition: form-data; name=a2\r\n\r\n\r\n--b--\r\nepilogue --b\r\n";
    compareEverySplit("b", body);
    // Transport padding after a boundary (RFC 2046), which busboy does not accept.
    const auto padded = decodeInPieces("b", "--b \t\r\nContent-Disposition: form-data; name=x\r\n\r\n1\r\n--b--", {});
    ASSERT_TRUE(padded);
    EXPECT_EQ(*padded, (std::vector<SimplePart>{{"x", std::nullopt, "1"}}));
}

TEST(MultipartDecoder, Failures) {
    struct Case {
        std::string body;
        std::string why;
    };
    // Each body fails for the reason named beside it.
    const std::vector<Case> cases = {
        {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", "truncated in a body"},
        {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n--b\r\n", "no closing delimiter"},
        {"--b\r\nno colon here\r\n\r\nabc\r\n--b--", "malformed header"},
        {"--bX\r\n\r\n--b--", "junk after the boundary"},
        {"", "empty body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(decodeInPieces("b", c.body, {}));
    }
    // An empty boundary is refused.
    EXPECT_FALSE(decodeInPieces("", "----\r\n", {}));
}

TEST(MultipartDecoder, FileNamesAndExtensions) {
    // Only the text after the last dot counts, and a trailing dot is ignored.
    EXPECT_EQ(MultipartDecoder::safeExtension("photo.JPG"), "JPG");
    EXPECT_EQ(MultipartDecoder::safeExtension("archive.tar.gz"), "gz");
    EXPECT_EQ(MultipartDecoder::safeExtension("photo.jpg."), "jpg");
    // Refused: no extension, a slash, 17 characters, a space, a non-ASCII byte, or a NUL.
    for (const std::string& bad :
         std::vector<std::string>{"README", ".profile", "", "a./b", "a.b/c", "a.12345678901234567", "a.m p3",
                                  "a.\xC3\xA9", std::string("x.mp3\0", 6)}) {
        EXPECT_FALSE(MultipartDecoder::safeExtension(bad)) << bad;
    }
    auto one = [](std::string headers, std::string content = "abc") {
        return "--b\r\n" + headers + "\r\n\r\n" + content + "\r\n--b--\r\n";
    };
    // A file part whose name has no usable extension fails with the temporary-file error.
    MultipartDecoder decoder("b");
    // The last dot is in "..", so the extension would be "/etc/passwd", which contains a slash and
    // is refused.
    auto r = decoder.decode(bytes(one("Content-Disposition: form-data; name=f; filename=\"../../etc/passwd\"")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().nsError().domain, "co.quillstream.sonavel-connect");
    EXPECT_EQ(r.error().nsError().code, -2231);
    // After a failure the decoder stays failed.
    auto again = decoder.decode(bytes("--b--")); // every later chunk fails the same way
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().nsError().code, -2231);

    // FILENAME in any case and in any header line makes a file part; the file is 0600, ours.
    MultipartDecoder upper("b");
    std::vector<std::string> seen;
    // onPart runs once per completed part, here only for "f".
    upper.onPart = [&](const MultipartPart& p) { seen.push_back(p.name().value_or("")); };
    // The filename parameter is found in any header and in any case; the first one in header
    // order, "photo.JPG", sets the extension.
    ASSERT_TRUE(upper.decode(bytes(one(
        "Content-Disposition: form-data; name=f\r\nX-Other: x; FileName=photo.JPG\r\nX-Third: y; filename=b.txt"))));
    auto result = upper.finish();
    ASSERT_TRUE(result);
    ASSERT_EQ(seen, std::vector<std::string>{"f"});
    const auto url = result->fileURL("f");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->path().ends_with(".JPG"));
    EXPECT_EQ(slurp(url->path()), "abc");
    struct stat st {};
    ASSERT_EQ(::stat(url->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // All three header lines are kept on the part.
    EXPECT_EQ(result->parts[0].headers.size(), 3u);
    // A file part holds no in-memory data.
    EXPECT_FALSE(result->data("f"));
    const auto folder = upper.directory()->path();
    // The folder lives as long as the decoder, so the file remains readable after finish.
    EXPECT_TRUE(fs::exists(folder));
}

TEST(MultipartDecoder, TemporaryFilesGoWithTheirFolder) {
    fs::path folder, file;
    {
        MultipartDecoder decoder("b");
        ASSERT_TRUE(
            decoder.decode(bytes("--b\r\nContent-Disposition: form-data; name=f; filename=a.bin\r\n\r\npartial")));
        folder = decoder.directory()->path();
        // The file is created as soon as the part's content begins, before the part ends.
        ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
        EXPECT_FALSE(decoder.finish()); // unfinished part: failure, not a silent success
    }
    // Destroying the decoder removes its folder and the file in it.
    EXPECT_FALSE(fs::exists(folder));
}

TEST(MultipartResult, LookupByName) {
    MultipartResult result;
    // Names are looked up exactly: case matters, and the first part with a name wins even when it
    // has the wrong kind.
    result.parts.push_back(
        {HTTPHeaders{{"Content-Disposition", "form-data; name=title"}}, Foundation::Data::fromString("Hello")});
    result.parts.push_back(
        {HTTPHeaders{{"content-disposition", "form-data; Name=\"a\""}, {"Content-Disposition", "form-data; name=zzz"}},
         Foundation::URL::fileURL("/tmp/x")});
    result.parts.push_back(
        {HTTPHeaders{{"Content-Disposition", "form-data; name=a"}}, Foundation::Data::fromString("data")});
    result.parts.push_back({HTTPHeaders{{"Content-Disposition", "form-data; name=bin"}}, Foundation::Data{0xFF, 0x41}});
    result.parts.push_back(
        {HTTPHeaders{{"Content-Disposition", "form-data; name=json"}}, Foundation::Data::fromString("[1,2]")});
    result.parts.push_back({HTTPHeaders{{"X", "y"}}, Foundation::Data::fromString("nameless")});
    EXPECT_EQ(result.string("title"), "Hello");
    EXPECT_FALSE(result.fileURL("title"));
    EXPECT_FALSE(result.string("Title"));
    EXPECT_FALSE(result.data("a")); // the first part named a is a file
    EXPECT_EQ(result.fileURL("a")->path(), "/tmp/x");
    EXPECT_FALSE(result.string("zzz"));
    // The bytes are not valid UTF-8, so string fails while data succeeds.
    EXPECT_FALSE(result.string("bin"));
    EXPECT_EQ(result.data("bin"), (Foundation::Data{0xFF, 0x41}));
    EXPECT_EQ(result.decode<std::vector<int>>("json"), (std::vector<int>{1, 2}));
    EXPECT_FALSE(result.decode<std::vector<int>>("title"));
    // A part without a Content-Disposition header has no name.
    EXPECT_FALSE(result.parts[5].name());
}

TEST(MultipartResult, CanonicallyEquivalentNamesMatch) {
    MultipartResult result;
    result.parts.push_back({HTTPHeaders{{"Content-Disposition", "form-data; name=\"caf\u00E9\""}},
                            Foundation::Data::fromString("composed")});
    result.parts.push_back({HTTPHeaders{{"Content-Disposition", "form-data; name=\"e\u0301t\u00E9\""}},
                            Foundation::Data::fromString("mixed")});
    EXPECT_EQ(result.string("caf\u00E9"), "composed");
    // A precomposed é and e followed by U+0301 match, so names compare by canonical equivalence
    // and not by bytes.
    EXPECT_EQ(result.string("cafe\u0301"), "composed");
    EXPECT_EQ(result.string("\u00E9te\u0301"), "mixed");
    EXPECT_FALSE(result.string("CAF\u00C9")); // case still matters
    EXPECT_FALSE(result.string("cafe"));
}

#include <csignal>
#include <sys/resource.h>

// A write that fails (here: past the file-size limit) fails the decoding; nothing reports success.
TEST(MultipartDecoder, FailedWriteFailsTheBody) {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    MultipartDecoder decoder("b");
    rlimit tight = saved;
    // 16 bytes is less than the 100-byte content, so writing the temporary file fails.
    tight.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const auto r = decoder.decode(bytes("--b\r\nContent-Disposition: form-data; name=f; filename=a.bin\r\n\r\n" +
                                        std::string(100, 'x') + "\r\n--b--\r\n"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the signal are restored before any assertion, so a failed assertion cannot
    // leave them changed for later tests.
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().nsError().domain, "NSPOSIXErrorDomain");
    // The failure also persists through finish, so nothing reports success.
    EXPECT_FALSE(decoder.finish());
}
