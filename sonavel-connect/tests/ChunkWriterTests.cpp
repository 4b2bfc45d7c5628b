/*
 * Tests ChunkWriter, which queues blocks and files as pieces and hands them out one chunk per
 * nextChunk call, together with BoundStream and multipartBodyStream built on it. The helpers write
 * patterned files in a fresh temporary folder and drain a writer into the list of its chunk sizes.
 * A success without a chunk marks the end, and an error fails the drain. The tests cover chunk
 * sizes at the file chunk limit, a missing file failing only its own piece with one error log, a
 * stream's reads, resets and write reports, and which URLs are read at all.
 */
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "SonavelConnect/BoundStream.hpp"
#include "SonavelConnect/FileReadError.hpp"
#include "SonavelConnect/Multipart.hpp"
#include "SonavelLogging/LogManager.hpp"

using namespace SonavelConnect;

namespace {

// Keeps the domain and context of each error log and drops debug logs. The using-declaration keeps
// the base's other errorLog overloads visible beside this override, and the mutex guards entries,
// which the test also locks before reading.
class RecordingLogger final : public SonavelLogging::MessageLogger {
public:
    using MessageLogger::errorLog;
    void debugLog(const std::optional<std::string>&, std::optional<std::int64_t>, const std::string&,
                  const std::optional<SonavelLogging::Extra>&, const SonavelLogging::Context&) override {}
    void errorLog(const std::optional<std::string>& domain, std::optional<std::int64_t>, const std::string&,
                  const std::optional<SonavelLogging::Extra>&, const SonavelLogging::Context& context) override {
        std::lock_guard lock(mutex);
        entries.push_back({domain.value_or(""), context});
    }
    struct Entry {
        std::string domain;
        SonavelLogging::Context context;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
};

class ChunkWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random UUID in the folder name keeps repeated or parallel runs apart.
        dir = std::filesystem::temp_directory_path() / ("chunkwriter-" + Foundation::UUID().uuidString());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    Foundation::URL file(const std::string& name, std::size_t size) {
        const auto path = dir / name;
        std::ofstream out(path, std::ios::binary);
        // Bytes cycle through a to z, so a 10-byte file reads "abcdefghij", which the stream test
        // checks.
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
        return Foundation::URL::fileURL(path.string());
    }
    // Records each chunk's size until a success without a chunk. On an error it records a test
    // failure and returns what it has so far.
    static std::vector<std::size_t> sizes(ChunkWriter& w) {
        std::vector<std::size_t> out;
        for (;;) {
            auto next = w.nextChunk();
            EXPECT_TRUE(next);
            if (!next || !*next) return out;
            out.push_back((*next)->size());
        }
    }
    std::filesystem::path dir;
};

// text is captured by value because the block runs later, when its chunk is pulled.
void block(ChunkWriter& w, std::string text) {
    w.appendBlock([text](ChunkWriter::ChunkData& d) { d.data.append(text); });
}

} // namespace

// The file chunk limit is 1048576 bytes. An empty file or an empty block yields no chunk, and a
// file one byte over the limit gives a full chunk and then a 1-byte chunk. After the drain the
// writer is empty.
TEST_F(ChunkWriterTest, PiecesInOrderAndNoEmptyChunk) {
    const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
        {0, {2, 2}},                   // an empty file yields no chunk
        {1048576, {2, 1048576, 2}},    // exactly one chunk
        {1048577, {2, 1048576, 1, 2}}, // one byte more gives two
    };
    for (const auto& [size, expected] : cases) {
        ChunkWriter w;
        block(w, "ab");
        w.appendFile(file("f" + std::to_string(size), size), 1048576);
        block(w, ""); // an empty piece adds nothing
        block(w, "cd");
        EXPECT_EQ(sizes(w), expected) << size;
        EXPECT_TRUE(w.isEmpty());
    }
}

