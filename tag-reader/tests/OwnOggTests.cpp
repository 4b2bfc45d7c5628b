// Our own reading of Ogg Vorbis, Ogg Opus and the Vorbis comments of FLAC files, against
// libavformat on files written by encoders and by mutagen as taggers write them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "OwnReadingComparison.hpp"
#include "TempDir.hpp"
#include "TagReader/TagReader.hpp"

using namespace TagReader;
using TagReaderTests::expectOwnReadingGivesLibavformatsEntries;
using TagReaderTests::fileContents;
using TagReaderTests::TempDir;

namespace {

const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=duration=";
const std::string tags = " -metadata title=T -metadata artist=A -metadata album=Al -metadata album_artist=AA "
                         "-metadata date=2003-04-05 -metadata genre=Jazz -metadata track=3/9 -metadata disc=1/2 ";

// mutagen's edits of a file (vorbis_tagger.py --help).
std::string tagger(const std::string& file) {
    return "/usr/bin/python3 '" SONAVEL_SOURCE_DIR "/tag-reader/tests/vorbis_tagger.py' " + file + " ";
}

// A picture of 400x400 whose base64 fills a comment header of several pages.
const std::string bigPicture = "ffmpeg -v error -y -f lavfi -i testsrc=s=400x400 -frames:v 1 big.png && ";

} // namespace

TEST(MediaFramework, OwnReadingOfOggVorbisGivesLibavformatsEntries) {
    const std::string vorbis = sine + "2.2 -c:a libvorbis a.ogg";
    const std::string tag = " && " + tagger("a.ogg");
    expectOwnReadingGivesLibavformatsEntries(
        "a.ogg",
        {
            {sine + "4 -c:a libvorbis -metadata title=Title a.ogg", true},
            {sine + "1.37:sample_rate=48000 -ac 2 -c:a libvorbis -q:a 8" + tags + "a.ogg", true},
            {sine + "2.9:sample_rate=22050 -c:a libvorbis -q:a 0" + tags + "a.ogg", true},
            {sine + "7.3:sample_rate=96000 -ac 2 -c:a libvorbis a.ogg", true},
            {"sox -n -r 44100 -c 2 a.ogg synth 3.1 sine 440", true},
            {"sox -n -r 32000 -c 1 a.ogg synth 9.7 sine 440", true},
            // copied from a second into another stream
            {sine + "3 -c:a libvorbis b.ogg && ffmpeg -v error -y -ss 1 -i b.ogg -c copy a.ogg", true},
            {vorbis + tag +
                 "--comment TITLE=x --comment artist=A1 --comment ARTIST=A2 --comment TRACKNUMBER=4/5 "
                 "--comment ORGANIZATION=Lbl --comment 'TOTALTRACKS= 12 '",
             true},
            // cover art and ReplayGain as taggers write them, a cover over several pages
            {vorbis + tag + "--comment TITLE=T --replaygain --picture 3:image/png:cover.png", true},
            {bigPicture + vorbis + tag + "--comment TITLE=T --picture 3:image/png:big.png", true},
            // pictures libavformat passes over: text that is not base64 or too short to be a
            // picture, a MIME type it does not know, a data length past the end; then the first
            // it attaches, even of a type past the standard's list, even with bytes after its data
            {vorbis + tag + "--picture-text AAAA --picture-text '!!!!' --picture-text QUJD --picture-text QUJDRA " +
                 "--picture-text QUJDRA== --picture 3:image/webp:cover.png --picture 3:image/png:cover.png " +
                 "--picture-length 100000 --picture 99:image/jpg:cover.jpg --picture-length 100 " +
                 "--picture 3:image/png:cover.png",
             true},
            // empty values, which libavformat leaves out
            {vorbis + tag + "--comment TITLE= --comment ARTIST=A --comment ALBUM=", true},
            // left to libavformat: a FLAC stream, chapters, streams that start after 0
            {sine + "2 -c:a flac a.ogg", false},
            {vorbis + tag + "--comment CHAPTER001=00:00:01.000 --comment CHAPTER001NAME=One", false},
            {sine + "0.4:sample_rate=8000 -c:a libvorbis a.ogg", false},
            {"sox -n -r 32000 -c 1 a.ogg synth 1.7 sine 440", false},
        });
}

