// The streamed multipart body: exact layout, chunking, file names, missing and unreadable files,
// and rebuilding from the first byte.

#include <filesystem>

#include <gtest/gtest.h>

#include "SonavelConnect/FileReadError.hpp"
#include "SonavelConnect/Multipart.hpp"
#include "TransferFixtures.hpp"

using namespace SonavelConnect;
using namespace SonavelConnect::ConnectFixtures;

namespace {

// A fixed boundary lets the expected body be written out as plain text.
const std::string B = "5F0A1E2C-0000-4000-8000-00000000ABCD";
const Foundation::Data json = Foundation::Data::fromString(R"({"identifier":"x","title":"T"})");

// Builds by hand the body the stream must produce. It has a title part, an optional subtitle part,
// the JSON part with its content type, an optional file part and the closing boundary. Each part
// ends in CRLF before the next boundary line.
std::string expectedBody(const std::string& title, const std::optional<std::string>& subtitle,
                         const std::optional<std::pair<std::string, std::string>>& file) {
    std::string s = "--" + B + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n" + title + "\r\n";
    // An empty subtitle still makes a part; only nullopt leaves it out.
    if (subtitle) s += "--" + B + "\r\nContent-Disposition: form-data; name=\"subtitle\"\r\n\r\n" + *subtitle + "\r\n";
    s += "--" + B +
         "\r\nContent-Disposition: form-data; name=\"song_container\"\r\nContent-Type: application/json\r\n\r\n" +
         json.toString() + "\r\n";
    if (file) {
        // Unlike the other parts, the file part's name parameter is not quoted. file->first must
        // already be in its escaped form.
        s += "--" + B + "\r\nContent-Disposition: form-data; name=file; filename=\"" + file->first +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file->second + "\r\n";
    }
    return s + "--" + B + "--\r\n";
}

TEST(MultipartBody, LayoutAndChunksForEachShapeOfInput) {
    TempFolder dir;
    struct Case {
        const char* label;
        std::string title;
        std::optional<std::string> subtitle;
        // With no size there is no file part. A size writes a patterned file of that many bytes.
        std::optional<std::size_t> fileSize;
        // The expected sizes of the chunks that carry file bytes. Files go in pieces of at most
        // one MiB, so MiB + 1 gives {MiB, 1} and an empty file gives none.
        std::vector<std::size_t> fileChunks;
    };
    const std::size_t MiB = 1048576;
    const std::vector<Case> cases = {
        {"no subtitle, no file", "Title", std::nullopt, std::nullopt, {}},
        {"empty subtitle still makes its part", "Title", "", std::nullopt, {}},
        {"empty title", "", "Sub", std::nullopt, {}},
        {"quotes in title pass unchanged", "a \"b\" c", "x\"y", std::nullopt, {}},
        {"empty file gives no file chunk", "T", "S", 0, {}},
        {"small file", "T", "S", 1000, {1000}},
        {"exactly one MiB is one chunk", "T", std::nullopt, MiB, {MiB}},
        {"one MiB and a byte is two chunks", "T", std::nullopt, MiB + 1, {MiB, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<Foundation::URL> url;
        std::optional<std::pair<std::string, std::string>> file;
        if (c.fileSize) {
            const auto contents = patterned(*c.fileSize);
            url = Foundation::URL::fileURL(dir.write("song.mp3", contents).string());
            file = std::pair<std::string, std::string>("song.mp3", contents);
        }
        auto stream = multipartBodyStream(c.title, c.subtitle, url, "song_container", json, B);
        ASSERT_TRUE(stream);
        EXPECT_FALSE((*stream)->isOpen);
        const auto body = pull(**stream);
        EXPECT_FALSE(body.failed);
        EXPECT_EQ(body.bytes, expectedBody(c.title, c.subtitle, file));
        EXPECT_FALSE((*stream)->isOpen) << "the end of the body closes the stream";
        // Block pieces are one chunk each; the file's chunks sit between the file head and the CRLF.
        const std::size_t blocks = 3 + (c.subtitle ? 1 : 0) + (c.fileSize ? 2 : 0);
        ASSERT_EQ(body.chunkSizes.size(), blocks + c.fileChunks.size());
        if (c.fileSize) {
            const std::size_t first = 1 + (c.subtitle ? 1 : 0) + 2; // title, subtitle, JSON, file head
            for (std::size_t i = 0; i < c.fileChunks.size(); ++i)
                EXPECT_EQ(body.chunkSizes[first + i], c.fileChunks[i]);
        }
    }
}

TEST(MultipartBody, FileNamesCannotBreakTheHeaderLine) {
    struct Case {
        std::string name;
        std::string sent;
    };
    // Each quote and backslash gets a backslash in front. CR, LF, tab and DEL become %XX, while a
    // plain % stays as it is. So no name can close the quoted value or start a new header line.
    const std::vector<Case> cases = {
        {"plain.mp3", "plain.mp3"},
        {"say \"hi\".mp3", "say \\\"hi\\\".mp3"},
        {"back\\slash.mp3", "back\\\\slash.mp3"},
        {"a\\\"b.mp3", "a\\\\\\\"b.mp3"},
        {"end\\", "end\\\\"},
        {"Beyonc\xC3\xA9 \xE2\x80\x93 \xE6\x97\xA5.flac", "Beyonc\xC3\xA9 \xE2\x80\x93 \xE6\x97\xA5.flac"},
        {"a\r\nContent-Type: text-html\r\n.mp3", "a%0D%0AContent-Type: text-html%0D%0A.mp3"},
        {"tab\there\x7F.mp3", "tab%09here%7F.mp3"},
        {"100%.mp3", "100%.mp3"},
        // Names are bytes; the header is UTF-8 text. Each byte that is not UTF-8 goes as U+FFFD,
        // then the escapes apply as to any name. The file is still read by its own name.
        {"caf\xE9.mp3", "caf\xEF\xBF\xBD.mp3"},
        {"\x93say \"hi\"\x94.mp3", "\xEF\xBF\xBDsay \\\"hi\\\"\xEF\xBF\xBD.mp3"},
        {"Gr\xC3\xBC\xC3.wav", "Gr\xC3\xBC\xEF\xBF\xBD.wav"},
        {"end\xE2\x82", "end\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\\\xAF\r.mp3", "\xEF\xBF\xBD\\\\\xEF\xBF\xBD%0D.mp3"},
    };
    TempFolder dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each name is a real file on disk, so the stream can open it by its raw bytes while the
        // header carries the escaped text.
        const auto path = dir.write(c.name, "abc");
        const auto url = Foundation::URL::fileURL(path.string());
        // multipartFileName alone gives the header's form of the name. The body check then
        // confirms the stream writes that same string.
        EXPECT_EQ(multipartFileName(url), c.sent);
        auto stream = multipartBodyStream("T", std::nullopt, url, "song_container", json, B);
        ASSERT_TRUE(stream);
        const auto body = pull(**stream);
        EXPECT_EQ(body.bytes, expectedBody("T", std::nullopt, std::pair<std::string, std::string>(c.sent, "abc")));
    }
}

// Both a missing path and a directory are refused when the stream is made, before any byte is
// produced, with the same not-found FileReadError text.
TEST(MultipartBody, MissingFileOrDirectoryIsRefusedAtCreation) {
    TempFolder dir;
    for (const auto& path : {dir.path() / "missing.mp3", dir.path()}) {
        auto stream = multipartBodyStream("T", "S", Foundation::URL::fileURL(path.string()), "song_container", json, B);
        ASSERT_FALSE(stream);
        ASSERT_TRUE(stream.error().is<FileReadError>());
        EXPECT_EQ(stream.error().localizedDescription(),
                  "The file could not be found. It may have been moved or deleted.");
    }
}

// Removing the file after creation lets the four parts before the file body go out, then reading
// fails. The stream ends closed rather than left open.
TEST(MultipartBody, FileRemovedAfterCreationFailsAfterTheFileHead) {
    TempFolder dir;
    const auto path = dir.write("gone.mp3", "data");
    auto stream = multipartBodyStream("T", "S", Foundation::URL::fileURL(path.string()), "song_container", json, B);
    ASSERT_TRUE(stream);
    std::filesystem::remove(path);
    const auto body = pull(**stream);
    EXPECT_TRUE(body.failed);
    EXPECT_EQ(body.chunkSizes.size(), 4u) << "title, subtitle, JSON and file head come before the failure";
    EXPECT_FALSE((*stream)->isOpen);
}

TEST(MultipartBody, ReadErrorAfterOpeningFailsInsteadOfEndingTheBodyEarly) {
    // /proc/self/mem is a regular file that opens, but reading its first page fails with EIO.
    const auto url = Foundation::URL::fileURL("/proc/self/mem");
    auto stream = multipartBodyStream("T", std::nullopt, url, "song_container", json, B);
    ASSERT_TRUE(stream);
    (*stream)->open();
    std::optional<Foundation::Error> failure;
    std::string sent;
    // Ten reads at most bound the loop. It stops at the first error, and every chunk before that
    // must be non-empty. So a failed read is never passed off as the end of the file.
    for (int i = 0; i < 10 && (*stream)->isOpen; ++i) {
        auto chunk = (*stream)->readChunk();
        if (!chunk) {
            failure = chunk.error();
            break;
        }
        sent.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        ASSERT_FALSE(chunk->empty()) << "the body must not end as if the file were empty";
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->is<FileReadError>());
    // The closing boundary never went out, so a receiver cannot take the cut body as complete.
    EXPECT_EQ(sent.find("--" + B + "--"), std::string::npos);
}

TEST(MultipartBody, ResetRebuildsTheSameBodyFromTheFirstByte) {
    TempFolder dir;
    // 3 MiB + 17 bytes makes four file chunks. The five reads below (title, subtitle, JSON, file
    // head, first file chunk) stop inside the file.
    const auto contents = patterned(3 * 1048576 + 17);
    const auto url = Foundation::URL::fileURL(dir.write("song.flac", contents).string());
    auto stream = multipartBodyStream("T", "S", url, "song_container", json, B);
    ASSERT_TRUE(stream);
    const auto whole = pull(**stream).bytes;
    // Stop in the middle of the file, then reset: the next read starts again with the title part.
    (*stream)->reset();
    (*stream)->open();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*stream)->readChunk());
    (*stream)->reset();
    // reset leaves the stream closed, as it was after creation, so pull must open it again.
    EXPECT_FALSE((*stream)->isOpen);
    const auto again = pull(**stream);
    EXPECT_EQ(again.bytes, whole);
    EXPECT_EQ(again.bytes, expectedBody("T", "S", std::pair<std::string, std::string>("song.flac", contents)));
}

