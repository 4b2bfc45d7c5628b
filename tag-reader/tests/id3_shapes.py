#!/usr/bin/python3
"""Writes audio files whose tags come in the shapes that real tag writers produced, for
ID3ShapeTests.cpp, and reads them back with a reference reader: mutagen, or eyeD3 for grouped
frames.

usage:
  id3_shapes.py write CASES.json   write the file of every case
  id3_shapes.py read FILE...       print mutagen's reading of each file, one JSON object a line
  id3_shapes.py check CASES.json   read every case's file with its reference reader and compare
                                   it with what was written; prints each reading and exits 1 on
                                   a difference

CASES.json is a list of objects, one a file:
  path       the file to write
  audio      the file of audio without tags (MP3 or WAV) that follows the tag
  kind       "id3v2" (tag before the audio), "id3v1" (128 bytes after it) or "info" (a LIST/INFO
             chunk after the WAV's chunks)
  title, artist, album
             the values written (TIT2 TPE1 TALB, TT2 TP1 TAL, the ID3v1 fields, INAM IART IPRD);
             a NUL separates the values of one version 4 frame
  reference  the reader that reads the file as written, which check runs: "mutagen", "eyed3"
             (grouped frames: mutagen takes the group byte for the encoding byte) or "" for none
             (check names such files and skips them)
For "id3v2":
  version    2, 3 or 4
  writer     "mutagen" (mutagen's ID3.save: its frame order, cover last) or "bytes"
  coverFirst the picture frame comes before the text frames (else after them)
  cover, mime
             the picture's file and MIME type
  padding    zero bytes after the frames
  plainSizes version 4 frame sizes as plain big-endian integers (as iTunes wrote them)
  sizeBytes  "syncsafe-looking" or "high-bit": the picture frame's size written as it is, all
             four bytes below 0x80 (its syncsafe reading is valid but wrong), or one of them
             0x80 or above; its description is lengthened until that holds
  tagUnsync  the header's unsynchronisation flag (0x80): version 2 and 3 unsynchronise the whole
             tag, version 4 every frame's content (the frame flags stay clear)
  frameFlags any of "unsync" (version 4, set on the frames holding a 0xFF byte), "dli",
             "compress" (zlib; version 4 with a data-length indicator, version 3 with its 4-byte
             size), "group" (a GRID frame first, then group 0x81 on every other frame)
  encrypted  an ENCR frame first, and before TIT2 and the picture an encrypted frame of the same
             identifier (method 0x80), which readers pass over
For "id3v1" and "info":
  encodings  the byte encoding of title, artist and album: "latin-1" or "utf-8"
"""

import hashlib
import json
import shutil
import struct
import sys
import zlib

import mutagen.id3 as id3

GROUP = 0x81
METHOD = 0x80


def syncsafe(n):
    assert n < 1 << 28
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def unsynchronised(data):
    """A 0x00 after every 0xFF that a 0x00 or a byte from 0xE0 follows, and after a last 0xFF."""
    out = bytearray()
    for i, b in enumerate(data):
        out.append(b)
        if b == 0xFF and (i + 1 == len(data) or data[i + 1] == 0 or data[i + 1] >= 0xE0):
            out.append(0)
    return bytes(out)


def encoded(text, encoding):
    if encoding == 0:
        return text.encode("latin-1")
    if encoding == 1:
        return b"\xff\xfe" + text.encode("utf-16-le")  # the byte-order mark mutagen writes
    return text.encode("utf-8")


def text_content(text, encoding):
    return bytes([encoding]) + encoded(text, encoding)


# Encodings of the text frames: TIT2 in UTF-16 (its mark FF FE is escaped by
# unsynchronisation), TPE1 in UTF-8 where the version has it, TALB in Latin-1 (its "ÿè" is FF E8).
def encodings(version):
    return {"title": 1, "artist": 3 if version == 4 else 0, "album": 0}


def ids(version):
    if version == 2:
        return {"title": "TT2", "artist": "TP1", "album": "TAL", "picture": "PIC"}
    return {"title": "TIT2", "artist": "TPE1", "album": "TALB", "picture": "APIC"}


def picture_content(version, mime, desc, data):
    if version == 2:
        fmt = b"JPG" if mime == "image/jpeg" else b"PNG"
        return b"\0" + fmt + b"\x03" + desc.encode("latin-1") + b"\0" + data
    return b"\0" + mime.encode("ascii") + b"\0\x03" + desc.encode("latin-1") + b"\0" + data


