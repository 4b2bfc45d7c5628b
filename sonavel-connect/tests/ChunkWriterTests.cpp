#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "SonavelConnect/BoundStream.hpp"
#include "SonavelConnect/FileReadError.hpp"
#include "SonavelLogging/LogManager.hpp"

using namespace SonavelConnect;

namespace {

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
        dir = std::filesystem::temp_directory_path() / ("chunkwriter-" + Foundation::UUID().uuidString());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    Foundation::URL file(const std::string& name, std::size_t size) {
        const auto path = dir / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
        return Foundation::URL::fileURL(path.string());
    }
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

void block(ChunkWriter& w, std::string text) {
    w.appendBlock([text](ChunkWriter::ChunkData& d) { d.data.append(text); });
}

} // namespace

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
    EXPECT_EQ((*w.nextChunk())->toString(), "head");
    auto failed = w.nextChunk();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().nsError().domain, "NSPOSIXErrorDomain");
    {
        std::lock_guard lock(logger->mutex);
        ASSERT_EQ(logger->entries.size(), 1u);
        EXPECT_EQ(logger->entries[0].domain, "NSPOSIXErrorDomain");
        EXPECT_TRUE(logger->entries[0].context.empty());
    }
    EXPECT_EQ((*w.nextChunk())->toString(), "tail");
}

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
        if (chunk->empty()) break;
        body += chunk->toString();
    }
    EXPECT_EQ(body, "Aabcdefghij"
                    "Z");
    EXPECT_FALSE(stream->isOpen);
    EXPECT_EQ(didWrite, 6); // A, 3 file chunks, Z, the end

    std::filesystem::remove(asset.path());
    stream->reset();
    stream->open();
    EXPECT_EQ(stream->readChunk()->toString(), "A");
    auto failed = stream->readChunk();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<FileReadError>());
    EXPECT_FALSE(stream->isOpen);
}
