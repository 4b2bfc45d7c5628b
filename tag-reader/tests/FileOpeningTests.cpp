#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Bytes.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;
using TagReaderTests::Bytes;

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/tagreader-open-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path write(const std::string& name, const Bytes& bytes) const {
        const auto file = path / name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.b.data()), static_cast<std::streamsize>(bytes.b.size()));
        return file;
    }
};

// MPEG audio frames (128 kbit/s, 44.1 kHz, 417 bytes each) of silence.
Bytes mpegFrames(int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.raw({0xFF, 0xFB, 0x90, 0x64}).zeros(413);
    return b;
}

Bytes id3v1(std::string_view title) {
    Bytes t;
    t.str("TAG").str(title).zeros(30 - title.size()).zeros(30 + 30 + 4 + 30).raw({0xFF});
    return t;
}

} // namespace

// The size that bounds every read and the bytes read must belong to the same file, even when
// the path is pointed at another file while the reader is being made.
TEST(FileOpening, SizeAndBytesComeFromTheSameFile) {
    TempDir dir;
    const auto longer = dir.write("long", mpegFrames(12).append(id3v1("Long")));
    const auto shorter = dir.write("short", mpegFrames(1).append(id3v1("Short")));
    const auto song = dir.path / "song.mp3";
    const auto spare = dir.path / "spare";
    fs::copy_file(shorter, song);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            for (const auto& source : {longer, shorter}) {
                if (link(source.c_str(), spare.c_str()) == 0) std::rename(spare.c_str(), song.c_str());
            }
        }
    });
    const auto url = Foundation::URL::fileURL(song.string());
    int mixed = 0;
    for (int i = 0; i < 3000 && mixed == 0; ++i) {
        auto result = TagReader::TagReader::readTags(url, {});
        const auto title = result.tags.title();
        if (result.error || !title || (*title != "Long" && *title != "Short")) {
            ++mixed;
            ADD_FAILURE() << "read " << i << ": "
                          << (result.error ? result.error->errorDescription() : "title " + title.value_or("none"));
        }
    }
    // The media framework's duration and the tag readers' title come from one file too.
    for (int i = 0; i < 400 && mixed == 0; ++i) {
        auto result = TagReader::TagReader::readMetadata(url);
        const auto title = result.tags.title().value_or("none");
        const bool longer = result.tags.duration() > 0.2;
        if (result.error || title != (longer ? "Long" : "Short")) {
            ++mixed;
            ADD_FAILURE() << "read " << i << ": " << title << " lasting " << result.tags.duration() << " s";
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(mixed, 0);
}

// A FIFO, a directory or a device is refused at once, by every entry, and the descriptor that
// was opened to find out is not left behind.
TEST(FileOpening, SpecialFilesAreRefusedAndNothingIsLeftOpen) {
    TempDir dir;
    const auto fifo = dir.path / "pipe.flac";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto descriptorsBefore = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    for (const auto& path : {fifo, dir.path, fs::path("/dev/null")}) {
        const auto url = Foundation::URL::fileURL(path.string());
        for (const auto& result : {TagReader::TagReader::readTags(url, {}), TagReader::TagReader::readMetadata(url)}) {
            ASSERT_TRUE(result.error) << path;
            EXPECT_EQ(result.error->kind(), TagReaderError::Kind::fileReadError) << path;
        }
        const auto comment = TagReader::TagReader::readComment(url);
        ASSERT_TRUE(comment.error) << path;
        EXPECT_EQ(comment.error->kind(), TagReaderError::Kind::fileReadError) << path;
        EXPECT_EQ(mediaFrameworkTags(path.string()).size(), 1u) << path;
    }
    const auto descriptorsAfter = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
}

// A path that names no file fails with the file system's own error.
TEST(FileOpening, MissingFilesKeepTheFileSystemError) {
    TempDir dir;
    auto missing = TagReader::TagReader::readTags(Foundation::URL::fileURL((dir.path / "none.mp3").string()), {});
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->kind(), TagReaderError::Kind::wrapped);
    EXPECT_EQ(missing.error->errorDescription(), std::strerror(ENOENT));

    auto notADirectory = TagReader::TagReader::readTags(
        Foundation::URL::fileURL((dir.write("plain", mpegFrames(1)) / "x.mp3").string()), {});
    ASSERT_TRUE(notADirectory.error);
    EXPECT_EQ(notADirectory.error->kind(), TagReaderError::Kind::wrapped);
    EXPECT_EQ(notADirectory.error->errorDescription(), std::strerror(ENOTDIR));
}