// Opus: the length is the last granule position at 48 kHz, whatever the input's rate, the
// pre-skip and the start.
TEST(MediaFramework, OwnReadingOfOggOpusGivesLibavformatsEntries) {
    const std::string opus = sine + "2.2 -c:a libopus a.opus";
    const std::string tag = " && " + tagger("a.opus");
    const std::string wav = "sox -n -r 44100 -c 2 -b 16 a.wav synth 2.5 sine 440 && ";
    const std::string opusenc = "opusenc --quiet ";
    expectOwnReadingGivesLibavformatsEntries(
        "a.opus",
        {
            {opus, true},
            {sine + "3.3:sample_rate=44100 -ac 2 -c:a libopus -b:a 96k" + tags + "a.opus", true},
            {sine + "1.1:sample_rate=8000 -c:a libopus a.opus", true},
            {sine + "0.9:sample_rate=22050 -ac 2 -c:a libopus -frame_duration 60 a.opus", true},
            // longer than the last 64 KiB that libavformat reads for the length
            {sine + "40 -c:a libopus -b:a 64k a.opus", true},
            // opus-tools: its tags, pictures and padding
            {wav + opusenc +
                 "--title T --artist A --album Al --date 2001 --tracknumber 3/9 --genre Jazz "
                 "--comment REPLAYGAIN_TRACK_GAIN=-3.1 --picture cover.jpg a.wav a.opus",
             true},
            {wav + opusenc + "--picture cover.png --picture '4||back||cover.jpg' --padding 0 a.wav a.opus", true},
            {"sox -n -r 48000 -c 1 -b 16 a.wav synth 7.3 sine 440 && " + opusenc + "--bitrate 24 a.wav a.opus", true},
            // mutagen as taggers write it
            {opus + tag + "--comment TITLE=T --comment ALBUMARTIST=AA --replaygain --comment R128_TRACK_GAIN=-512 " +
                 "--picture 3:image/jpeg:cover.jpg",
             true},
            {bigPicture + opus + tag + "--picture 3:image/png:big.png --comment ARTIST=A", true},
            {opus + tag + "--picture-text '#' --picture 3:image/bmp:cover.png --comment DISCNUMBER=2/3", true},
            // left to libavformat: chapters, chained streams, two streams at once
            {opus + tag + "--comment CHAPTER001=00:00:01.000", false},
            {sine + "1 -c:a libopus b.opus && " + sine + "1.5 -c:a libopus c.opus && cat b.opus c.opus > a.opus",
             false},
            {sine + "1 -f lavfi -i sine=duration=1 -map 0 -map 1 -c:a libopus a.opus", false},
        });
}

// The pictures of FLAC files: picture blocks and picture comments, in the order of the file.
TEST(MediaFramework, OwnReadingOfFLACPicturesGivesLibavformatsEntries) {
    const std::string flac = "sox -n -r 44100 -c 2 a.flac synth 1.3 sine 440";
    const std::string tag = " && " + tagger("a.flac");
    expectOwnReadingGivesLibavformatsEntries(
        "a.flac",
        {
            {flac + tag + "--comment TITLE=T --replaygain --picture 3:image/png:cover.png", true},
            {flac + tag + "--picture 3:image/jpeg:cover.jpg --picture-block 3:image/png:cover.png", true},
            {flac + " && metaflac --import-picture-from=cover.png a.flac" + tag + "--picture 3:image/jpeg:cover.jpg",
             true},
            // blocks libavformat passes over: a MIME type it does not know, a data length past the end
            {flac + tag + "--picture-block 3:image/webp:cover.png", true},
            {flac + tag + "--picture-block 3:image/png:cover.png --picture-length 100000", true},
            {flac + tag + "--picture-block 3:image/png:cover.png --picture-length 40", true},
            // the first block passed over, the second attached; a description longer than the
            // first bytes of a block that say where its picture lies
            {flac + tag + "--picture-block 3:image/webp:cover.jpg --picture-block 3:image/png:cover.png", true,
             "cover.png"},
            {flac + " && metaflac --import-picture-from=\"3|image/png|$(head -c 700 /dev/zero | tr '\\0' d)||" +
                 "cover.png\" a.flac",
             true, "cover.png"},
        });
    // Left to libavformat: a data length larger by 2^24, which it takes as cut short by the
    // writer and completes from the bytes after the block (here it finds too few and fails).
    TempDir dir;
    ASSERT_EQ(std::system(("cd '" + dir.path.string() + "' && ffmpeg -v error -y -f lavfi -i testsrc=s=32x32 " +
                           "-frames:v 1 cover.png && " + flac + tag +
                           "--picture-block 3:image/png:cover.png --picture-length "
                           "$((16777216 + $(stat -c%s cover.png))) >/dev/null 2>&1")
                              .c_str()),
              0);
    auto file = OpenedFile::open((dir.path / "a.flac").string());
    ASSERT_TRUE(file);
    EXPECT_EQ(mediaFrameworkTagsWithoutLibav(*file), std::nullopt);
}