TEST_F(ChunkWriterTest, MissingFileFailsLogsAndKeepsTheRest) {
    auto logger = std::make_shared<RecordingLogger>();
    SonavelLogging::LogManager::setLogger(logger);
    ChunkWriter w;
    block(w, "head");
    w.appendFile(Foundation::URL::fileURL((dir / "missing.mp3").string()), 1024);
    block(w, "tail");
    // "head" is handed out before the error, so the file is opened only when its piece is reached,
    // and the failed piece does not stop "tail" after it.
    EXPECT_EQ((*w.nextChunk())->toString(), "head");
    auto failed = w.nextChunk();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().nsError().domain, "NSPOSIXErrorDomain");
    {
        std::lock_guard lock(logger->mutex);
        ASSERT_EQ(logger->entries.size(), 1u);
        EXPECT_EQ(logger->entries[0].domain, "NSPOSIXErrorDomain");
        // The error log carries the POSIX domain and an empty context.
        EXPECT_TRUE(logger->entries[0].context.empty());
    }
    EXPECT_EQ((*w.nextChunk())->toString(), "tail");
}

// A 10-byte file at chunk size 4 gives chunks of 4, 4 and 2. With "A", "Z" and the empty end
// chunk, didWrite fires 6 times, and reaching the end closes the stream.
TEST_F(ChunkWriterTest, BoundStreamReadsResetsAndReportsEveryPull) {
    const auto asset = file("song.mp3", 10);
    int didWrite = 0;
    auto stream = std::make_shared<BoundStream>([asset](ChunkWriter& w) {
        block(w, "A");
        w.appendFile(asset, 4);
        block(w, "Z");
    });
    stream->didWrite = [&] { ++didWrite; };
    stream->open();
    std::string body;
    for (;;) {
        auto chunk = stream->readChunk();
        ASSERT_TRUE(chunk);
        // An empty chunk is the end of the body.
        if (chunk->empty()) break;
        body += chunk->toString();
    }
    EXPECT_EQ(body, "Aabcdefghij"
                    "Z");
    EXPECT_FALSE(stream->isOpen);
    EXPECT_EQ(didWrite, 6); // A, 3 file chunks, Z, the end

    std::filesystem::remove(asset.path());
    // After reset and open the body starts again from "A", so the pieces are queued anew and the
    // now-missing file fails with FileReadError, which also closes the stream.
    stream->reset();
    stream->open();
    EXPECT_EQ(stream->readChunk()->toString(), "A");
    auto failed = stream->readChunk();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<FileReadError>());
    EXPECT_FALSE(stream->isOpen);
}

// Only file: URLs of regular files are read. A FIFO is refused without waiting for a writer,
// a URL of another scheme does not name a local path, and an encoded NUL does not cut the path
// down to another file.
TEST_F(ChunkWriterTest, OnlyRegularFilesOfFileURLsAreRead) {
    const auto real = file("real.mp3", 10);
    const auto fifo = dir / "fifo.mp3";
    // No writer ever opens this FIFO, so the FIFO case finishes only if opening it for reading
    // does not wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string url;
        int code; // 0: read
    };
    // percentEncodedPath keeps the same file under another host or scheme, so in those cases only
    // the URL differs from the readable one. The last case appends an encoded NUL and a suffix to
    // a path that exists.
    const Case cases[] = {
        {"regular file", real.absoluteString(), 0},
        {"localhost", "file://localhost" + real.percentEncodedPath(), 0},
        {"FIFO", Foundation::URL::fileURL(fifo.string()).absoluteString(), ENODEV},
        {"folder", Foundation::URL::fileURL(dir.string()).absoluteString(), EISDIR},
        {"other scheme", "http://phone.local" + real.percentEncodedPath(), EINVAL},
        {"other host", "file://phone.local" + real.percentEncodedPath(), EINVAL},
        {"encoded NUL", real.absoluteString() + "%00.txt", EINVAL},
    };
    for (const auto& c : cases) {
        auto url = Foundation::URL::fromString(c.url);
        ASSERT_TRUE(url) << c.name;
        ChunkWriter w;
        w.appendFile(*url, 1024);
        auto chunk = w.nextChunk();
        if (c.code == 0) {
            ASSERT_TRUE(chunk && *chunk) << c.name;
            EXPECT_EQ((*chunk)->size(), 10u) << c.name;
        } else {
            ASSERT_FALSE(chunk) << c.name;
            // The refused case's errno is the error's code.
            EXPECT_EQ(chunk.error().nsError().code, c.code) << c.name;
        }
        // The multipart body checks its file the same way when it is made.
        auto body = multipartBodyStream("T", std::nullopt, *url, "song_container", Foundation::Data(), "B");
        EXPECT_EQ(body.has_value(), c.code == 0) << c.name;
    }
}