def transformed(case, content, encrypt=False):
    """The frame's flags and content as stored, for version 3 or 4."""
    version, flags = case["version"], case.get("frameFlags", [])
    data, extra, bits = content, b"", 0
    if "compress" in flags:
        data = zlib.compress(content, 9)
    if encrypt:
        data = bytes(b ^ 0x5A for b in data)
    if version == 4:
        if "unsync" in flags and b"\xff" in data:
            data = unsynchronised(data)
            bits |= 0x0002
        if case.get("tagUnsync"):
            data = unsynchronised(data)
        if "group" in flags:
            extra += bytes([GROUP])
            bits |= 0x0040
        if "compress" in flags:
            bits |= 0x0008
        if encrypt:
            extra += bytes([METHOD])
            bits |= 0x0004
        if "dli" in flags or "compress" in flags:
            extra += syncsafe(len(content))
            bits |= 0x0001
    else:
        if "compress" in flags:
            extra += struct.pack(">I", len(content))
            bits |= 0x0080
        if encrypt:
            extra += bytes([METHOD])
            bits |= 0x0040
        if "group" in flags:
            extra += bytes([GROUP])
            bits |= 0x0020
    return bits, extra + data


def frame(case, fid, content, encrypt=False, plain=False):
    """One frame; plain frames (GRID, ENCR) take no frame flags."""
    version = case["version"]
    if version == 2:
        return fid.encode() + len(content).to_bytes(3, "big") + content
    bits, stored = (0, content) if plain else transformed(case, content, encrypt)
    if version == 4 and case.get("tagUnsync") and plain:
        stored = unsynchronised(stored)
    if version == 3 or case.get("plainSizes"):
        size = struct.pack(">I", len(stored))
    else:
        size = syncsafe(len(stored))
    return fid.encode() + size + struct.pack(">H", bits) + stored


def size_looks(n, look):
    b = struct.pack(">I", n)
    if look == "syncsafe-looking":
        return n >= 0x80 and all(x < 0x80 for x in b)
    return any(x >= 0x80 for x in b)


def picture_frame(case, data):
    """The picture frame, its description lengthened until its size bytes look as asked."""
    ident = ids(case["version"])["picture"]
    look = case.get("sizeBytes", "")
    for extra in range(0, 300):
        desc = "Cover" + "." * extra
        f = frame(case, ident, picture_content(case["version"], case["mime"], desc, data))
        if not look or size_looks(len(f) - 10, look):
            return f
    sys.exit("no description gives a picture frame whose size is %s: %s" % (look, case["path"]))


def id3v2_bytes(case):
    version = case["version"]
    with open(case["cover"], "rb") as f:
        cover = f.read()
    names, enc = ids(version), encodings(version)
    texts = [frame(case, names[k], text_content(case[k], enc[k])) for k in ("title", "artist", "album")]
    picture = [picture_frame(case, cover)]
    if case.get("encrypted"):
        secret = frame(case, names["title"], text_content("Secret", 3), encrypt=True)
        texts.insert(0, secret)
        decoy = frame(case, names["picture"], picture_content(version, case["mime"], "Secret", cover[:200]),
                      encrypt=True)
        picture = [decoy] + picture
    body = picture + texts if case["coverFirst"] else texts + picture
    head = []
    if "group" in case.get("frameFlags", []):
        head.append(frame(case, "GRID", b"http://example.com/groups\0" + bytes([GROUP]), plain=True))
    if case.get("encrypted"):
        head.append(frame(case, "ENCR", b"mailto:keys@example.com\0" + bytes([METHOD]) + b"key", plain=True))
    frames = b"".join(head + body) + bytes(case["padding"])
    flags = 0
    if case.get("tagUnsync"):
        flags = 0x80
        if version < 4:
            frames = unsynchronised(frames)
    return b"ID3" + bytes([version, 0, flags]) + syncsafe(len(frames)) + frames


def write_by_mutagen(case):
    version = case["version"]
    if case["coverFirst"] or version == 2 or case.get("tagUnsync") or case.get("plainSizes") or \
            case.get("frameFlags") or case.get("encrypted"):
        sys.exit("mutagen writes no such tag: " + case["path"])
    enc = encodings(version)
    with open(case["cover"], "rb") as f:
        cover = f.read()
    t = id3.ID3()
    t.add(id3.TIT2(encoding=enc["title"], text=case["title"]))
    t.add(id3.TPE1(encoding=enc["artist"], text=case["artist"].split("\0")))
    t.add(id3.TALB(encoding=enc["album"], text=case["album"]))
    t.add(id3.APIC(encoding=0, mime=case["mime"], type=3, desc="Cover", data=cover))
    shutil.copyfile(case["audio"], case["path"])
    t.save(case["path"], v2_version=version, v1=0, padding=lambda info: case["padding"])


