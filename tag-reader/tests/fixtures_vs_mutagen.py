#!/usr/bin/python3
"""Audio files made by standard tools, read by dump-tags and by mutagen (ffprobe for WAVE INFO,
which mutagen does not read, and for every duration).

usage: fixtures_vs_mutagen.py DUMP_TAGS

Each case makes its file in a temporary folder, then compares every field that dump-tags
prints with the reference. Where the tag reader deliberately reads a field differently, the
case says so in `differs` with the reason; those fields are checked against the stated value
instead.
"""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import mutagen
import mutagen.flac
import mutagen.id3
import mutagen.mp4
import mutagen.oggvorbis
import mutagen.wave

DUMP_TAGS = None
FIELDS = ["title", "artist", "album", "albumArtist", "trackNumber", "trackTotal", "discNumber", "discTotal",
          "date", "genre", "compilation", "grouping", "label", "isrc", "artworkSha256", "artworkSize"]


def run(*args):
    r = subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # id3v2 reports a bad option on stderr and still exits 0.
    if "unrecognized option" in r.stderr or "Usage:" in r.stdout:
        raise RuntimeError(f"{args[0]} refused its arguments: {r.stderr.strip()}")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def sine(path, seconds=1.0, extra=()):
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", *extra, path)


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3_frame(version, fid, payload):
    if version == 2:
        return fid.encode() + len(payload).to_bytes(3, "big") + payload
    size = syncsafe(len(payload)) if version == 4 else len(payload).to_bytes(4, "big")
    return fid.encode() + size + b"\0\0" + payload


def number_pair(text):
    """'3/12' -> (3, 12); the first number as the ID3 and Vorbis tables read it."""
    if text is None:
        return None, None
    parts = str(text).split("/")
    def num(s):
        try:
            return int(s)
        except ValueError:
            return None
    return num(parts[0]), (num(parts[1]) if len(parts) > 1 else None)


def date_text(text):
    """The date as dump-tags prints it: YYYY or YYYY-MM-DD."""
    if text is None:
        return None
    t = str(text)
    if len(t) >= 10 and t[4] == "-" and t[7] == "-":
        return t[:10]
    return t[:4]


def art(data):
    if data is None:
        return None, None
    return hashlib.sha256(data).hexdigest(), len(data)


def empty():
    return {f: None for f in FIELDS} | {"compilation": False}


def mutagen_fields(path):
    """The fields as mutagen reads them, in dump-tags' vocabulary."""
    out = empty()
    f = mutagen.File(path)
    tags = f.tags
    if isinstance(f, mutagen.flac.FLAC) or isinstance(f, mutagen.oggvorbis.OggVorbis):
        def v(key):
            vals = tags.get(key) if tags else None
            return ", ".join(vals) if vals else None
        out.update(title=v("title"), artist=v("artist"), album=v("album"), albumArtist=v("albumartist"),
                   genre=v("genre"), grouping=v("grouping"), label=v("label"), isrc=v("isrc"),
                   date=date_text(v("date")), compilation=v("compilation") == "1")
        out["trackNumber"], total = number_pair(v("tracknumber"))
        out["trackTotal"] = number_pair(v("tracktotal"))[0] or total
        out["discNumber"], dtotal = number_pair(v("discnumber"))
        out["discTotal"] = number_pair(v("disctotal"))[0] or dtotal
        pics = getattr(f, "pictures", [])
        out["artworkSha256"], out["artworkSize"] = art(pics[-1].data if pics else None)
    elif isinstance(f, mutagen.mp4.MP4):
        def v(key):
            vals = tags.get(key) if tags else None
            if isinstance(vals, list):
                return vals[0] if vals else None
            return vals
        out.update(title=v("\xa9nam"), artist=v("\xa9ART"), album=v("\xa9alb"), albumArtist=v("aART"),
                   genre=v("\xa9gen"), grouping=v("\xa9grp"), date=date_text(v("\xa9day")),
                   compilation=bool(v("cpil")))
        if v("trkn"):
            out["trackNumber"], out["trackTotal"] = v("trkn")
        if v("disk"):
            out["discNumber"], out["discTotal"] = v("disk")
        cover = v("covr")
        out["artworkSha256"], out["artworkSize"] = art(bytes(cover) if cover is not None else None)
    else:
        # MP3 and WAVE: ID3 frames (mutagen merges ID3v1 under ID3v2 and upgrades v2.2/v2.3).
        def v(key):
            frame = tags.get(key) if tags else None
            return str(frame.text[0]) if frame is not None and frame.text else None
        out.update(title=v("TIT2"), artist=v("TPE1"), album=v("TALB"), albumArtist=v("TPE2"),
                   genre=v("TCON"), grouping=v("GRP1") or v("TIT1"), label=v("TPUB"), isrc=v("TSRC"),
                   date=date_text(v("TDRC")), compilation=v("TCMP") == "1")
        out["trackNumber"], out["trackTotal"] = number_pair(v("TRCK"))
        out["discNumber"], out["discTotal"] = number_pair(v("TPOS"))
        apic = tags.getall("APIC") if tags else []
        out["artworkSha256"], out["artworkSize"] = art(apic[0].data if apic else None)
    return out


