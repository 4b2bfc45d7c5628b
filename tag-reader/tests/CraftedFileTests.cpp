// Files crafted to make a reader recurse, search or list without bound: each is read to its right
// answer, at the size a dropped file may have. A reader that recursed per box would overflow the
// stack here, and one whose work grew faster than the file would not finish within the suite's
// time limit.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "Bytes.hpp"
#include "Matroska.hpp"
#include "TempDir.hpp"
#include "TagReader/FormatReaders.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;
using TagReaderTests::Bytes;
using TagReaderTests::TempDir;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t sixteenMiB = 16 * 1024 * 1024;

// A name no reader looks up: a digit, then letters counting up.
std::string distinctName(std::size_t i, std::size_t letters) {
    std::string name = "0";
    for (std::size_t k = 0; k < letters; ++k, i /= 26) name += static_cast<char>('A' + i % 26);
    return name;
}

std::optional<std::string> commonText(const TagMap& tags, CommonTag field) {
    const auto it = tags.find(TagId::common(field));
    if (it == tags.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
    return std::get<std::string>(it->second);
}

double commonDuration(const TagMap& tags) { return std::get<double>(tags.at(TagId::common(CommonTag::duration))); }

// FLAC of 441000 samples at 44.1 kHz whose comment block fills its largest size with distinct
// names, then holds TITLE=Crafted: 1.4 million comments.
Bytes flacOfDistinctNames(std::size_t& count) {
    static constexpr std::string_view title = "TITLE=Crafted";
    const std::size_t room = (1u << 24) - 1 - 4 - 1 - 4 - (4 + title.size());
    count = room / 12;
    Bytes body;
    body.le32(1).str("x").le32(static_cast<std::uint32_t>(count + 1));
    for (std::size_t i = 0; i < count; ++i) body.le32(8).str(distinctName(i, 5)).str("=v");
    body.le32(static_cast<std::uint32_t>(title.size())).str(title);
    Bytes streamInfo;
    streamInfo.be(0x1000, 2).be(0x1000, 2).zeros(6).be(std::uint64_t{44100} << 44 | 1ull << 41 | 15ull << 36 | 441000,
                                                       8);
    streamInfo.zeros(16);
    return Bytes().str("fLaC").append(Bytes::block(0x00, streamInfo)).append(Bytes::block(0x84, body));
}

// MPEG-1 layer III frames (128 kbit/s, 44.1 kHz, 417 bytes), the first with a Xing header that
// counts the three after it.
Bytes mpegFramesWithXing() {
    Bytes b;
    b.raw({0xFF, 0xFB, 0x90, 0x64}).zeros(32).str("Xing").be(1, 4).be(3, 4).zeros(413 - 32 - 12);
    for (int i = 0; i < 3; ++i) b.raw({0xFF, 0xFB, 0x90, 0x64}).zeros(413);
    return b;
}

// An ID3v2.3 tag of 16 MiB of TXXX frames with distinct descriptions, then TIT2 Crafted; MPEG
// frames after it.
Bytes mp3OfDistinctDescriptions() {
    Bytes frames;
    frames.b.reserve(sixteenMiB + 64);
    for (std::size_t i = 0; frames.size() + 20 <= sixteenMiB; ++i)
        frames.str("TXXX").be(10, 4).raw({0, 0, 0}).str(distinctName(i, 5)).raw({0}).str("vv");
    frames.append(Bytes::frame(3, "TIT2", Bytes::text("Crafted")));
    return Bytes::id3Tag(3, frames).append(mpegFramesWithXing());
}

// A WAVE file of 0.1 s of 16-bit stereo whose LIST/INFO chunk holds 16 MiB of empty items with
// distinct names (2 million), then INAM Crafted.
Bytes wavOfDistinctItems() {
    Bytes items;
    items.b.reserve(sixteenMiB + 64);
    for (std::size_t i = 0; items.size() + 8 <= sixteenMiB; ++i) {
        // A digit, then three printable characters: no INFO name and no name looked up.
        items
            .raw({'0' + static_cast<int>(i % 10), 0x21 + static_cast<int>(i / 10 % 94),
                  0x21 + static_cast<int>(i / 940 % 94), 0x21 + static_cast<int>(i / 88360 % 94)})
            .le32(0);
    }
    items.append(Bytes::chunk("INAM", Bytes().str("Crafted").raw({0})));
    Bytes format;
    format.raw({1, 0, 2, 0}).le32(44100).le32(44100 * 4).raw({4, 0, 16, 0});
    return Bytes::wave(Bytes::chunk("fmt ", format)
                           .append(Bytes::chunk("LIST", Bytes().str("INFO").append(items)))
                           .append(Bytes::chunk("data", Bytes().zeros(4 * 4410))));
}

// An Ogg stream's pages carrying `packets` (with the granule position of the pages each ends
// on), each page of at most 255 segments, with checksums.
Bytes oggPages(const std::vector<std::pair<Bytes, std::uint64_t>>& packets) {
    Bytes out;
    std::uint32_t sequence = 0;
    auto page = [&](std::uint8_t flags, std::uint64_t granule, const std::vector<std::uint8_t>& lacing,
                    const std::uint8_t* data, std::size_t length) {
        Bytes p;
        p.str("OggS").raw({0, flags}).le32(static_cast<std::uint32_t>(granule)).le32(0);
        p.le32(7).le32(sequence++).le32(0);
        p.raw({static_cast<int>(lacing.size())});
        p.b.insert(p.b.end(), lacing.begin(), lacing.end());
        p.b.insert(p.b.end(), data, data + length);
        TagReaderTests::sumOggPage(p.b.data(), p.b.size());
        out.append(p);
    };
    // The identification header alone on the first page, the others after it.
    for (std::size_t n = 0; n < packets.size(); ++n) {
        const auto& packet = packets[n].first.b;
        std::size_t at = 0;
        bool continued = false;
        do {
            std::vector<std::uint8_t> lacing;
            std::size_t length = 0;
            while (lacing.size() < 255 && at + length <= packet.size()) {
                const std::size_t lace = std::min<std::size_t>(255, packet.size() - at - length);
                lacing.push_back(static_cast<std::uint8_t>(lace));
                length += lace;
                if (lace < 255) break;
            }
            page(static_cast<std::uint8_t>((n == 0 ? 2 : 0) | (continued ? 1 : 0)), packets[n].second, lacing,
                 packet.data() + at, length);
            at += length;
            continued = lacing.back() == 255;
        } while (continued);
    }
    return out;
}

ReadResult readInMemory(const Bytes& bytes, const std::string& extension, Deadline deadline = noDeadline) {
    auto reader = FileReader::overMemory(bytes.b);
    reader->setDeadline(deadline);
    return TagReader::TagReader::readTags(*reader, {}, extension);
}

std::optional<TagMap> ownReading(const fs::path& path) {
    auto file = OpenedFile::open(path.string());
    EXPECT_TRUE(file);
    return file ? mediaFrameworkTagsWithoutLibav(*file) : std::nullopt;
}

// Our own reading of a crafted file still finds its title, "Crafted", and its duration.
void expectOwnReadingOfCrafted(const Bytes& bytes, const std::string& name, double duration) {
    TempDir dir;
    const auto own = ownReading(dir.write(name, bytes));
    ASSERT_TRUE(own);
    EXPECT_EQ(commonText(*own, CommonTag::title), "Crafted");
    EXPECT_NEAR(commonDuration(*own), duration, 1e-9);
}

TagMap frameworkTags(const fs::path& path) {
    auto file = OpenedFile::open(path.string());
    EXPECT_TRUE(file);
    return file ? mediaFrameworkTags(*file, noDeadline) : TagMap{};
}

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What `work` adds to the peak resident memory, and its verdict, from a child process of its own:
// a child's peak starts at what it holds when forked, so what this process peaked at in earlier
// tests hides nothing. -1 when the child did not report. The child is a fork of a process with
// threads, where a lock another thread held stays held: one that has not reported within `limit`
// is killed and fails the test, rather than hanging the suite.
struct ChildRun {
    long addedPeakKiB = -1;
    bool verdict = false;
};
ChildRun runInChild(const std::function<bool()>& work, std::chrono::seconds limit = std::chrono::seconds(120)) {
    int report[2];
    if (pipe(report) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        const long before = peakResidentKiB();
        const bool verdict = work();
        const long added[2] = {peakResidentKiB() - before, verdict ? 1 : 0};
        const auto written = write(report[1], added, sizeof added);
        _exit(written == static_cast<ssize_t>(sizeof added) ? 0 : 1);
    }
    close(report[1]);
    ChildRun run;
    if (child < 0) {
        close(report[0]);
        return run;
    }
    long got[2] = {-1, 0};
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool late = false;
    while (done < sizeof got) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            late = true;
            break;
        }
        pollfd p{report[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const auto n = read(report[0], reinterpret_cast<char*>(got) + done, sizeof got - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the child ended without reporting
        done += static_cast<std::size_t>(n);
    }
    close(report[0]);
    if (late) {
        kill(child, SIGKILL);
        ADD_FAILURE() << "the child process did not report within " << limit.count() << " s and was killed";
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (done == sizeof got) run = {got[0], got[1] == 1};
    return run;
}

} // namespace

// A child that never reports (deadlocked on a lock another thread of this process held when it
// was forked) is killed at the limit and fails the test, instead of hanging the suite.
TEST(CraftedFiles, AChildThatNeverReportsFailsTheTest) {
    ChildRun run;
    EXPECT_NONFATAL_FAILURE(run = runInChild(
                                [] {
                                    for (;;) pause();
                                    return true;
                                },
                                std::chrono::seconds(1)),
                            "did not report within 1 s");
    EXPECT_EQ(run.addedPeakKiB, -1);
}

// A million mdia boxes, each inside the one before: our reading leaves the track to libavformat
// at the first box deeper than a sound track nests, and libavformat refuses it.
TEST(CraftedFiles, DeeplyNestedBoxesEndTheWalk) {
    TempDir dir;
    constexpr std::uint32_t depth = 1'000'000;
    Bytes nested;
    nested.b.reserve(8 * depth);
    for (std::uint32_t level = 0; level < depth; ++level) nested.be(8 * (depth - level), 4).str("mdia");
    Bytes trak;
    trak.be(8 + nested.size(), 4).str("trak").append(nested);
    Bytes file;
    file.be(20, 4).str("ftypM4A ").be(0, 4).str("M4A ").be(8 + trak.size(), 4).str("moov").append(trak);
    const auto path = dir.write("nested.m4a", file);

    EXPECT_EQ(ownReading(path), std::nullopt);
    const auto result = TagReader::TagReader::readMetadata(Foundation::URL::fileURL(path.string()));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, TagReaderError::unhandledFileType("m4a"));
}

// Eight million empty boxes between an MPEG-4 file's ftyp and the rest: the file is read as
// before, and the walk holds no memory for the boxes it has passed.
TEST(CraftedFiles, MillionsOfBoxesAreWalkedWithoutListingThem) {
    TempDir dir;
    ASSERT_EQ(std::system(("cd '" + dir.path.string() +
                           "' && ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a aac -metadata title=Boxes a.m4a")
                              .c_str()),
              0);
    const auto plain = ownReading(dir.path / "a.m4a");
    ASSERT_TRUE(plain);
    ASSERT_EQ(commonText(*plain, CommonTag::title), "Boxes");

    std::ifstream in(dir.path / "a.m4a", std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::uint32_t ftypSize = static_cast<std::uint8_t>(original[2]) << 8 | static_cast<std::uint8_t>(original[3]);
    ASSERT_EQ(original.substr(4, 4), "ftyp");
    const auto path = dir.path / "boxes.m4a";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(original.data(), ftypSize);
        const std::string free = std::string("\0\0\0\x08", 4) + "free";
        std::string run;
        for (int i = 0; i < 128 * 1024; ++i) run += free;
        for (int i = 0; i < 64; ++i) out.write(run.data(), static_cast<std::streamsize>(run.size()));
        out.write(original.data() + ftypSize, static_cast<std::streamsize>(original.size() - ftypSize));
    }
    ASSERT_GT(fs::file_size(path), 64u * 1024 * 1024);

    // A list of the boxes would take 24 bytes each: 192 MB.
    const auto run = runInChild([&] {
        auto file = OpenedFile::open(path.string());
        return file && mediaFrameworkTagsWithoutLibav(*file) == plain;
    });
    EXPECT_TRUE(run.verdict);
    EXPECT_GE(run.addedPeakKiB, 0);
    EXPECT_LT(run.addedPeakKiB, 32 * 1024);
}

// 1.4 million distinct comment names: each costs one insertion into an ordered map, and past the
// first 4,096 only names a lookup reads are kept, so the title after them is still found. Our
// model of libavformat's dictionary keeps none of them and still finds the title.
TEST(CraftedFiles, CommentBlockOfDistinctNamesIsReadInLinearTime) {
    std::size_t count = 0;
    const auto flac = flacOfDistinctNames(count);
    ASSERT_GT(count, 1'390'000u);

    const auto result = readInMemory(flac, "flac");
    EXPECT_FALSE(result.error) << result.error->errorDescription();
    EXPECT_EQ(result.tags.rawTags().size(), 4096u + 2); // the vendor, the first names, TITLE
    EXPECT_EQ(result.tags.title(), "Crafted");
    EXPECT_EQ(result.tags.rawTags().at(TagId::vorbis(distinctName(4095, 5))), TagValue(std::string("v")));
    EXPECT_FALSE(result.tags.rawTags().contains(TagId::vorbis(distinctName(4096, 5))));

    expectOwnReadingOfCrafted(flac, "names.flac", 10.0);
}

TEST(CraftedFiles, TagOfDistinctUserTextFramesIsReadInLinearTime) {
    const auto mp3 = mp3OfDistinctDescriptions();
    const auto result = readInMemory(mp3, "mp3");
    EXPECT_FALSE(result.error) << result.error->errorDescription();
    EXPECT_EQ(result.tags.rawTags().size(), 1u); // user text frames are not kept
    EXPECT_EQ(result.tags.title(), "Crafted");

    expectOwnReadingOfCrafted(mp3, "frames.mp3", 3 * 1152 / 44100.0);
}

TEST(CraftedFiles, InfoListOfDistinctItemsIsReadInLinearTime) {
    const auto wav = wavOfDistinctItems();
    const auto result = readInMemory(wav, "wav");
    EXPECT_FALSE(result.error) << result.error->errorDescription();
    EXPECT_EQ(result.tags.rawTags().size(), 1u);
    EXPECT_EQ(result.tags.title(), "Crafted");

    expectOwnReadingOfCrafted(wav, "items.wav", 0.1);
}

// A read gives up at its deadline: one that has passed stops every reader before it starts, and
// one that passes while a reader is at work stops that reader where it is. Either way the error
// says why, beside the tags read before.
TEST(CraftedFiles, AReadStopsAtItsDeadline) {
    std::size_t count = 0;
    const auto flac = flacOfDistinctNames(count);
    const auto now = std::chrono::steady_clock::now();

    const auto passed = readInMemory(flac, "flac", now - std::chrono::seconds(1));
    ASSERT_TRUE(passed.error);
    EXPECT_EQ(*passed.error, timeLimitReached());
    EXPECT_TRUE(passed.tags.isEmpty());

    // Reading 1.4 million comments takes far longer than a millisecond.
    const auto during = readInMemory(flac, "flac", now + std::chrono::milliseconds(1));
    ASSERT_TRUE(during.error);
    EXPECT_EQ(*during.error, timeLimitReached());

    TempDir dir;
    const auto path = dir.write("names.flac", flac);
    const auto whole = TagReader::TagReader::readMetadata(Foundation::URL::fileURL(path.string()), now);
    ASSERT_TRUE(whole.error);
    EXPECT_EQ(*whole.error, timeLimitReached());
    EXPECT_EQ(whole.tags.rawTags(), mediaFrameworkTagsOfNoFile()); // the framework gave up too
}

// libavformat stores every Vorbis comment into a dictionary it searches whole at each insertion,
// with nothing to stop it: 1.4 million would take it hours. A FLAC file our own reading leaves to
// it (one that ends in an ID3v1 tag) and an Ogg Opus stream it leaves to it (one with chapters)
// with that many comments are files the framework cannot read, while the FLAC reader still reads
// the comments.
TEST(CraftedFiles, CommentsLibavformatCannotStoreInTimeAreNotGivenToIt) {
    TempDir dir;
    std::size_t count = 0;
    auto flac = flacOfDistinctNames(count);
    flac.str("TAG").zeros(125);
    const auto flacPath = dir.write("names.flac", flac);
    EXPECT_EQ(ownReading(flacPath), std::nullopt);
    EXPECT_EQ(frameworkTags(flacPath), mediaFrameworkTagsOfNoFile());
    const auto read = readInMemory(flac, "flac");
    EXPECT_EQ(read.tags.title(), "Crafted");
    EXPECT_EQ(read.tags.rawTags().size(), 4096u + 2);

    // Opus of one 20 ms frame of silence, after its two headers.
    Bytes head;
    head.str("OpusHead").raw({1, 1, 0x38, 0x01}).le32(48000).raw({0, 0, 0});
    auto opus = [&](const Bytes& comments) {
        return oggPages({{head, 0}, {comments, 0}, {Bytes().raw({0xFC, 0xFF, 0xFE}), 960 + 312}});
    };
    Bytes comments;
    comments.str("OpusTags").le32(1).str("x").le32(static_cast<std::uint32_t>(count + 1));
    comments.le32(23).str("CHAPTER001=00:00:01.000");
    for (std::size_t i = 0; i < count; ++i) comments.le32(8).str(distinctName(i, 5)).str("=v");
    const auto opusPath = dir.write("names.opus", opus(comments));
    EXPECT_EQ(ownReading(opusPath), std::nullopt);
    EXPECT_EQ(frameworkTags(opusPath), mediaFrameworkTagsOfNoFile());

    // Comments as real files carry them are given to it as ever.
    comments = Bytes();
    comments.str("OpusTags").le32(1).str("x").le32(2).le32(7).str("TITLE=T").le32(8).str("ARTIST=A");
    auto small = OpenedFile::open(dir.write("small.opus", opus(comments)).string());
    ASSERT_TRUE(small);
    const auto given = mediaFrameworkTags(*small, noDeadline);
    EXPECT_EQ(commonText(given, CommonTag::title), "T");
    EXPECT_EQ(given, mediaFrameworkTagsThroughLibav(*small, std::chrono::milliseconds(60'000)));
}

namespace {

// Matroska whose Tags hold `count` SimpleTags of distinct names. Its Tags come before the Cluster,
// or after a Cluster of unknown size, where only the SeekHead leads to them.
Bytes matroskaOfDistinctTags(std::size_t count, bool tagsBehindCluster) {
    using namespace TagReaderTests::Matroska;
    Bytes simpleTags;
    for (std::size_t i = 0; i < count; ++i)
        simpleTags.append(element(
            0x67C8, element(0x45A3, Bytes().str(distinctName(i, 5))).append(element(0x4487, Bytes().str("v")))));
    const Bytes tags = element(0x1254C367, element(0x7373, simpleTags));
    const Bytes head = info().append(tracks());
    if (!tagsBehindCluster) return file(Bytes(head).append(tags).append(element(0x1F43B675, clusterContents())));
    const auto seekHead = [](std::uint64_t position) {
        return element(
            0x114D9B74,
            element(0x4DBB, element(0x53AB, Bytes().be(0x1254C367, 4)).append(unsignedElement(0x53AC, position))));
    };
    const Bytes cluster = element(0x1F43B675, std::nullopt).append(clusterContents());
    const std::uint64_t tagsAt = seekHead(0).size() + head.size() + cluster.size();
    return file(seekHead(tagsAt).append(head).append(cluster).append(tags));
}

Bytes fileMadeByFFmpeg(const TempDir& dir, const std::string& name, const std::string& options) {
    const auto path = dir.path / name;
    EXPECT_EQ(std::system(
                  ("ffmpeg -v error -y -f lavfi -i sine=duration=0.2 " + options + " '" + path.string() + "'").c_str()),
              0);
    std::ifstream in(path, std::ios::binary);
    Bytes bytes;
    bytes.b.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return bytes;
}

// An ID3v2.3 tag of TIT2 Small and `count` TXXX frames with distinct descriptions.
Bytes id3v2OfDistinctDescriptions(std::size_t count) {
    Bytes frames = Bytes::frame(3, "TIT2", Bytes::text("Small"));
    for (std::size_t i = 0; i < count; ++i)
        frames.str("TXXX").be(10, 4).raw({0, 0, 0}).str(distinctName(i, 5)).raw({0}).str("vv");
    return Bytes::id3Tag(3, frames);
}

// An APEv2 tag (items and footer) of Title Small and `count` items with distinct keys.
Bytes apev2OfDistinctKeys(std::size_t count) {
    Bytes items;
    items.le32(5).le32(0).str("Title").raw({0}).str("Small");
    for (std::size_t i = 0; i < count; ++i) items.le32(1).le32(0).str(distinctName(i, 5)).raw({0}).str("v");
    Bytes tag = items;
    tag.str("APETAGEX")
        .le32(2000)
        .le32(static_cast<std::uint32_t>(items.size() + 32))
        .le32(static_cast<std::uint32_t>(count + 1));
    return tag.le32(0).zeros(8);
}

} // namespace

// libavformat stores each Matroska SimpleTag into a dictionary it searches whole at every
// insertion, from bytes it has read already: 40,000 take it seconds, 200,000 minutes. Such a file
// is one the framework cannot read, whether its Tags come before the first Cluster or only a
// SeekHead leads to them; the same file with a few tags is read by libavformat as ever.
TEST(CraftedFiles, MatroskaTagsLibavformatCannotStoreInTimeAreNotGivenToIt) {
    TempDir dir;
    for (const bool behindCluster : {false, true}) {
        SCOPED_TRACE(behindCluster ? "Tags behind a Cluster" : "Tags before the Cluster");
        const auto few = frameworkTags(dir.write("few.mka", matroskaOfDistinctTags(3, behindCluster)));
        EXPECT_NEAR(commonDuration(few), 0.01, 1e-6);
        EXPECT_NE(few, mediaFrameworkTagsOfNoFile());
        EXPECT_EQ(frameworkTags(dir.write("many.mka", matroskaOfDistinctTags(100'000, behindCluster))),
                  mediaFrameworkTagsOfNoFile());
    }
}

// The same holds for the tags libavformat reads whatever the format: ID3v2 tags at the start of a
// file (here an AC-3 stream's) and an APEv2 tag at its end (here a WavPack file's; libavformat
// reads at most 65,536 items, which already take it many seconds).
TEST(CraftedFiles, LeadingAndTrailingTagsLibavformatCannotStoreInTimeAreNotGivenToIt) {
    TempDir dir;
    const Bytes ac3 = fileMadeByFFmpeg(dir, "plain.ac3", "-c:a ac3");
    const Bytes wv = fileMadeByFFmpeg(dir, "plain.wv", "-c:a wavpack");
    const struct {
        std::string name;
        std::function<Bytes(std::size_t)> withTags;
        std::size_t many;
    } cases[]{
        {"a.ac3", [&](std::size_t n) { return id3v2OfDistinctDescriptions(n).append(ac3); }, 200'000},
        {"a.wv", [&](std::size_t n) { return Bytes(wv).append(apev2OfDistinctKeys(n)); }, 65'535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto few = frameworkTags(dir.write(c.name, c.withTags(3)));
        EXPECT_EQ(commonText(few, CommonTag::title), "Small");
        EXPECT_GT(commonDuration(few), 0.15);
        EXPECT_EQ(frameworkTags(dir.write(c.name, c.withTags(c.many))), mediaFrameworkTagsOfNoFile());
    }
}
