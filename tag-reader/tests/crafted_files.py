#!/usr/bin/python3
"""Writes audio files crafted to make a tag reader slow, deep or large, for timing dump-tags by hand.

usage: crafted_files.py SHAPE OUT [--scale S]

Shapes (full size at scale 1; --scale 0.25 writes a quarter of the count, to compare how time and
memory grow):
  mp4-nested   MPEG-4 whose track holds 1,000,000 mdia boxes, each inside the one before (8 MB)
  mp4-boxes    MPEG-4 of 8,388,608 empty top-level free boxes after its ftyp (64 MiB)
  flac-keys    FLAC whose Vorbis comment block holds about 1.4 million distinct names (16 MiB)
  mp3-txxx     MP3 whose ID3v2.3 tag holds about 840,000 TXXX frames with distinct descriptions (16 MiB)
  wav-info     WAVE whose LIST/INFO chunk holds about 2 million distinct item names (16 MiB)
  mkv-chapters Matroska whose Chapters hold 70,000 chapter atoms with falling UIDs and rising start
               times (1 MiB; libavformat looks each up among all before it)
  flac-blocks  FLAC of 1,600 VORBIS_COMMENT blocks, each of 4,096 distinct names (96 MiB)

The files are complete enough that the tag reader's own readers take them up (a FLAC STREAMINFO,
MPEG frames with a Xing header, a PCM fmt and data chunk), so they reach the parts under test.
"""

import argparse
import struct
import sys