// writeMultipartBodyFile must write exactly the bytes the stream yields for the same inputs and
// boundary.
TEST(MultipartBody, WrittenToAFileEqualsTheStream) {
    TempFolder dir;
    const auto url = Foundation::URL::fileURL(dir.write("song.mp3", patterned(5000)).string());
    const std::string boundary = Foundation::UUID().uuidString();
    auto stream = multipartBodyStream("T", "S", url, "song_container", json, boundary);
    ASSERT_TRUE(stream);
    auto file = writeMultipartBodyFile("T", "S", url, "song_container", json, boundary);
    ASSERT_TRUE(file);
    std::ifstream in(file->path(), std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(written, pull(**stream).bytes);
    std::filesystem::remove(file->path());
    auto missing = writeMultipartBodyFile("T", "S", Foundation::URL::fileURL((dir.path() / "nope").string()), "c", json,
                                          Foundation::UUID().uuidString());
    EXPECT_FALSE(missing) << "an unreadable asset fails and leaves no partial file";
}

// The body as Python's email package and busboy read it: the parts, names, file name and
// bytes come back intact.
TEST(MultipartBody, ReferenceParsersReadTheBody) {
    TempFolder dir;
    // Non-ASCII UTF-8 and quotes in the name, and a file over one MiB so the bytes span two
    // chunks. The external parsers must still find each part boundary where the stream put it.
    const std::string name = "Caf\xC3\xA9 \"Live\" \xE2\x80\x94 2.mp3";
    const auto contents = patterned(1048576 + 4321, 3);
    const auto url = Foundation::URL::fileURL(dir.write(name, contents).string());
    const std::string boundary = Foundation::UUID().uuidString();
    const auto record = Foundation::Data::fromString(R"({"identifier":"A","title":"Caf\u00e9 & \"Live\""})");
    auto stream = multipartBodyStream("Caf\xC3\xA9 Title", "Sub \"x\"", url, "song_container", record, boundary);
    ASSERT_TRUE(stream);
    const auto bodyPath = dir.write("body.bin", pull(**stream).bytes);

    // The script's output holds each part's bytes in base64. So the test looks for the base64 of
    // each expected value, and binary file bytes can be matched as text.
    const auto python =
        runCommand("/usr/bin/python3 " + quoted(std::string(TRANSFER_TEST_DIR) + "/parse_multipart.py") + " " +
                   boundary + " " + quoted(bodyPath.string()));
    const auto b64 = [](const std::string& s) { return Foundation::Data::fromString(s).base64EncodedString(); };
    EXPECT_NE(python.find("\"name\": \"title\""), std::string::npos) << python;
    EXPECT_NE(python.find(b64("Caf\xC3\xA9 Title")), std::string::npos) << python;
    EXPECT_NE(python.find(b64("Sub \"x\"")), std::string::npos) << python;
    EXPECT_NE(python.find(b64(record.toString())), std::string::npos) << python;
    EXPECT_NE(python.find(b64(contents)), std::string::npos) << "file bytes intact";
    EXPECT_NE(python.find("\"filename\": \"Caf\\u00e9 \\\"Live\\\" \\u2014 2.mp3\""), std::string::npos)
        << python.substr(0, 400);

    // busboy is checked only where node and the script exist. Otherwise only the Python parser is
    // used.
    if (std::filesystem::exists("/usr/bin/node") && std::filesystem::exists(BUSBOY_SCRIPT)) {
        const auto node =
            runCommand("/usr/bin/node " + quoted(BUSBOY_SCRIPT) + " " + boundary + " < " + quoted(bodyPath.string()));
        EXPECT_EQ(node.find("\"error\""), std::string::npos) << node.substr(0, 300);
        EXPECT_NE(node.find(b64(contents)), std::string::npos) << "file bytes intact through busboy";
        EXPECT_NE(node.find(b64(record.toString())), std::string::npos);
        EXPECT_NE(node.find("\"name\":\"file\""), std::string::npos);
        // busboy reads header parameters as Latin-1 by default: the quote is unescaped, the
        // UTF-8 bytes arrive one character each.
        EXPECT_NE(node.find("\\\"Live\\\""), std::string::npos) << node.substr(0, 300);
    }
}

