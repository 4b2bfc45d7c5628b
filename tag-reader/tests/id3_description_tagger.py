#!/usr/bin/python3
"""Writes ID3v2 tags with mutagen into MP3 files, each with a title, an artist and one frame that
carries a description (COMM, USLT, APIC or TXXX), for ID3DescriptionTests.cpp.

usage: id3_description_tagger.py CASES.json

CASES.json is a list of objects, one a file:
  path      the MP3 file (audio without a tag) that receives the tag
  version   3 or 4: the ID3v2 version mutagen saves
  encoding  0 to 3: the encoding byte of every frame (mutagen writes UTF-16 with a little-endian
            byte-order mark; ID3v2.3 knows only 0 and 1)
  frame     COMM, USLT, APIC or TXXX
  desc      the frame's description
  title, artist, text
            TIT2, TPE1, and the frame's text (COMM, USLT, TXXX)
  picture   the picture's bytes in hexadecimal (APIC)
"""

import json
import sys

import mutagen.id3 as id3


def tag(case):
    enc = case["encoding"]
    t = id3.ID3()
    t.add(id3.TIT2(encoding=enc, text=case["title"]))
    t.add(id3.TPE1(encoding=enc, text=case["artist"]))
    frame, desc = case["frame"], case["desc"]
    if frame == "COMM":
        t.add(id3.COMM(encoding=enc, lang="eng", desc=desc, text=case["text"]))
    elif frame == "USLT":
        t.add(id3.USLT(encoding=enc, lang="eng", desc=desc, text=case["text"]))
    elif frame == "APIC":
        t.add(id3.APIC(encoding=enc, mime="image/png", type=3, desc=desc, data=bytes.fromhex(case["picture"])))
    elif frame == "TXXX":
        t.add(id3.TXXX(encoding=enc, desc=desc, text=case["text"]))
    else:
        raise ValueError("unknown frame " + frame)
    return t


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        version = case["version"]
        if version == 3 and case["encoding"] not in (0, 1):
            sys.exit("mutagen writes ID3v2.3 in encodings 0 and 1 only: " + case["path"])
        tag(case).save(case["path"], v2_version=version)


if __name__ == "__main__":
    main()
