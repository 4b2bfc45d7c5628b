#!/usr/bin/python3
"""Writes the seed corpus of the tag-reader fuzz target: small hand-made files of every format
the reader knows, with the features its readers branch on.

usage: make_seeds.py FOLDER
"""

import os
import struct
import sys
import zlib


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def frame(version, fid, payload):
    if version == 2:
        return fid.encode() + len(payload).to_bytes(3, "big") + payload
    size = syncsafe(len(payload)) if version == 4 else len(payload).to_bytes(4, "big")
    return fid.encode() + size + b"\0\0" + payload


def id3(version, frames, flags=0):
    return b"ID3" + bytes([version, 0, flags]) + syncsafe(len(frames)) + frames


def plain_frame(fid, payload, flags=0):
    """A frame with a plain big-endian size (ID3v2.3, and ID3v2.4 as iTunes wrote it)."""
    return fid.encode() + len(payload).to_bytes(4, "big") + flags.to_bytes(2, "big") + payload


def frame24(fid, payload, flags):
    return fid.encode() + syncsafe(len(payload)) + flags.to_bytes(2, "big") + payload


def unsync(data):
    out = bytearray()
    for i, b in enumerate(data):
        out.append(b)
        if b == 0xFF and (i + 1 == len(data) or data[i + 1] == 0 or data[i + 1] >= 0xE0):
            out.append(0)
    return bytes(out)


MPEG = b"\xff\xfb\x90\x64" + bytes(60)


def v1(title=b"Title", track=3, artist=b"Artist"):
    return (b"TAG" + title.ljust(30, b"\0") + artist.ljust(30, b" ") + b"Album".ljust(30, b"\0") + b"1999" +
            b"comment".ljust(28, b"\0") + bytes([0, track]) + b"\x11")


def vorbis(comments, vendor=b"vendor"):
    out = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(comments))
    for c in comments:
        out += struct.pack("<I", len(c)) + c
    return out


def block(header, body):
    return bytes([header]) + len(body).to_bytes(3, "big") + body


def picture(data):
    return ((3).to_bytes(4, "big") + (9).to_bytes(4, "big") + b"image/png" + (1).to_bytes(4, "big") + b"d" +
            bytes(16) + len(data).to_bytes(4, "big") + data)


def chunk(cid, data):
    return cid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def wave(chunks):
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


text = lambda s, enc=0: bytes([enc]) + s
comm = lambda enc, desc, body: bytes([enc]) + b"eng" + desc + body
# A picture whose bytes hold 0xFF before 0x00 and before bytes from 0xE0, as JPEG data does;
# 300 bytes, so that its plain size 00 00 01 2C also reads as a (wrong) syncsafe size.
jpeg = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(range(256))[:40] + b"\xff\x00\xff\xff\xd9" * 50
apic = b"\0image/jpeg\0\3\0" + jpeg[:300 - 14]
title_utf16 = text(b"\xff\xfeT\0i\0", 1)