def id3v1_bytes(case):
    fields = [case[k].encode(e) for k, e in zip(("title", "artist", "album"), case["encodings"])]
    assert all(len(f) <= 30 for f in fields)
    return (b"TAG" + b"".join(f.ljust(30, b"\0") for f in fields) + b"2001" + b"Comment".ljust(28, b"\0") +
            b"\0\x05" + b"\x0c")


def chunk(cid, data):
    return cid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def with_info(case, wave):
    """The WAV with a LIST/INFO chunk after its chunks, the RIFF size grown to match."""
    if wave[:4] != b"RIFF" or wave[8:12] != b"WAVE":
        sys.exit("not a WAV: " + case["audio"])
    values = [case[k].encode(e) + b"\0" for k, e in zip(("title", "artist", "album"), case["encodings"])]
    info = chunk(b"LIST", b"INFO" + chunk(b"INAM", values[0]) + chunk(b"IART", values[1]) +
                 chunk(b"IPRD", values[2]))
    body = wave[12:] + info
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body


def write(cases):
    for case in cases:
        with open(case["audio"], "rb") as f:
            audio = f.read()
        kind = case["kind"]
        if kind == "id3v2" and case["writer"] == "mutagen":
            write_by_mutagen(case)
            continue
        if kind == "id3v2":
            data = id3v2_bytes(case) + audio
        elif kind == "id3v1":
            data = audio + id3v1_bytes(case)
        elif kind == "info":
            data = with_info(case, audio)
        else:
            sys.exit("unknown kind " + kind)
        with open(case["path"], "wb") as f:
            f.write(data)


def eyed3_reading(path):
    """eyeD3's reading of the file's ID3v2 tag."""
    import logging

    import eyed3
    logging.disable(logging.CRITICAL)
    t = eyed3.load(path).tag
    if t is None:
        return {"path": path, "tag": None}
    texts = lambda value: None if value is None else value.split("\0")
    return {
        "path": path,
        "tag": "ID3v2.%d" % t.version[1],
        "title": texts(t.title),
        "artist": texts(t.artist),
        "album": texts(t.album),
        "covers": [hashlib.sha256(i.image_data).hexdigest() for i in t.images],
        "reader": "eyeD3",
    }


def reading(path):
    """mutagen's reading of the file's ID3 tag (version 2, else version 1)."""
    try:
        t = id3.ID3(path)
    except id3.ID3NoHeaderError:
        return {"path": path, "tag": None}
    texts = lambda fid: [str(x) for x in t[fid].text] if fid in t else None
    return {
        "path": path,
        "tag": "ID3v2.%d" % t.version[1] if t.version[0] == 2 else "ID3v1",
        "title": texts("TIT2"),
        "artist": texts("TPE1"),
        "album": texts("TALB"),
        "covers": [hashlib.sha256(p.data).hexdigest() for p in t.getall("APIC")],
        "reader": "mutagen",
    }


def check(cases):
    differences = 0
    for case in cases:
        if not case["reference"]:
            print(json.dumps({"path": case["path"], "skipped": "no reference reader reads it as written"}))
            continue
        got = (eyed3_reading if case["reference"] == "eyed3" else reading)(case["path"])
        want = {k: case[k].split("\0") for k in ("title", "artist", "album")}
        if case["kind"] == "id3v2":
            with open(case["cover"], "rb") as f:
                want["covers"] = [hashlib.sha256(f.read()).hexdigest()]
        same = all(got.get(k) == v for k, v in want.items())
        print(json.dumps(dict(got, same=same), ensure_ascii=False))
        if not same:
            print(json.dumps(dict(want, path=case["path"], wanted=True), ensure_ascii=False))
            differences += 1
    if differences:
        sys.exit("%d file(s) read by their reference reader differ from what was written" % differences)


def main():
    if sys.argv[1:] in (["--help"], ["-h"]):
        print(__doc__)
        return
    if len(sys.argv) < 3 or sys.argv[1] not in ("write", "read", "check") or \
            (sys.argv[1] != "read" and len(sys.argv) != 3):
        sys.exit(__doc__)
    if sys.argv[1] == "read":
        for path in sys.argv[2:]:
            print(json.dumps(reading(path), ensure_ascii=False))
        return
    with open(sys.argv[2], encoding="utf-8") as f:
        cases = json.load(f)
    write(cases) if sys.argv[1] == "write" else check(cases)


if __name__ == "__main__":
    main()
