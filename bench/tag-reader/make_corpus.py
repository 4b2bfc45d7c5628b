#!/usr/bin/python3
"""Makes the benchmark corpus: 200 audio files of mixed formats and tag kinds, made by ffmpeg,
sox, eyeD3, id3v2, metaflac and mutagen (a few dozen originals, each copied under several names).
Among them, files tagged the way iTunes, CD rippers and mutagen-based taggers tag them: M4A with
iTunes free-form items, cover, compilation and tempo; MP3 with ID3v2.3 (cover, iTunNORM comment,
TXXX) and ID3v1; FLAC, Ogg Vorbis and Opus with a cover and ReplayGain comments. Their names hold
"tagged-".

usage: make_corpus.py FOLDER [COUNT]
"""

import base64
import os
import shutil
import subprocess
import sys

import mutagen.flac
import mutagen.id3
import mutagen.mp4
import mutagen.oggopus
import mutagen.oggvorbis
import mutagen.wave

# What taggers write beside the names: ReplayGain from a scanner, the ripper's identifiers.
REPLAYGAIN = {
    "REPLAYGAIN_TRACK_GAIN": "-7.03 dB",
    "REPLAYGAIN_TRACK_PEAK": "0.98765432",
    "REPLAYGAIN_ALBUM_GAIN": "-6.50 dB",
    "REPLAYGAIN_ALBUM_PEAK": "0.99996948",
}
ITUNNORM = " 00000A2B 00000A41 00005B3F 00005BD4 0001D4C2 0001D4C2 00007FFF 00007FFF 0000B7A4 0000B7A4"
ITUNSMPB = (" 00000000 00000840 000001C0 00000000002A3A40 00000000 00000000 00000000 00000000"
            " 00000000 00000000 00000000 00000000")


def vorbis_comments(cover_data):
    """The comments a mutagen-based tagger (Picard, Quod Libet, beets) writes into Vorbis comments,
    the cover as a METADATA_BLOCK_PICTURE comment."""
    picture = mutagen.flac.Picture()
    picture.type = 3
    picture.mime = "image/jpeg"
    picture.desc = ""
    picture.width, picture.height, picture.depth = 300, 300, 24
    picture.data = cover_data
    comments = {
        "TITLE": "Title", "ARTIST": "Artist", "ALBUM": "Album", "ALBUMARTIST": "Album Artist",
        "DATE": "2004-05-06", "TRACKNUMBER": "3", "TRACKTOTAL": "12", "DISCNUMBER": "1", "DISCTOTAL": "2",
        "GENRE": "Rock", "MUSICBRAINZ_TRACKID": "0b7e5a0c-2a45-4a33-9d2f-6f1b3c2a8e11",
        "MUSICBRAINZ_ALBUMID": "5d4e2a1b-7c3f-4e8a-9b6d-1a2b3c4d5e6f",
    }
    comments.update(REPLAYGAIN)
    comments["METADATA_BLOCK_PICTURE"] = base64.b64encode(picture.write()).decode("ascii")
    return comments


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sine(path, seconds, *extra):
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", *extra, path)


def tag_as_mutagen_taggers(f, cover_data):
    """Writes vorbis_comments(cover_data) into the Ogg Vorbis or Opus file f (a mutagen file), in
    place of what it held."""
    f.delete()
    for key, value in vorbis_comments(cover_data).items():
        f[key] = value
    f.save()


def tag_flac_as_rippers(path, cover_data, side):
    """Tags the FLAC file at path as CD rippers leave it: the comments of vorbis_comments() and the
    cover (said to be side x side) in a picture block."""
    f = mutagen.flac.FLAC(path)
    comments = vorbis_comments(cover_data)
    del comments["METADATA_BLOCK_PICTURE"]
    f.delete()
    for name, value in comments.items():
        f[name] = value
    picture = mutagen.flac.Picture()
    picture.type, picture.mime, picture.width, picture.height, picture.depth = 3, "image/jpeg", side, side, 24
    picture.data = cover_data
    f.add_picture(picture)
    f.save()


def copy_originals(made, folder, count):
    """count files in folder, NNN-ORIGINAL, taking the originals in made in turn."""
    for i in range(count):
        src = made[i % len(made)]
        shutil.copyfile(src, os.path.join(folder, f"{i:03d}-{os.path.basename(src)}"))


