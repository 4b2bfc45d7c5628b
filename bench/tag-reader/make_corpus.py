#!/usr/bin/python3
"""Makes the benchmark corpus: 200 audio files of mixed formats and tag kinds, made by ffmpeg,
sox, eyeD3, id3v2, metaflac and mutagen (a dozen originals, each copied under several names).

usage: make_corpus.py FOLDER [COUNT]
"""

import os
import shutil
import subprocess
import sys

import mutagen.id3
import mutagen.wave


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sine(path, seconds, *extra):
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", *extra, path)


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

    m4a = os.path.join(base, "a.m4a")
    sine(m4a, 4, "-c:a", "aac", "-metadata", "title=Title", "-metadata", "track=1/2")
    made.append(m4a)
    ogg = os.path.join(base, "a.ogg")
    sine(ogg, 4, "-c:a", "libvorbis", "-metadata", "title=Title")
    made.append(ogg)

    for i in range(count):
        src = made[i % len(made)]
        shutil.copyfile(src, os.path.join(folder, f"{i:03d}-{os.path.basename(src)}"))


if __name__ == "__main__":
    main()