def ffprobe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:format_tags", "-of", "json", path],
                       check=True, capture_output=True, text=True)
    fmt = json.loads(r.stdout)["format"]
    tags = {k.lower(): v for k, v in fmt.get("tags", {}).items()}
    return float(fmt.get("duration", 0) or 0), tags


def ffprobe_fields(path):
    """WAVE INFO as libavformat reads it (the reference where mutagen reads nothing)."""
    _, t = ffprobe(path)
    out = empty()
    out.update(title=t.get("title"), artist=t.get("artist"), album=t.get("album"), genre=t.get("genre"),
               date=date_text(t.get("date")), isrc=t.get("isrc"))
    out["trackNumber"] = number_pair(t.get("track"))[0] if t.get("track") and "/" not in t["track"] else None
    return out


def dump(path):
    r = subprocess.run([DUMP_TAGS, path], check=True, capture_output=True, text=True)
    return json.loads(r.stdout)


def cover(folder):
    path = os.path.join(folder, "cover.png")
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", path)
    return path


# ---- the cases: (name, maker(folder) -> path, reference, differs, error) -------------------

def mp3_plain(folder, name="a.mp3", seconds=1.0):
    path = os.path.join(folder, name)
    sine(path, seconds, ["-c:a", "libmp3lame", "-id3v2_version", "0", "-write_xing", "1"])
    return path


def make_id3v24_eyed3(folder):
    path = mp3_plain(folder)
    run("eyeD3", "--quiet", "--no-color", "-t", "Title Four", "-a", "Artist Four", "-A", "Album Four",
        "-b", "Album Artist", "-n", "3", "-N", "12", "-d", "1", "-D", "2", "-G", "Rock",
        "--recording-date", "2004-05-06", "--publisher", "Label Four", "--text-frame", "TSRC:USABC0400001",
        "--text-frame", "TCMP:1", "--text-frame", "TIT1:Grouping Four",
        "--add-image", cover(folder) + ":FRONT_COVER", path)
    return path


def make_id3v23_id3v2tool(folder):
    path = mp3_plain(folder)
    run("id3v2", "-t", "Title Three", "-a", "Artist Three", "-A", "Album Three", "-y", "1999", "-T", "7/9",
        "--TPE2", "AA Three", "--TPOS", "2/3", "--TPUB", "Label Three", "--TSRC", "GBXYZ9900001",
        "--TCON", "Jazz", "--TIT1", "Group Three", path)
    return path