def main():
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    base = os.path.join(folder, "originals")
    os.makedirs(base, exist_ok=True)
    cover = os.path.join(base, "cover.jpg")
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=300x300", "-frames:v", "1", cover)
    made = []

    def mp3(name, seconds=4):
        path = os.path.join(base, name)
        sine(path, seconds, "-c:a", "libmp3lame", "-id3v2_version", "0")
        made.append(path)
        return path

    run("eyeD3", "--quiet", "--no-color", "-t", "Title", "-a", "Artist", "-A", "Album", "-n", "3", "-N", "12",
        "--recording-date", "2004-05-06", "--add-image", cover + ":FRONT_COVER", mp3("v24-cover.mp3"))
    run("id3v2", "-t", "Title", "-a", "Artist", "-A", "Album", "-y", "1999", "-T", "7/9", mp3("v23-v1.mp3"))
    run("id3v2", "-1", "-t", "Title", "-a", "Artist", "-T", "5", mp3("v1.mp3"))
    mp3("untagged.mp3")
    path = mp3("v23-mutagen.mp3")
    tags = mutagen.id3.ID3()
    tags.add(mutagen.id3.TIT2(encoding=1, text="Title"))
    tags.add(mutagen.id3.TPE1(encoding=1, text="Artist"))
    tags.save(path, v2_version=3)

    flac = os.path.join(base, "a.flac")
    run("sox", "-n", "-r", "44100", "-c", "2", flac, "synth", "4", "sine", "440")
    run("metaflac", "--set-tag=TITLE=Title", "--set-tag=ARTIST=Artist", "--set-tag=TRACKNUMBER=2",
        f"--import-picture-from={cover}", flac)
    made.append(flac)

    wav = os.path.join(base, "info.wav")
    sine(wav, 3, "-metadata", "title=Title", "-metadata", "artist=Artist")
    made.append(wav)
    wid3 = os.path.join(base, "id3.wav")
    run("sox", "-n", "-r", "22050", "-c", "1", "-b", "16", wid3, "synth", "3", "sine", "440")
    f = mutagen.wave.WAVE(wid3)
    f.add_tags()
    f.tags.add(mutagen.id3.TIT2(encoding=3, text="Title"))
    f.save()
    made.append(wid3)

    with open(cover, "rb") as f:
        cover_data = f.read()

    # iTunes: its free-form items (gapless and normalisation data), cover, compilation, tempo.
    path = os.path.join(base, "tagged-itunes.m4a")
    sine(path, 4, "-c:a", "aac", "-b:a", "128k")
    f = mutagen.mp4.MP4(path)
    f.tags["\xa9nam"] = ["Title"]
    f.tags["\xa9ART"] = ["Artist"]
    f.tags["\xa9alb"] = ["Album"]
    f.tags["aART"] = ["Album Artist"]
    f.tags["\xa9day"] = ["2004-05-06T07:00:00Z"]
    f.tags["\xa9gen"] = ["Rock"]
    f.tags["\xa9too"] = ["iTunes 12.9.0.164"]
    f.tags["trkn"] = [(3, 12)]
    f.tags["disk"] = [(1, 2)]
    f.tags["cpil"] = True
    f.tags["pgap"] = True
    f.tags["tmpo"] = [120]
    f.tags["covr"] = [mutagen.mp4.MP4Cover(cover_data, imageformat=mutagen.mp4.MP4Cover.FORMAT_JPEG)]
    f.tags["----:com.apple.iTunes:iTunSMPB"] = [mutagen.mp4.MP4FreeForm(ITUNSMPB.encode())]
    f.tags["----:com.apple.iTunes:iTunNORM"] = [mutagen.mp4.MP4FreeForm(ITUNNORM.encode())]
    f.save()
    made.append(path)

    # MP3 as iTunes and older taggers leave it: ID3v2.3 with a cover, iTunNORM comment, TXXX
    # items, and an ID3v1 tag.
    path = os.path.join(base, "tagged-v23.mp3")
    sine(path, 4, "-c:a", "libmp3lame", "-id3v2_version", "0")
    tags = mutagen.id3.ID3()
    for frame in (mutagen.id3.TIT2(encoding=1, text="Title"), mutagen.id3.TPE1(encoding=1, text="Artist"),
                  mutagen.id3.TALB(encoding=1, text="Album"), mutagen.id3.TPE2(encoding=1, text="Album Artist"),
                  mutagen.id3.TRCK(encoding=1, text="3/12"), mutagen.id3.TPOS(encoding=1, text="1/2"),
                  mutagen.id3.TYER(encoding=1, text="2004"), mutagen.id3.TCON(encoding=1, text="Rock"),
                  mutagen.id3.TCMP(encoding=1, text="1"), mutagen.id3.TBPM(encoding=1, text="120"),
                  mutagen.id3.COMM(encoding=1, lang="eng", desc="iTunNORM", text=ITUNNORM),
                  mutagen.id3.COMM(encoding=1, lang="eng", desc="", text="Comment"),
                  mutagen.id3.TXXX(encoding=1, desc="replaygain_track_gain", text="-7.03 dB"),
                  mutagen.id3.TXXX(encoding=1, desc="MusicBrainz Album Id",
                                   text="5d4e2a1b-7c3f-4e8a-9b6d-1a2b3c4d5e6f"),
                  mutagen.id3.APIC(encoding=0, mime="image/jpeg", type=3, desc="", data=cover_data)):
        tags.add(frame)
    tags.save(path, v2_version=3, v1=2)
    made.append(path)

    # FLAC as CD rippers leave it: a picture block, ReplayGain and identifiers in the comments.
    path = os.path.join(base, "tagged-ripper.flac")
    run("sox", "-n", "-r", "44100", "-c", "2", path, "synth", "4", "sine", "440")
    tag_flac_as_rippers(path, cover_data, 300)
    made.append(path)

    # Ogg Vorbis and Opus as mutagen-based taggers leave them.
    for name, encoder, kind in (("tagged-mutagen.ogg", "libvorbis", mutagen.oggvorbis.OggVorbis),
                                ("tagged-mutagen.opus", "libopus", mutagen.oggopus.OggOpus)):
        path = os.path.join(base, name)
        sine(path, 4, "-c:a", encoder)
        tag_as_mutagen_taggers(kind(path), cover_data)
        made.append(path)

    m4a = os.path.join(base, "a.m4a")
    sine(m4a, 4, "-c:a", "aac", "-metadata", "title=Title", "-metadata", "track=1/2")
    made.append(m4a)
    ogg = os.path.join(base, "a.ogg")
    sine(ogg, 4, "-c:a", "libvorbis", "-metadata", "title=Title")
    made.append(ogg)

    copy_originals(made, folder, count)


if __name__ == "__main__":
    main()