def name(i, width, alphabet=b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"):
    out = bytearray()
    for _ in range(width):
        out.append(alphabet[i % len(alphabet)])
        i //= len(alphabet)
    return bytes(out)


def box(kind, body=b""):
    return struct.pack(">I", 8 + len(body)) + kind + body


def mp4_nested(scale):
    depth = int(1_000_000 * scale)
    ftyp = box(b"ftyp", b"M4A \x00\x00\x00\x00M4A isom")
    # trak > mdia > mdia > ... , each header 8 bytes, sizes counted from the innermost out.
    inner = b"".join(struct.pack(">I", 8 * (depth - level)) + b"mdia" for level in range(depth))
    trak = struct.pack(">I", 8 + len(inner)) + b"trak" + inner
    return ftyp + box(b"moov", trak)


def mp4_boxes(scale):
    count = int(8 * 1024 * 1024 * scale)
    return box(b"ftyp", b"M4A \x00\x00\x00\x00M4A isom") + box(b"free") * count


def flac_keys(scale):
    room = int((2**24 - 1) * scale)
    vendor = b"x"
    comments = bytearray()
    count = 0
    # 12 bytes a comment: length, six-letter name, "=", one-letter value.
    while 4 + len(vendor) + 4 + len(comments) + 12 <= room:
        comments += struct.pack("<I", 8) + name(count, 6) + b"=v"
        count += 1
    body = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", count) + bytes(comments)
    streaminfo = bytearray(34)
    streaminfo[0:4] = b"\x10\x00\x10\x00"  # block sizes
    # 44100 Hz, 2 channels, 16 bits, 441000 samples.
    packed = (44100 << 44) | (1 << 41) | (15 << 36) | 441000
    streaminfo[10:18] = struct.pack(">Q", packed)
    return b"fLaC" + bytes([0x00]) + (34).to_bytes(3, "big") + bytes(streaminfo) + bytes([0x84]) + \
        len(body).to_bytes(3, "big") + body


def mpeg_frames(count=3):
    # MPEG-1 layer III, 128 kbit/s, 44.1 kHz, stereo: 417 bytes a frame. The first holds a Xing header.
    frame = b"\xFF\xFB\x90\x64" + bytes(413)
    xing = bytearray(frame)
    xing[4 + 32:4 + 32 + 12] = b"Xing" + struct.pack(">II", 1, count)
    return bytes(xing) + frame * count


def mp3_txxx(scale):
    room = int(16 * 1024 * 1024 * scale)
    frames = bytearray()
    count = 0
    # 20 bytes a frame: header, Latin-1, a six-letter description and its NUL, a two-letter value.
    while len(frames) + 20 <= room:
        body = b"\x00" + name(count, 6) + b"\x00" + b"vv"
        frames += b"TXXX" + struct.pack(">I", len(body)) + b"\x00\x00" + body
        count += 1
    size = len(frames)
    syncsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    return b"ID3\x03\x00\x00" + syncsafe + bytes(frames) + mpeg_frames()


def wav_info(scale):
    room = int(16 * 1024 * 1024 * scale)
    items = bytearray()
    count = 0
    # 8 bytes an item: a distinct printable four-letter name and an empty value.
    alphabet = bytes(range(0x21, 0x7F))
    while len(items) + 8 <= room:
        items += name(count, 4, alphabet) + b"\x00\x00\x00\x00"
        count += 1
    info = b"LIST" + struct.pack("<I", 4 + len(items)) + b"INFO" + bytes(items)
    fmt = b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16)
    data = b"data" + struct.pack("<I", 4 * 4410) + bytes(4 * 4410)
    body = b"WAVE" + fmt + info + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def ebml(element_id, body, width=8):
    """An EBML element: its ID, its size (in `width` bytes), its body."""
    id_bytes = element_id.to_bytes((element_id.bit_length() + 7) // 8, "big")
    size = (1 << (7 * width)) | len(body) if width < 8 else (0x01 << 56) | len(body)
    return id_bytes + size.to_bytes(width, "big") + body


def ebml_unsigned(element_id, value, length):
    return ebml(element_id, value.to_bytes(length, "big"), 1)


def mkv_chapters(scale):
    count = int(70_000 * scale)
    # 14 bytes an atom: a three-byte UID counting down, a four-byte start time counting up.
    atoms = b"".join(ebml(0xB6, ebml_unsigned(0x73C4, count - i, 3) + ebml_unsigned(0x91, i + 1, 4), 1)
                     for i in range(count))
    chapters = ebml(0x1043A770, ebml(0x45B9, atoms))
    info = ebml(0x1549A966, ebml_unsigned(0x2AD7B1, 1_000_000, 4) + ebml(0x4489, struct.pack(">d", 10.0), 1))
    audio = ebml(0xB5, struct.pack(">d", 44100.0), 1) + ebml_unsigned(0x9F, 1, 1) + ebml_unsigned(0x6264, 16, 1)
    track = (ebml_unsigned(0xD7, 1, 1) + ebml_unsigned(0x73C5, 1, 1) + ebml_unsigned(0x83, 2, 1) +
             ebml(0x86, b"A_PCM/INT/LIT", 1) + ebml(0xE1, audio, 1))
    tracks = ebml(0x1654AE6B, ebml(0xAE, track))
    block = ebml_unsigned(0xE7, 0, 1) + ebml(0xA3, b"\x81\x00\x00\x80" + bytes(882))
    segment = info + tracks + chapters + ebml(0x1F43B675, block)
    return ebml(0x1A45DFA3, ebml(0x4282, b"matroska", 1)) + ebml(0x18538067, segment)


def flac_blocks(scale):
    blocks = int(1600 * scale)
    streaminfo = bytearray(34)
    streaminfo[0:4] = b"\x10\x00\x10\x00"
    streaminfo[10:18] = struct.pack(">Q", (44100 << 44) | (1 << 41) | (15 << 36) | 441000)
    out = bytearray(b"fLaC" + bytes([0x00]) + (34).to_bytes(3, "big") + bytes(streaminfo))
    count = 0
    for b in range(blocks):
        comments = bytearray()
        for _ in range(4096):
            # 15 bytes a comment: length, a seven-letter name distinct in the whole file, "=v".
            comments += struct.pack("<I", 9) + name(count, 7) + b"=v"
            count += 1
        body = struct.pack("<I", 1) + b"x" + struct.pack("<I", 4096) + bytes(comments)
        last = 0x80 if b == blocks - 1 else 0
        out += bytes([last | 4]) + len(body).to_bytes(3, "big") + body
    return bytes(out)


SHAPES = {"mp4-nested": mp4_nested, "mp4-boxes": mp4_boxes, "flac-keys": flac_keys, "mp3-txxx": mp3_txxx,
          "wav-info": wav_info, "mkv-chapters": mkv_chapters, "flac-blocks": flac_blocks}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("shape", choices=sorted(SHAPES))
    parser.add_argument("out")
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    with open(args.out, "wb") as f:
        f.write(SHAPES[args.shape](args.scale))
    return 0


if __name__ == "__main__":
    sys.exit(main())