seeds = {
    "id3v22.mp3": id3(2, frame(2, "TT2", text(b"Two")) + frame(2, "TRK", text(b"1/2")) +
                  frame(2, "COM", comm(0, b"d\0", b"Hi")) + bytes(8)) + MPEG,
    "id3v23.mp3": id3(3, frame(3, "TIT2", text(b"\xff\xfeT\0i\0", 1)) + frame(3, "TYER", text(b"2004")) +
                  frame(3, "TDAT", text(b"0503")) + frame(3, "COMM", comm(0, b"\0", b"Hi")) +
                  frame(3, "APIC", b"\0image/png\0\3\0PNG") + bytes(10)) + MPEG + v1(),
    "id3v24.mp3": id3(4, frame(4, "TIT2", text(b"Four", 3)) + frame(4, "TDRC", text(b"2004-05-06")) +
                  frame(4, "TCON", text(b"Rock\0Pop")) + frame(4, "USLT", comm(2, b"\0\0", b"\0L")) + bytes(10)) + MPEG,
    "id3v23-ext.mp3": id3(3, (6).to_bytes(4, "big") + bytes(6) + frame(3, "TIT2", text(b"Ext")) + bytes(4), 0x40) + MPEG,
    "id3v24-ext.mp3": id3(4, syncsafe(6) + b"\1\0" + frame(4, "TPE1", text(b"Ext4")) + bytes(4), 0x40) + MPEG,
    "id3v23-unsync.mp3": id3(3, (frame(3, "TIT2", text(b"a\xff\xe0b")) + bytes(8)).replace(b"\xff", b"\xff\0"), 0x80) + MPEG,
    "id3v1.mp3": MPEG + v1(),
    # iTunes: ID3v2.4 frame sizes as plain integers, a frame over 127 bytes first.
    "id3v24-plain-sizes.mp3": id3(4, plain_frame("APIC", apic) + plain_frame("TIT2", text(b"Plain")) +
                                  plain_frame("TPE1", text(b"Sizes")) + bytes(10)) + MPEG,
    # A whole ID3v2.3 tag unsynchronised, a picture before the title: frame sizes count the bytes
    # after the escapes are taken out.
    "id3v23-unsync-picture-first.mp3": id3(3, unsync(plain_frame("APIC", apic) + plain_frame("TIT2", title_utf16) +
                                                     bytes(10)), 0x80) + MPEG,
    # ID3v2.4 per-frame unsynchronisation with a data-length indicator, and the tag-wide flag.
    "id3v24-frame-unsync-dli.mp3": id3(4, frame24("TIT2", syncsafe(len(title_utf16)) + unsync(title_utf16), 0x0003) +
                                       frame24("APIC", syncsafe(len(apic)) + unsync(apic), 0x0003) + bytes(10)) + MPEG,
    "id3v24-tag-unsync.mp3": id3(4, frame24("APIC", unsync(apic), 0) + frame24("TIT2", unsync(title_utf16), 0) +
                                 bytes(10), 0x80) + MPEG,
    # Compressed frames: ID3v2.4 with its data-length indicator, ID3v2.3 with its 4-byte size.
    "id3v24-compressed.mp3": id3(4, frame24("TIT2", syncsafe(9) + zlib.compress(text(b"Deflated")), 0x0009) +
                                 frame24("APIC", syncsafe(len(apic)) + zlib.compress(apic), 0x0009) + bytes(10)) + MPEG,
    "id3v23-compressed.mp3": id3(3, plain_frame("TIT2", struct.pack(">I", 9) + zlib.compress(text(b"Deflated")),
                                                0x0080) + bytes(10)) + MPEG,
    # Encrypted frames are passed over; the plain title after them stands.
    "id3v24-encrypted.mp3": id3(4, frame24("ENCR", b"mailto:k@example.com\0\x80", 0) +
                                frame24("TIT2", b"\x80\x5a\x5b\x5c", 0x0004) + frame24("TIT2", text(b"Plain"), 0) +
                                bytes(10)) + MPEG,
    "id3v23-encrypted.mp3": id3(3, plain_frame("TIT2", b"\x80\x5a\x5b\x5c", 0x0040) + plain_frame("TIT2", text(b"Plain")) +
                                bytes(10)) + MPEG,
    # Grouped frames carry one group byte first.
    "id3v24-grouped.mp3": id3(4, frame24("GRID", b"http://example.com\0\x81", 0) +
                              frame24("TIT2", b"\x81" + text(b"Grouped"), 0x0040) + bytes(10)) + MPEG,
    "id3v23-grouped.mp3": id3(3, plain_frame("TIT2", b"\x81" + text(b"Grouped"), 0x0020) + bytes(10)) + MPEG,
    # Latin-1 where UTF-8 is not valid.
    "id3v1-latin1.mp3": MPEG + v1(title=b"T\xe9tle", artist=b"\xc4rtist"),
    "a.flac": b"fLaC" + block(0, bytes(34)) +
              block(4, vorbis([b"TITLE=a", b"title=b", b"ARTIST=x", b"DATE=2004;2005-01-02", b"TRACKNUMBER=3/4"])) +
              block(0x86, picture(b"\x89PNG")),
    "id3.flac": id3(3, frame(3, "TIT2", text(b"x")) + bytes(8)) + b"fLaC" + block(0x84, vorbis([b"A=b"])),
    "info.wav": wave(chunk(b"fmt ", bytes(16)) +
                     chunk(b"LIST", b"INFO" + chunk(b"INAM", b"Name\0") + chunk(b"IART", b"Odd") +
                           chunk(b"ISFT", b"x") + chunk(b"ITRK", b"3")) +
                     chunk(b"id3 ", id3(3, frame(3, "TIT2", text(b"In wave")))) + chunk(b"data", bytes(9))),
    "info-latin1.wav": wave(chunk(b"fmt ", bytes(16)) +
                            chunk(b"LIST", b"INFO" + chunk(b"INAM", b"T\xe9tle\0") + chunk(b"IART", b"\xc4rtist\0")) +
                            chunk(b"data", bytes(8))),
    "streamed.wav": wave(chunk(b"LIST", b"INFO" + chunk(b"INAM", b"Kept")) + b"data\xff\xff\xff\xff" + bytes(32)),
}

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