def make_cbr_without_xing(folder):
    # No Xing/Info header: the length is not stated, so the streams are probed for it.
    path = os.path.join(folder, "cbr.mp3")
    sine(path, 2.5, ["-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0", "-write_xing", "0"])
    run("id3v2", "-t", "No Xing", "-a", "CBR", path)
    return path


def make_id3v1_only(folder):
    path = mp3_plain(folder)
    run("id3v2", "-1", "-t", "V1 Title", "-a", "V1 Artist", "-A", "V1 Album", "-y", "1987", "-T", "5", "-g", "17",
        path)
    return path


def make_id3v23_mutagen(folder):
    path = mp3_plain(folder)
    tags = mutagen.id3.ID3()
    tags.add(mutagen.id3.TIT2(encoding=1, text="Ünïcode Title"))
    tags.add(mutagen.id3.TPE1(encoding=1, text="Ärtist"))
    tags.add(mutagen.id3.TYER(encoding=0, text="2010"))
    tags.add(mutagen.id3.TDAT(encoding=0, text="0503"))
    tags.add(mutagen.id3.TRCK(encoding=0, text="4"))
    tags.save(path, v2_version=3)
    return path


def make_id3v22_handmade(folder):
    audio = read(mp3_plain(folder, "raw.mp3"))
    frames = (id3_frame(2, "TT2", b"\0Title Two") + id3_frame(2, "TP1", b"\0Artist Two") +
              id3_frame(2, "TAL", b"\0Album Two") + id3_frame(2, "TRK", b"\x008/10") +
              id3_frame(2, "TYE", b"\x002001") + id3_frame(2, "TP2", b"\x01\xff\xfeA\0A\0") + b"\0" * 16)
    path = os.path.join(folder, "v22.mp3")
    write(path, b"ID3\x02\x00\x00" + syncsafe(len(frames)) + frames + audio)
    return path


def make_unsync_handmade(folder):
    audio = read(mp3_plain(folder, "raw.mp3"))
    title = b"\0Sync\xff\xe0Title"          # 0xFF 0xE0 must be unsynchronised
    frames = id3_frame(3, "TIT2", title) + id3_frame(3, "TPE1", b"\0Unsync Artist") + b"\0" * 12
    raw = frames.replace(b"\xff", b"\xff\x00")
    path = os.path.join(folder, "unsync.mp3")
    write(path, b"ID3\x03\x00\x80" + syncsafe(len(raw)) + raw + audio)
    return path


def make_extended_header_handmade(folder):
    audio = read(mp3_plain(folder, "raw.mp3"))
    # Version 3 extended header with a CRC (size 10: flags, padding size, CRC).
    ext = (10).to_bytes(4, "big") + b"\x80\x00" + (0).to_bytes(4, "big") + b"\x12\x34\x56\x78"
    frames = ext + id3_frame(3, "TIT2", b"\0Extended Title") + id3_frame(3, "TPE1", b"\0Ext Artist") + b"\0" * 8
    path = os.path.join(folder, "ext.mp3")
    write(path, b"ID3\x03\x00\x40" + syncsafe(len(frames)) + frames + audio)
    return path


def make_id3v1_blank_padded(folder):
    audio = read(mp3_plain(folder, "raw.mp3"))
    def field(text, n):
        return text.encode().ljust(n, b" ")
    tag = (b"TAG" + field("Blank Padded", 30) + field("Padded Artist", 30) + b"\0" * 30 + b"2002" +
           b"\0" * 28 + b"\0\x03" + b"\xff")
    path = os.path.join(folder, "v1.mp3")
    write(path, audio + tag)
    return path


def make_id3v24_two_genres(folder):
    path = mp3_plain(folder)
    tags = mutagen.id3.ID3()
    tags.add(mutagen.id3.TIT2(encoding=3, text="Two Genres"))
    tags.add(mutagen.id3.TCON(encoding=3, text=["Rock", "Pop"]))
    tags.save(path, v2_version=4)
    return path


