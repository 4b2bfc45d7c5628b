#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Bytes.hpp"
#include "OwnReadingComparison.hpp"
#include "TempDir.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;
using TagReaderTests::Bytes;
using TagReaderTests::Damage;
using TagReaderTests::expectDamagedGivesLibavformatsEntriesOrNothing;
using TagReaderTests::expectOwnReadingGivesLibavformatsEntries;
using TagReaderTests::fileContents;
using TagReaderTests::TempDir;

namespace {

namespace fs = std::filesystem;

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

// Reads of an opened file give the file's bytes, whichever way they go: from the cached blocks,
// across blocks, past what the cache keeps, in one large read, or at and past the end.
TEST(FileOpening, ReadsGiveTheFileBytesAtEveryOffset) {
    TempDir dir;
    struct Read {
        std::int64_t offset;
        std::int64_t length;
    };
    struct Case {
        const char* name;
        std::int64_t size;
        std::vector<Read> reads;
    };
    const Case cases[]{
        {"small file", 10'000, {{0, 10}, {9'872, 128}, {5, 9'000}, {9'999, 1}, {10'000, 10}, {20'000, 1}}},
        {"a block and a byte", 16'385, {{16'384, 10}, {0, 16'385}, {16'383, 2}}},
        {"head, tail, middle",
         300'000,
         {{0, 10},
          {10, 8'192},
          {299'872, 128},
          {150'000, 40'000},
          {33'000, 70'000},
          {299'990, 100},
          {0, 300'000},
          {16'380, 8}}},
        // More blocks than the cache keeps, then the first ones again.
        {"every block, then again",
         400'000,
         {{0, 100},
          {20'000, 100},
          {40'000, 100},
          {60'000, 100},
          {80'000, 100},
          {100'000, 100},
          {120'000, 100},
          {140'000, 100},
          {160'000, 100},
          {180'000, 100},
          {200'000, 100},
          {0, 100},
          {20'000, 100},
          {399'999, 1}}},
    };
    for (const auto& c : cases) {
        Bytes content;
        for (std::int64_t i = 0; i < c.size; ++i) content.b.push_back(static_cast<std::uint8_t>(i * 7 + i / 251));
        const auto path = dir.write("data", content);
        auto file = OpenedFile::open(path.string());
        ASSERT_TRUE(file) << c.name;
        for (const auto& r : c.reads) {
            std::vector<std::uint8_t> out(static_cast<std::size_t>(r.length), 0xEE);
            const auto expected = std::clamp<std::int64_t>(c.size - r.offset, 0, r.length);
            ASSERT_EQ(file->read(r.offset, out), expected) << c.name << " at " << r.offset;
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + expected, content.b.begin() + std::min(r.offset, c.size)))
                << c.name << " at " << r.offset;
        }
    }
}

// A file that loses its end after it was opened gives fewer bytes, never bytes it does not have;
// a closed file gives an error.
TEST(FileOpening, ReadsStopWhereAShortenedFileEnds) {
    TempDir dir;
    Bytes content;
    for (int i = 0; i < 100'000; ++i) content.b.push_back(static_cast<std::uint8_t>(i * 13));
    const auto path = dir.write("data", content);
    auto file = OpenedFile::open(path.string());
    ASSERT_TRUE(file);
    ASSERT_EQ(truncate(path.c_str(), 10'000), 0);
    std::vector<std::uint8_t> out(20'000);
    EXPECT_EQ(file->read(50'000, out), 0);
    ASSERT_EQ(file->read(5'000, out), 5'000);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 5'000, content.b.begin() + 5'000));
    file->close();
    EXPECT_EQ(file->read(0, out), -1);
}

// Opening and probing a file get a time budget: once it is spent, libavformat stops and the file
// counts as one the framework cannot read. A budget that is spent before the start shows it
// without timing anything.
TEST(MediaFramework, ProbingStopsWhenItsBudgetIsSpent) {
    TempDir dir;
    // Plain MPEG frames without a header that states the length: the duration takes probing.
    const auto path = dir.write("frames.mp3", mpegFrames(40));
    auto file = OpenedFile::open(path.string());
    ASSERT_TRUE(file);

    const auto probed = mediaFrameworkTags(*file, defaultMediaFrameworkBudget);
    const auto* duration = std::get_if<double>(&probed.at(TagId::common(CommonTag::duration)));
    ASSERT_NE(duration, nullptr);
    EXPECT_NEAR(*duration, 40 * 1152 / 44100.0, 0.05);

    const auto stopped = mediaFrameworkTags(*file, std::chrono::milliseconds(0));
    EXPECT_EQ(stopped, mediaFrameworkTagsOfNoFile());
}

// libavformat may decode while it probes; it may only use audio decoders, so no image, video or
// subtitle decoder ever sees bytes from a file.
TEST(MediaFramework, OnlyAudioDecodersMayRun) {
    std::set<std::string> names;
    std::stringstream list(mediaFrameworkDecoders());
    for (std::string name; std::getline(list, name, ',');) names.insert(name);
    for (const char* audio : {"mp3float", "flac", "pcm_s16le", "aac", "alac", "vorbis", "opus"})
        EXPECT_TRUE(names.contains(audio)) << audio;
    for (const char* other :
         {"png", "mjpeg", "bmp", "gif", "tiff", "h264", "hevc", "mpeg4", "rawvideo", "ass", "subrip"})
        EXPECT_FALSE(names.contains(other)) << other;
}

// Real audio keeps its answers under these limits, the pictures attached to it included.
TEST(MediaFramework, AttachedPicturesAreKeptWithoutDecoding) {
    TempDir dir;
    Bytes png;
    png.raw({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}).zeros(40);
    Bytes apic;
    apic.raw({0}).str("image/png").raw({0, 3, 0}).append(png);
    const auto path = dir.write("art.mp3", Bytes::id3Tag(3, Bytes::frame(3, "APIC", apic)).append(mpegFrames(40)));
    const auto tags = mediaFrameworkTags(path.string());
    ASSERT_TRUE(tags.contains(TagId::common(CommonTag::artwork)));
    EXPECT_EQ(std::get<Foundation::Data>(tags.at(TagId::common(CommonTag::artwork))), Foundation::Data(png.b));
    EXPECT_NEAR(std::get<double>(tags.at(TagId::common(CommonTag::duration))), 40 * 1152 / 44100.0, 0.05);
}

TEST(MediaFramework, OwnReadingOfFLACGivesLibavformatsEntries) {
    expectOwnReadingGivesLibavformatsEntries(
        "a.flac",
        {
            {"sox -n -r 44100 -c 2 a.flac synth 1.3 sine 440", true},
            {"sox -n -r 48000 -c 1 a.flac synth 2.71 sine 440", true},
            {"sox -n -r 22050 -c 2 a.flac synth 0.37 sine 440", true},
            {"sox -n -r 88200 -c 1 a.flac synth 7.77 sine 440", true},
            // repeated and lower-case names, names libavformat renames, blanks around numbers
            {"sox -n -r 44100 -c 2 a.flac synth 1 sine 440 && metaflac --remove-all-tags --set-tag=title=low "
             "--set-tag=ARTIST=A1 --set-tag=ARTIST=A2 --set-tag=AlbumArtist=AA --set-tag=TRACKNUMBER=3/12 "
             "'--set-tag=TOTALTRACKS= 14 ' --set-tag=PUBLISHER=Pub --set-tag=YEAR=1999 --set-tag=DISCNUMBER=2/5 "
             "'--set-tag=GROUPING=  G  ' --set-tag=tdor=1971 --set-tag=isrc=X --set-tag=compilation=1 a.flac",
             true},
            // pictures: the first is the artwork
            {"sox -n -r 44100 -c 2 a.flac synth 1 sine 440 && metaflac --import-picture-from=cover.png "
             "--import-picture-from=cover.jpg --add-padding=4000 --add-seekpoint=1s a.flac",
             true},
            {"ffmpeg -v error -y -f lavfi -i sine=duration=2.5 -i cover.png -map 0 -map 1 -c:v copy -disposition:v "
             "attached_pic -metadata title=T -metadata track=3/9 -metadata disc=1/2 a.flac",
             true},
            // left to libavformat: an empty value, a renamed name meeting the other spelling, an ID3v1 tag
            {"sox -n -r 44100 -c 2 a.flac synth 1 sine 440 && metaflac --set-tag=GENRE= --set-tag=ALBUMARTIST=x "
             "--set-tag=album_artist=y a.flac",
             false},
            {"sox -n -r 44100 -c 2 a.flac synth 1 sine 440 && metaflac --set-tag=TITLE=t a.flac && printf "
             "'TAG%0125d' 0 >> a.flac",
             false},
        });
}

TEST(MediaFramework, OwnReadingOfWAVGivesLibavformatsEntries) {
    const std::string tags = " -metadata title=T -metadata artist=A -metadata album=Al -metadata date=2001-02-03 "
                             "-metadata genre=G -metadata track=3/9 -metadata comment=C -metadata copyright=X ";
    // A RIFF file of the given chunks ("name:bytes", in Python), each padded to an even size.
    auto riff = [](const std::string& chunks) {
        return "/usr/bin/python3 -c \"import struct,sys\nc=lambda n,b: n+struct.pack('<I',len(b))+b+b'\\\\0'*(len(b)%2)"
               "\nfmt=c(b'fmt ',struct.pack('<HHIIHH',1,2,8000,32000,4,16))\nbody=b'WAVE'+" +
               chunks + "\nopen('a.wav','wb').write(b'RIFF'+struct.pack('<I',len(body))+body)\"";
    };
    expectOwnReadingGivesLibavformatsEntries(
        "a.wav",
        {
            {"sox -n -r 44100 -c 2 a.wav synth 1.3 sine 440", true},
            {"sox -n -r 8000 -c 1 -b 8 a.wav synth 0.77 sine 440", true},
            {"sox -n -r 48000 -c 6 -b 24 a.wav synth 2.01 sine 440", true},
            {"sox -n -r 96000 -c 2 -b 32 -e floating-point a.wav synth 1.1 sine 440", true},
            {"sox -n -r 11025 -c 3 -b 32 a.wav synth 3.3 sine 440", true},
            {"ffmpeg -v error -y -f lavfi -i sine=duration=2.5" + tags + "a.wav", true},
            {"ffmpeg -v error -y -f lavfi -i sine=duration=1.7:sample_rate=22050 -ac 3 -c:a pcm_s24le" + tags + "a.wav",
             true},
            {"ffmpeg -v error -y -f lavfi -i sine=duration=0.9 -ac 2 -c:a pcm_f64le -metadata title=' x ' a.wav", true},
            {"ffmpeg -v error -y -f lavfi -i sine=duration=1.3 -c:a pcm_u8 -metadata album=Al a.wav", true},
            {"ffmpeg -v error -y -f lavfi -i sine=duration=1.3 -ac 4 -c:a pcm_s32le -metadata genre=G a.wav", true},
            // INFO items: odd lengths, repeated and lower-case names, one without its NUL, ITRK,
            // an unknown item, a list of another type and a data chunk of odd size
            {riff("fmt+c(b'LIST',b'INFO'+c(b'INAM',b'abc\\\\0')+c(b'inam',b'second\\\\0')+c(b'ITRK',b'7')+"
                  "c(b'IXYZ',b'q\\\\0')+c(b'ICRD',b'1999\\\\0'))+c(b'LIST',b'adtlxxxx')+c(b'data',b'\\\\1'*40001)"),
             true},
            // the metadata after the data chunk
            {riff("fmt+c(b'data',b'\\\\0'*64000)+c(b'LIST',b'INFO'+c(b'IART',b'Late\\\\0'))"), true},
            // an ID3 chunk, as mutagen writes it, with a picture
            {"sox -n -r 22050 -c 1 a.wav synth 1 sine 440 && /usr/bin/python3 -c \"import mutagen.wave, mutagen.id3\n"
             "f=mutagen.wave.WAVE('a.wav')\nf.add_tags()\nf.tags.add(mutagen.id3.TIT2(encoding=3, text='T'))\n"
             "f.save()\"",
             true},
            {"sox -n -r 44100 -c 2 a.wav synth 1.2 sine 440 && /usr/bin/python3 -c \"import mutagen.wave, mutagen.id3 as i\n"
             "f=mutagen.wave.WAVE('a.wav')\nf.add_tags()\nt=f.tags\nt.add(i.TIT2(encoding=1, text='T'))\n"
             "t.add(i.TPE1(encoding=0, text='Ren\\xe9e'))\nt.add(i.TRCK(encoding=3, text='4/7'))\n"
             "t.add(i.APIC(encoding=3, mime='image/png', type=3, desc='front', data=open('cover.png','rb').read()))\n"
             "f.save(v2_version=3)\"",
             true},
            // left to libavformat: a bext chunk, RF64, a cut data chunk, two
            // INFO items that libavformat gives one name
            {"ffmpeg -v error -y -f lavfi -i sine=duration=1 -write_bext 1 -metadata description=D a.wav", false},
            {"ffmpeg -v error -y -f lavfi -i sine=duration=1 -rf64 always a.wav", false},
            {"sox -n -r 44100 -c 2 b.wav synth 1.3 sine 440 && head -c 200000 b.wav > a.wav", false},
            {riff("fmt+c(b'LIST',b'INFO'+c(b'IPRT',b'1\\\\0')+c(b'ITRK',b'2\\\\0'))+c(b'data',b'\\\\0'*64000)"), false},
        });
}

TEST(MediaFramework, OwnReadingOfMP3GivesLibavformatsEntries) {
    const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=duration=";
    // Tags written by mutagen into a.mp3 (frames given in Python, `i` being mutagen.id3).
    auto mutagen = [](const std::string& frames, int version = 4) {
        return "/usr/bin/python3 -c \"import mutagen.id3 as i\nt=i.ID3()\n" + frames +
               "\nt.save('a.mp3', v2_version=" + std::to_string(version) + ")\"";
    };
    const std::string plain = sine + "1.3 -c:a libmp3lame -id3v2_version 0 a.mp3";
    // An ID3v1 tag of the given genre number appended to a.mp3.
    auto id3v1 = [](int genre) {
        return "/usr/bin/python3 -c \"open('a.mp3','ab').write(b'TAG'+b'Old Title'.ljust(30,b' ')+b'Band'.ljust(30,"
               "b'\\\\0')+b'\\\\xc4lbum'.ljust(30,b'\\\\0')+b'1987'+b'c'.ljust(28,b'\\\\0')+b'\\\\0\\\\x09'+bytes([" +
               std::to_string(genre) + "]))\"";
    };
    expectOwnReadingGivesLibavformatsEntries(
        "a.mp3",
        {
            // lengths from the Info header of constant rates and the Xing header of variable ones
            {plain, true},
            {sine + "2.7 -c:a libmp3lame -q:a 2 -id3v2_version 0 a.mp3", true},
            {sine + "1.1:sample_rate=22050 -ac 1 -c:a libmp3lame -id3v2_version 0 a.mp3", true},
            {sine + "3.3:sample_rate=8000 -ac 1 -c:a libmp3lame -b:a 16k -id3v2_version 0 a.mp3", true},
            {sine + "1.9:sample_rate=48000 -ac 2 -c:a libmp3lame -b:a 320k -id3v2_version 0 a.mp3", true},
            // ID3v2.4 and 2.3 as ffmpeg writes them
            {sine + "2 -c:a libmp3lame -metadata title=T -metadata artist=A -metadata album=Al -metadata date=2001 "
                    "-metadata genre=Rock -metadata track=3/9 -metadata disc=1/2 -metadata album_artist=AA "
                    "-metadata publisher=P -metadata compilation=1 -metadata grouping=G -metadata TSRC=X1 a.mp3",
             true},
            {sine + "2 -c:a libmp3lame -id3v2_version 3 -metadata title=T -metadata date=1999 -metadata TDOR=1970 "
                    "-metadata TORY=1971 a.mp3",
             true},
            // eyeD3, id3v2 (with an ID3v1 tag behind) and mutagen
            {plain + " && eyeD3 --quiet --no-color -t Title -a Artist -A Album -n 3 -N 12 --recording-date 2004-05-06 "
                     "--add-image cover.jpg:FRONT_COVER a.mp3",
             true},
            {plain + " && id3v2 -t Title -a Artist -A Album -y 1999 -T 7/9 -g 17 a.mp3", true},
            {plain + " && id3v2 -1 -t Title -a Artist -T 5 a.mp3", true},
            {plain + " && " +
                 mutagen("t.add(i.TIT2(encoding=1, text='T\\\\xe9'))\nt.add(i.TPE1(encoding=2, text='A'))\n"
                         "t.add(i.TALB(encoding=0, text='Caf\\\\xe9'))\nt.add(i.TYER(encoding=0, text='1998'))\n"
                         "t.add(i.TDAT(encoding=0, text='0403'))\nt.add(i.TIME(encoding=0, text='1234'))\n"
                         "t.add(i.TCON(encoding=0, text='(13)'))\nt.add(i.TXXX(encoding=3, desc='label', text='L'))\n"
                         "t.add(i.TPOS(encoding=3, text='2/3'))",
                         3),
             true},
            {plain + " && " +
                 mutagen(
                     "t.add(i.TIT2(encoding=3, text='  padded  '))\nt.add(i.TCON(encoding=3, text='17'))\n"
                     "t.add(i.TDRC(encoding=3, text='2010-11-12'))\nt.add(i.TCMP(encoding=3, text='1'))\n"
                     "t.add(i.TIT1(encoding=3, text='Grp'))\nt.add(i.TSRC(encoding=3, text='ISRC1'))\n"
                     "t.add(i.TPE2(encoding=3, text='AA'))\nt.add(i.TXXX(encoding=3, desc='TRACKTOTAL', text='11'))"),
             true},
            // the comment, the ID3v1 tag only where ID3v2 gave nothing, and an ID3v1 genre
            {plain + " && " + mutagen("t.add(i.COMM(encoding=3, lang='eng', desc='', text='note'))") + " && " +
                 id3v1(17),
             true},
            {plain + " && " + mutagen("t.add(i.TIT2(encoding=3, text=''))") + " && " + id3v1(0), true},
            {plain + " && " + id3v1(79), true},
            {plain + " && " + id3v1(255), true},
            {plain + " && " +
                 mutagen("t.add(i.APIC(encoding=0, mime='image/jpeg', type=3, desc='c', "
                         "data=open('cover.jpg','rb').read()))"),
             true},
            // left to libavformat: no header that states the length, an APE tag, lyrics, two
            // pictures, a genre number past the standard's list
            {sine + "1.3 -c:a libmp3lame -write_xing 0 -id3v2_version 0 a.mp3", false},
            {plain + " && printf 'APETAGEX%024d' 0 >> a.mp3", false},
            {plain + " && " + mutagen("t.add(i.USLT(encoding=3, lang='eng', desc='', text='la'))"), false},
            {plain + " && " +
                 mutagen("t.add(i.APIC(encoding=0, mime='image/jpeg', type=3, desc='a', "
                         "data=open('cover.jpg','rb').read()))\nt.add(i.APIC(encoding=0, "
                         "mime='image/png', type=4, desc='b', data=open('cover.png','rb').read()))"),
             false},
            {plain + " && " + id3v1(150), false},
        });
}

// Every genre number of an ID3v1 tag has libavformat's name, or is left to it.
TEST(MediaFramework, OwnReadingOfID3v1GenresGivesLibavformatsNames) {
    TempDir dir;
    const auto path = dir.path / "a.mp3";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=0.5 -c:a libmp3lame -id3v2_version 0 '" +
                           path.string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    auto audio = fileContents(path.string());
    std::size_t own = 0;
    for (int genre = 0; genre < 256; ++genre) {
        SCOPED_TRACE(genre);
        Bytes content;
        content.b = audio;
        content.str("TAG").str(std::string(30, 'T')).zeros(30 + 30 + 4 + 30).raw({static_cast<std::uint8_t>(genre)});
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(content.b.data()), static_cast<std::streamsize>(content.b.size()));
        auto file = OpenedFile::open(path.string());
        ASSERT_TRUE(file);
        const auto libav = mediaFrameworkTagsThroughLibav(*file, defaultMediaFrameworkBudget);
        if (const auto tags = mediaFrameworkTagsWithoutLibav(*file)) {
            EXPECT_EQ(*tags, libav);
            ++own;
        }
    }
    // The standard's 80 genres and the numbers that name none.
    EXPECT_GE(own, 80u + 64u);
}

TEST(MediaFramework, OwnReadingOfMPEG4GivesLibavformatsEntries) {
    const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=duration=";
    const std::string tags = " -metadata title=T -metadata artist=A -metadata album=Al -metadata album_artist=AA "
                             "-metadata date=2003-04-05 -metadata genre=Jazz -metadata track=3/9 -metadata disc=1/2 "
                             "-metadata grouping=G -metadata compilation=1 -metadata comment=C ";
    // Items written by mutagen into a.m4a (in Python, the file being `f`).
    auto mutagen = [](const std::string& items) {
        return "/usr/bin/python3 -c \"import mutagen.mp4 as m\nf=m.MP4('a.m4a')\n" + items + "\nf.save()\"";
    };
    const std::string aac = sine + "2.2 -c:a aac a.m4a";
    expectOwnReadingGivesLibavformatsEntries(
        "a.m4a",
        {
            {sine + "4 -c:a aac -metadata title=Title -metadata track=1/2 a.m4a", true},
            {sine + "1.37:sample_rate=48000 -ac 2 -c:a aac -b:a 256k" + tags + "a.m4a", true},
            {sine + "2.9:sample_rate=22050 -c:a aac -movflags +faststart" + tags + "a.m4a", true},
            {sine + "2.3:sample_rate=48000 -c:a alac" + tags + "a.m4a", true},
            {sine + "0.7:sample_rate=96000 -c:a alac -sample_fmt s32p a.m4a", true},
            {sine + "1.5 -i cover.png -map 0 -map 1 -c:a aac -c:v copy -disposition:v attached_pic" + tags + "a.m4a",
             true},
            {aac + " && " +
                 mutagen("f['\\\\xa9nam']=['Tm']\nf['trkn']=[(4,0)]\nf['disk']=[(2,5)]\n"
                         "f['cpil']=True\nf['covr']=[m.MP4Cover(open('cover.jpg','rb').read(), "
                         "imageformat=m.MP4Cover.FORMAT_JPEG)]"),
             true},
            {aac + " && " +
                 mutagen("f['covr']=[m.MP4Cover(open('cover.jpg','rb').read()), "
                         "m.MP4Cover(open('cover.png','rb').read(), imageformat=m.MP4Cover.FORMAT_PNG)]"),
             true},
            // left to libavformat: a free-form item under a name a lookup reads, a fragmented file
            {aac + " && " + mutagen("f['----:com.apple.iTunes:LABEL']=[b'Lbl']"), false},
            {sine + "2 -c:a aac -movflags frag_keyframe+empty_moov a.m4a", false},
        });
}

// libavformat reads an MP3 file otherwise when it ends before two frames in a row follow the one
// that states the length; our own reading leaves such a file to it, and the answers agree. (The
// header's size of the stream is taken out, so that only the frames decide.)
TEST(MediaFramework, MP3FileEndingBeforeTwoFramesIsLeftToLibavformat) {
    TempDir dir;
    const auto whole = dir.path / "whole.mp3";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a libmp3lame -b:a 128k "
                           "-id3v2_version 0 '" +
                           whole.string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    auto bytes = fileContents(whole.string());
    const std::string_view info("Info");
    const auto at = std::search(bytes.begin(), bytes.end(), info.begin(), info.end());
    ASSERT_NE(at, bytes.end());
    ASSERT_TRUE(at[7] & 2);
    at[7] = static_cast<std::uint8_t>(at[7] & ~2);
    // 128 kbit/s at 44.1 kHz: the header's frame of 417 bytes, then frames of 417 or 418. Cut
    // inside the first frame after it, inside the next one's header, just after that header, and
    // not at all.
    const std::size_t first = 417, second = first + 417 + ((bytes[first + 2] >> 1) & 1);
    for (const std::size_t keep : {first + 100, second + 2, second + 4, bytes.size()}) {
        SCOPED_TRACE(keep);
        Bytes cut;
        cut.b.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
        const auto path = dir.write("cut.mp3", cut);
        auto file = OpenedFile::open(path.string());
        ASSERT_TRUE(file);
        const auto own = mediaFrameworkTagsWithoutLibav(*file);
        const auto libav = mediaFrameworkTagsThroughLibav(*file, defaultMediaFrameworkBudget);
        EXPECT_EQ(own.has_value(), keep >= second + 4);
        if (own) {
            EXPECT_EQ(*own, libav);
        }
        EXPECT_EQ(mediaFrameworkTags(*file), libav);
    }
}

// Files made by standard tools, then damaged a few bytes at a time (changed, inserted, cut), mostly
// where the structures lie: wherever our own reading still answers, it gives libavformat's
// entries, and the entry point gives them in any case.
TEST(MediaFramework, OwnReadingOfDamagedFilesGivesLibavformatsEntriesOrNothing) {
    TempDir dir;
    const auto folder = dir.path.string();
    const std::string quiet = " >/dev/null 2>&1";
    const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=duration=";
    ASSERT_EQ(std::system(("cd '" + folder + "' && " + sine + "0.6 -c:a libmp3lame -b:a 32k -metadata title=T " +
                           "-metadata date=2001 a.mp3" + quiet + " && " + sine +
                           "0.6 -c:a aac -b:a 32k -metadata title=T -metadata track=1/2 a.m4a" + quiet + " && " + sine +
                           "4 -c:a alac -ar 8000 b.m4a" + quiet + " && " + sine +
                           "30 -ac 2 -c:a libvorbis -q:a 6 -metadata artist=A a.ogg" + quiet +
                           " && sox -n -r 8000 -c 1 -b 8 a.wav synth 0.3 sine 440 && /usr/bin/python3 -c \"" +
                           "import mutagen.wave, mutagen.id3\nf=mutagen.wave.WAVE('a.wav')\nf.add_tags()\n" +
                           "f.tags.add(mutagen.id3.TIT2(encoding=1, text='T'))\nf.save()\"" + quiet)
                              .c_str()),
              0);
    Damage damage;
    for (const char* name : {"a.mp3", "a.m4a", "b.m4a", "a.ogg", "a.wav"}) {
        const auto original = fileContents(folder + "/" + name);
        ASSERT_FALSE(original.empty()) << name;
        std::size_t own = 0;
        for (int round = 0; round < 250; ++round) {
            Bytes damaged;
            damaged.b = original;
            auto& b = damaged.b;
            for (std::size_t n = 1 + damage.below(3); n > 0 && !b.empty(); --n) {
                // The first and last 1,500 bytes hold the headers and tags of these files.
                const std::size_t span = std::min<std::size_t>(1500, b.size());
                const std::size_t at = damage.below(4) == 0 ? damage.below(b.size())
                                       : damage.below(2)    ? damage.below(span)
                                                            : b.size() - 1 - damage.below(span);
                switch (const std::size_t how = damage.below(5)) {
                case 3:
                    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                            b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + damage.below(16))));
                    break;
                case 4: {
                    const std::size_t count = 1 + damage.below(8);
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), count, damage.anyByte());
                    break;
                }
                default: damage.change(b[at], how);
                }
            }
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            ASSERT_NO_FATAL_FAILURE(expectDamagedGivesLibavformatsEntriesOrNothing(dir, std::string("damaged-") + name,
                                                                                   damaged, own, true));
        }
        // Some damage misses what our own reading looks at (in an Ogg file, only what lies outside the
        // pages it checks: the headers' and those of the last 64 KiB).
        EXPECT_GT(own, 5u) << name;
    }
}