// Names holding backslashes and quotes arrive as written through Python's email package and
// busboy (which is told to keep the name whole: by default it strips what looks like a folder).
TEST(MultipartBody, NamesWithBackslashesArriveAsWritten) {
    // ASCII names mixing backslashes and quotes, one of them ending in a backslash. A parser that
    // misreads the escapes would cut these short or run past the closing quote.
    const std::vector<std::string> names = {"a\\\"b.mp3", "end\\", "x\\\\\"\\.mp3", "\\\"\"\\"};
    TempFolder dir;
    std::filesystem::create_directories(dir.path() / "files");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto url = Foundation::URL::fileURL(dir.write("files/" + name, "abc").string());
        const std::string boundary = Foundation::UUID().uuidString();
        auto stream = multipartBodyStream("T", std::nullopt, url, "song_container", json, boundary);
        ASSERT_TRUE(stream);
        const auto bodyPath = dir.write("body.bin", pull(**stream).bytes);
        const auto python =
            runCommand("/usr/bin/python3 " + quoted(std::string(TRANSFER_TEST_DIR) + "/parse_multipart.py") + " " +
                       boundary + " " + quoted(bodyPath.string()));
        // The names are ASCII: as JSON they only gain a backslash before each quote and backslash.
        std::string asJSON = "\"";
        for (const char c : name) {
            if (c == '"' || c == '\\') asJSON += '\\';
            asJSON += c;
        }
        asJSON += '"';
        // Matching up to the closing brace rejects a name that arrived with extra characters after
        // it.
        EXPECT_NE(python.find("\"filename\": " + asJSON + "}"), std::string::npos) << python;

        const std::filesystem::path modules = std::filesystem::path(BUSBOY_SCRIPT).parent_path() / "node_modules";
        // This runs only where busboy is installed beside BUSBOY_SCRIPT. NODE_PATH points node at
        // that node_modules folder.
        if (std::filesystem::exists("/usr/bin/node") && std::filesystem::exists(modules / "busboy")) {
            const auto node = runCommand("NODE_PATH=" + quoted(modules.string()) + " /usr/bin/node " +
                                         quoted(std::string(TRANSFER_TEST_DIR) + "/busboy_file_names.js") + " " +
                                         boundary + " < " + quoted(bodyPath.string()));
            // The whole output must be a JSON array holding just this one name.
            EXPECT_EQ(node, "[" + asJSON + "]");
        }
    }
}

} // namespace
