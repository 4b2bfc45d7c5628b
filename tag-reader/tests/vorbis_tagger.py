#!/usr/bin/python3
"""Writes Vorbis comments and pictures into an Ogg Vorbis, Ogg Opus or FLAC file through mutagen,
as mutagen-based taggers write them. The edits apply in the order given.

usage: vorbis_tagger.py FILE [EDIT]...

edits:
  --comment NAME=VALUE     append a comment (name in the case given; repeat a name to repeat it)
  --picture TYPE:MIME:FILE append a METADATA_BLOCK_PICTURE comment: the picture of FILE as a FLAC
                           picture block (type number, MIME type, 32x32x24) in base64
  --picture-length N       make the last --picture or --picture-block state a data length of N
  --picture-text TEXT      append a METADATA_BLOCK_PICTURE comment of TEXT as it stands
  --picture-block TYPE:MIME:FILE  (FLAC only) add a PICTURE metadata block
  --replaygain             append the ReplayGain comments a ReplayGain scanner writes
"""

import base64
import struct
import sys

import mutagen
import mutagen.flac


def picture(described):
    kind, mime, path = described.split(":", 2)
    p = mutagen.flac.Picture()
    p.type = int(kind)
    p.mime = mime
    p.desc = "cover"
    p.width, p.height, p.depth = 32, 32, 24
    with open(path, "rb") as f:
        p.data = f.read()
    return p


def with_length(block, data_size, length):
    at = len(block) - data_size - 4
    return block[:at] + struct.pack(">I", length) + block[at + 4:]


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(argv) >= 2 else 2
    f = mutagen.File(argv[1])
    if f is None:
        print("vorbis_tagger.py: not an Ogg Vorbis, Ogg Opus or FLAC file", file=sys.stderr)
        return 1
    if f.tags is None:
        f.add_tags()
    last = None  # ("comment", index, data size) or ("block", picture)
    args = argv[2:]
    i = 0
    while i < len(args):
        edit = args[i]
        value = args[i + 1] if i + 1 < len(args) else None
        i += 2
        if edit == "--comment" and value and "=" in value:
            f.tags.append(tuple(value.split("=", 1)))
        elif edit == "--picture" and value:
            p = picture(value)
            f.tags.append(("METADATA_BLOCK_PICTURE", base64.b64encode(p.write()).decode("ascii")))
            last = ("comment", len(f.tags) - 1, len(p.data))
        elif edit == "--picture-text" and value is not None:
            f.tags.append(("METADATA_BLOCK_PICTURE", value))
        elif edit == "--picture-block" and value and isinstance(f, mutagen.flac.FLAC):
            p = picture(value)
            f.add_picture(p)
            last = ("block", p)
        elif edit == "--picture-length" and value and last:
            if last[0] == "comment":
                _, index, size = last
                # the comment list, by place (a Vorbis comment dict looks its items up by name)
                block = base64.b64decode(list.__getitem__(f.tags, index)[1])
                list.__setitem__(f.tags, index, ("METADATA_BLOCK_PICTURE",
                                 base64.b64encode(with_length(block, size, int(value))).decode("ascii")))
            else:
                p = last[1]
                # mutagen writes the block from its fields: keep the data, state another length
                write = p.write
                p.write = lambda: with_length(write(), len(p.data), int(value))
        elif edit == "--replaygain":
            i -= 1
            for name, v in (("REPLAYGAIN_TRACK_GAIN", "-7.03 dB"), ("REPLAYGAIN_TRACK_PEAK", "0.98765432"),
                            ("REPLAYGAIN_ALBUM_GAIN", "-6.50 dB"), ("REPLAYGAIN_ALBUM_PEAK", "0.99996948"),
                            ("REPLAYGAIN_REFERENCE_LOUDNESS", "89.0 dB")):
                f.tags.append((name, v))
        else:
            print(f"vorbis_tagger.py: bad edit {edit}\n{__doc__}", file=sys.stderr)
            return 2
    f.save()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