// Which picture libavformat attaches first, and so is the artwork, is the one our own reading gives.
TEST(MediaFramework, OwnReadingGivesTheFirstPictureLibavformatAttaches) {
    TempDir dir;
    const auto folder = dir.path.string();
    const std::string quiet = " >/dev/null 2>&1";
    ASSERT_EQ(std::system(("cd '" + folder + "' && ffmpeg -v error -y -f lavfi -i testsrc=s=32x32 -frames:v 1 " +
                           "cover.png && ffmpeg -v error -y -f lavfi -i testsrc=s=24x24 -frames:v 1 cover.jpg && " +
                           sine + "3 -c:a libvorbis a.ogg && " + sine + "3 -c:a libopus a.opus && " +
                           "sox -n -r 44100 -c 2 a.flac synth 1 sine 440" + quiet)
                              .c_str()),
              0);
    const std::string passedOver = "--picture-text '!!' --picture 3:image/webp:cover.png "
                                   "--picture 3:image/png:cover.png --picture-length 99999 ";
    const struct {
        std::string file, edits, artwork;
    } cases[]{
        {"a.ogg", passedOver + "--picture 3:image/jpeg:cover.jpg --picture 3:image/png:cover.png", "cover.jpg"},
        {"a.opus", passedOver + "--picture 0:image/png:cover.png --picture 3:image/jpeg:cover.jpg", "cover.png"},
        // the comment block comes before the picture block mutagen adds
        {"a.flac", "--picture-block 3:image/jpeg:cover.jpg --picture 3:image/png:cover.png", "cover.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.edits);
        ASSERT_EQ(std::system(("cd '" + folder + "' && " + tagger(c.file) + c.edits + quiet).c_str()), 0);
        auto file = OpenedFile::open(folder + "/" + c.file);
        ASSERT_TRUE(file);
        const auto own = mediaFrameworkTagsWithoutLibav(*file);
        ASSERT_TRUE(own);
        ASSERT_TRUE(own->contains(TagId::common(CommonTag::artwork)));
        EXPECT_EQ(std::get<Foundation::Data>(own->at(TagId::common(CommonTag::artwork))),
                  Foundation::Data(fileContents(folder + "/" + c.artwork)));
        EXPECT_EQ(*own, mediaFrameworkTagsThroughLibav(*file, defaultMediaFrameworkBudget));
    }
}

// The header packets gather in a buffer the reading thread keeps from file to file, and lets go of
// once a file has grown it past a few MiB: a picture comment of 7 MB between small files reads
// as libavformat reads it, each time (Vorbis, whose identification header has one size).
TEST(MediaFramework, OwnReadingOfOggAfterAPictureOfMegabytesGivesLibavformatsEntries) {
    const std::string vorbis = sine + "1.5 -c:a libvorbis a.ogg";
    const std::string big = "head -c 5000000 /dev/urandom > big.png && " + vorbis + " && " + tagger("a.ogg") +
                            "--comment TITLE=Big --picture 3:image/png:big.png";
    const std::string small =
        vorbis + " && " + tagger("a.ogg") + "--comment TITLE=Small --picture 3:image/png:cover.png";
    expectOwnReadingGivesLibavformatsEntries("a.ogg", {
                                                          {small, true, "cover.png"},
                                                          {big, true, "big.png"},
                                                          {small, true, "cover.png"},
                                                          {big, true, "big.png"},
                                                      });
}