def make_flac_metaflac(folder):
    path = os.path.join(folder, "a.flac")
    run("sox", "-n", "-r", "44100", "-c", "2", path, "synth", "1.5", "sine", "440")
    run("metaflac", "--remove-all-tags", path)
    tags = ["TITLE=Flac Title", "title=Second", "ARTIST=Flac Artist", "ALBUM=Flac Album", "ALBUMARTIST=Flac AA",
            "TRACKNUMBER=6", "TRACKTOTAL=11", "DISCNUMBER=1", "DISCTOTAL=2", "DATE=2012-07-08", "GENRE=Ambient",
            "COMPILATION=1", "GROUPING=Flac Group", "LABEL=Flac Label", "ISRC=FRXYZ1200001"]
    run("metaflac", *[f"--set-tag={t}" for t in tags], f"--import-picture-from={cover(folder)}", path)
    return path


def make_flac_behind_id3(folder):
    flac = read(make_flac_metaflac(folder))
    frames = id3_frame(3, "TIT2", b"\0ID3 Title") + id3_frame(3, "TPE1", b"\0ID3 Artist") + b"\0" * 10
    path = os.path.join(folder, "id3.flac")
    write(path, b"ID3\x03\x00\x00" + syncsafe(len(frames)) + frames + flac)
    return path


def make_wav_info_ffmpeg(folder):
    path = os.path.join(folder, "info.wav")
    sine(path, 1.0, ["-metadata", "title=Wave Title", "-metadata", "artist=Wave Artist", "-metadata",
                     "album=Wave Album", "-metadata", "genre=Field", "-metadata", "date=2015-02-03",
                     "-metadata", "track=9"])
    return path


def make_wav_truncated(folder):
    # INFO before the audio (libavformat writes it there), then the data cut short: the
    # chunk's size runs past the end of the file.
    data = read(make_wav_info_ffmpeg(folder))
    path = os.path.join(folder, "cut.wav")
    write(path, data[: len(data) - 20000])
    return path


def make_wav_id3_mutagen(folder):
    path = os.path.join(folder, "id3.wav")
    run("sox", "-n", "-r", "22050", "-c", "1", "-b", "16", path, "synth", "0.75", "sine", "440")
    f = mutagen.wave.WAVE(path)
    f.add_tags()
    f.tags.add(mutagen.id3.TIT2(encoding=3, text="Wave ID3 Title"))
    f.tags.add(mutagen.id3.TPE1(encoding=3, text="Wave ID3 Artist"))
    f.tags.add(mutagen.id3.TRCK(encoding=3, text="2/5"))
    f.tags.add(mutagen.id3.TDRC(encoding=3, text="2019-11-12"))
    f.save()
    return path


def make_m4a_ffmpeg(folder):
    path = os.path.join(folder, "a.m4a")
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1.2", "-i", cover(folder),
        "-map", "0", "-map", "1", "-c:a", "aac", "-c:v", "copy", "-disposition:v", "attached_pic",
        "-metadata", "title=M4A Title", "-metadata", "artist=M4A Artist", "-metadata", "album=M4A Album",
        "-metadata", "album_artist=M4A AA", "-metadata", "track=3/12", "-metadata", "disc=1/2",
        "-metadata", "date=2008", "-metadata", "genre=Pop", "-metadata", "compilation=1", path)
    return path


def make_ogg_ffmpeg(folder):
    path = os.path.join(folder, "a.ogg")
    sine(path, 1.0, ["-c:a", "libvorbis", "-metadata", "title=Ogg Title", "-metadata", "artist=Ogg Artist",
                     "-metadata", "album=Ogg Album", "-metadata", "TRACKNUMBER=4", "-metadata", "DATE=2001"])
    return path


