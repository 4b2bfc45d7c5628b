#!/usr/bin/python3
"""Makes audio files as taggers write them, each with a JPEG cover of 100-300 KB: Opus and Ogg
Vorbis tagged by mutagen (the cover as a METADATA_BLOCK_PICTURE comment) and by opusenc, FLAC
tagged by mutagen and metaflac (a picture block), MP3 with ID3v2.3 (APIC) and M4A with iTunes
items (covr). A few originals per format (different lengths and covers), copied to COUNT files of
each format, named NNN-ORIGINAL.

usage: make_tagged_corpus.py FOLDER [COUNT] [FORMAT...]
FORMAT is one of opus, ogg, flac, mp3, m4a (all of them when none is named); COUNT is 100 unless
given.
"""

import os
import sys

import mutagen.id3
import mutagen.mp4
import mutagen.oggopus
import mutagen.oggvorbis

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_corpus import (ITUNNORM, ITUNSMPB, REPLAYGAIN, copy_originals, run, sine,  # noqa: E402
                         tag_as_mutagen_taggers, tag_flac_as_rippers)

FORMATS = ("opus", "ogg", "flac", "mp3", "m4a")


def covers(folder):
    """Three JPEGs of noise, about 120, 180 and 260 KB (noise does not compress)."""
    made = []
    for side in (450, 550, 650):
        path = os.path.join(folder, f"cover{side}.jpg")
        run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            f"nullsrc=s={side}x{side},geq=lum='random(1)*255':cb=128:cr=128", "-frames:v", "1", "-q:v", "4", path)
        with open(path, "rb") as f:
            made.append((path, f.read()))
    return made


def originals(folder, fmt, cover_files):
    made = []
    for index, ((cover_path, cover), seconds) in enumerate(zip(cover_files, (3, 4.5, 7))):
        path = os.path.join(folder, f"tagged-{index}.{fmt}")
        if fmt in ("opus", "ogg"):
            sine(path, seconds, "-c:a", "libopus" if fmt == "opus" else "libvorbis")
            tag_as_mutagen_taggers((mutagen.oggopus.OggOpus if fmt == "opus" else mutagen.oggvorbis.OggVorbis)(path),
                                   cover)
        elif fmt == "flac":
            run("sox", "-n", "-r", "44100", "-c", "2", path, "synth", str(seconds), "sine", "440")
            if index == 2:
                run("metaflac", "--set-tag=TITLE=Title", "--set-tag=ARTIST=Artist", "--set-tag=TRACKNUMBER=2",
                    f"--import-picture-from={cover_path}", path)
            else:
                tag_flac_as_rippers(path, cover, 1)
        elif fmt == "mp3":
            sine(path, seconds, "-c:a", "libmp3lame", "-id3v2_version", "0")
            tags = mutagen.id3.ID3()
            for frame in (mutagen.id3.TIT2(encoding=1, text="Title"), mutagen.id3.TPE1(encoding=1, text="Artist"),
                          mutagen.id3.TALB(encoding=1, text="Album"), mutagen.id3.TRCK(encoding=1, text="3/12"),
                          mutagen.id3.TYER(encoding=1, text="2004"), mutagen.id3.TCON(encoding=1, text="Rock"),
                          mutagen.id3.COMM(encoding=1, lang="eng", desc="iTunNORM", text=ITUNNORM),
                          mutagen.id3.TXXX(encoding=1, desc="replaygain_track_gain",
                                           text=REPLAYGAIN["REPLAYGAIN_TRACK_GAIN"]),
                          mutagen.id3.APIC(encoding=0, mime="image/jpeg", type=3, desc="", data=cover)):
                tags.add(frame)
            tags.save(path, v2_version=3, v1=2)
        else:
            sine(path, seconds, "-c:a", "aac", "-b:a", "128k")
            f = mutagen.mp4.MP4(path)
            f.tags["\xa9nam"], f.tags["\xa9ART"], f.tags["\xa9alb"] = ["Title"], ["Artist"], ["Album"]
            f.tags["\xa9day"], f.tags["trkn"], f.tags["disk"] = ["2004-05-06T07:00:00Z"], [(3, 12)], [(1, 2)]
            f.tags["cpil"] = True
            f.tags["covr"] = [mutagen.mp4.MP4Cover(cover, imageformat=mutagen.mp4.MP4Cover.FORMAT_JPEG)]
            f.tags["----:com.apple.iTunes:iTunSMPB"] = [mutagen.mp4.MP4FreeForm(ITUNSMPB.encode())]
            f.tags["----:com.apple.iTunes:iTunNORM"] = [mutagen.mp4.MP4FreeForm(ITUNNORM.encode())]
            f.save()
        made.append(path)
    if fmt == "opus":
        # opus-tools writes the cover itself, in pages of its own making.
        wav = os.path.join(folder, "opusenc.wav")
        run("sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", "5", "sine", "440")
        path = os.path.join(folder, "tagged-opusenc.opus")
        run("opusenc", "--quiet", "--title", "Title", "--artist", "Artist", "--album", "Album", "--picture",
            cover_files[1][0], wav, path)
        made.append(path)
    return made


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) >= 2 else 2
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    formats = sys.argv[3:] or list(FORMATS)
    unknown = [f for f in formats if f not in FORMATS]
    if unknown:
        print(f"make_tagged_corpus.py: unknown format {unknown[0]}", file=sys.stderr)
        return 2
    base = os.path.join(folder, "originals")
    os.makedirs(base, exist_ok=True)
    cover_files = covers(base)
    for fmt in formats:
        copy_originals(originals(base, fmt, cover_files), folder, count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