CASES = [
    # name, maker, reference, differs {field: (value, reason)}, expected error
    ("id3v2.4 by eyeD3 with artwork", make_id3v24_eyed3, mutagen_fields, {}, None),
    ("id3v2.3 + id3v1 by id3v2", make_id3v23_id3v2tool, mutagen_fields, {}, None),
    ("mp3 without a Xing header, tagged by id3v2", make_cbr_without_xing, mutagen_fields, {}, None),
    ("id3v1.1 only by id3v2", make_id3v1_only, mutagen_fields, {}, None),
    ("id3v2.3 UTF-16 with TYER/TDAT by mutagen", make_id3v23_mutagen, mutagen_fields, {}, None),
    ("id3v2.2 hand-made", make_id3v22_handmade, mutagen_fields, {}, None),
    ("id3v2.3 unsynchronised, hand-made", make_unsync_handmade, mutagen_fields, {}, None),
    ("id3v2.3 extended header with CRC, hand-made", make_extended_header_handmade, mutagen_fields, {}, None),
    # ID3v1 text fields are cut at the first NUL but keep their blank padding; mutagen strips it.
    ("id3v1 blank-padded fields, hand-made", make_id3v1_blank_padded, mutagen_fields,
     {"title": ("Blank Padded" + " " * 18, "ID3v1 fields keep their blanks"),
      "artist": ("Padded Artist" + " " * 17, "ID3v1 fields keep their blanks")}, None),
    # The values of a version-4 text frame stay one text with the NUL between them; mutagen
    # splits them into a list and the first value is compared.
    ("id3v2.4 two genres by mutagen", make_id3v24_two_genres, mutagen_fields,
     {"genre": ("Rock\0Pop", "NUL-separated values stay one text")}, None),
    # Repeated Vorbis names are joined with ", " (mutagen keeps a list, joined the same way here).
    ("flac by sox + metaflac with picture", make_flac_metaflac, mutagen_fields, {}, None),
    # mutagen's FLAC reader ignores a leading ID3v2 tag; so do the lookups, since Vorbis
    # comments outrank every ID3 version.
    ("flac behind an id3v2 tag", make_flac_behind_id3, mutagen_fields, {}, None),
    # mutagen reads no RIFF INFO: libavformat's reading (ffprobe) is the reference.
    ("wave INFO by ffmpeg", make_wav_info_ffmpeg, ffprobe_fields, {}, None),
    ("wave INFO, data chunk cut short", make_wav_truncated, ffprobe_fields, {}, None),
    ("wave with id3 chunk by mutagen", make_wav_id3_mutagen, mutagen_fields, {}, None),
    # MPEG-4 and Ogg have no reader of their own: the fields come from the media framework
    # (libavformat), and the entry reports the unhandled type, which the application tolerates.
    ("m4a by ffmpeg with cover", make_m4a_ffmpeg, mutagen_fields, {}, "Unhandled file type: m4a"),
    ("ogg vorbis by ffmpeg", make_ogg_ffmpeg, mutagen_fields, {}, "Unhandled file type: ogg"),
]


class FixturesAgainstReferences(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tagreader-fixtures-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_cases(self):
        for name, maker, reference, differs, error in CASES:
            with self.subTest(case=name):
                case_folder = os.path.join(self.folder, str(CASES.index((name, maker, reference, differs, error))))
                os.mkdir(case_folder)
                path = maker(case_folder)
                ours = dump(path)
                if os.environ.get("SHOW_FIXTURES"):
                    print(name, json.dumps(ours), file=sys.stderr)
                expected = reference(path)
                # Guard against a maker that silently wrote nothing.
                self.assertIsNotNone(expected["title"], f"{name}: the reference read no title")
                for field in FIELDS:
                    want = differs[field][0] if field in differs else expected[field]
                    self.assertEqual(ours[field], want, f"{name}: {field} (dump-tags {ours[field]!r})")
                self.assertEqual(ours["error"], error, name)
                duration, _ = ffprobe(path)
                self.assertAlmostEqual(ours["duration"], duration, delta=0.05, msg=f"{name}: duration")
                self.assertGreater(ours["duration"], 0, name)


if __name__ == "__main__":
    DUMP_TAGS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
