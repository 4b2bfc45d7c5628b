#!/usr/bin/python3
"""Writes a seed corpus for fuzz-connect-models into the folder given as the only argument.

Each seed is one selector byte followed by the input: tokens made by PyJWT, JSON answers,
property lists written by plistlib (XML and binary), HTTP answers (plain, chunked with extensions
and trailers) and large objects (a member count and one member value).
"""
import datetime
import json
import os
import plistlib
import sys

import jwt


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = []
    token = jwt.encode({"exp": 1999999999, "scopes": ["transfer", "library:read,write"]}, b"fuzzing-key", algorithm="HS256")
    seeds.append((0, token.encode()))
    seeds.append((0, jwt.encode({"exp": 1, "scopes": []}, b"other", algorithm="HS256").encode()))
    song = {"identifier": "s1", "title": "T", "artist": "A", "albumArtist": "AA", "albumTitle": "Al",
            "albumIdentifier": "a1", "trackNumber": 3, "discNumber": 1, "releaseYear": 2020,
            "releaseDate": "2020-3-7", "duration": 215.5, "artwork": "YWJj", "isCompilation": False,
            "genre": "G", "isrc": "I", "label": "L", "dateAdded": 86400.25}
    summary = {"identifier": "s1", "title": "T", "artist_name": "A",
               "album": {"identifier": "a1", "title": "Al", "artist": {"identifier": "r1", "name": "A"}}}
    album = {"identifier": "a1", "title": "Al", "artist": "A", "songs": [summary], "genres": ["Rock"]}
    library = {"songs": [{"identifier": "s1", "asset_url": "file:///m/a%20b.mp3", "metadata": song}],
               "albums": [album], "playlists": [{"identifier": "p1", "title": "P", "songs": [summary]}],
               "collections": [{"identifier": "c1", "title": "C", "albums": [album]}]}
    seeds.append((1, json.dumps(library).encode()))
    seeds.append((2, json.dumps({"missing_songs": ["a", "b"], "matched_content": {"c": {"id": "d"}}}).encode()))
    seeds.append((3, json.dumps({"device_name": "d", "app_name": "a", "app_version": 1,
                                 "supported_mimetypes": ["audio/mpeg"], "supported_extensions": ["mp3"],
                                 "available_disk_space": 5}).encode()))
    seeds.append((4, json.dumps({"song": song}).encode()))
    seeds.append((5, json.dumps({"resolved_albums": {"a": {"id": "b"}}}).encode()))
    seeds.append((6, json.dumps({"device_name": "d", "scopes": ["transfer", "sync"]}).encode()))
    plist = {"socketPath": "/run/user/1000/Sonavel/connect", "n": [1, -2, 3.5, True, b"\x00\xff",
             datetime.datetime(2020, 5, 17, 10, 30, 15)], "d": {"k": "v"}}
    seeds.append((7, plistlib.dumps(plist, fmt=plistlib.FMT_XML)))
    seeds.append((7, plistlib.dumps(plist, fmt=plistlib.FMT_BINARY)))
    info = json.dumps({"device_name": "d", "app_name": "a", "supported_extensions": ["mp3"],
                       "available_disk_space": 5}).encode()
    plain = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(info), info)
    half = len(info) // 2
    chunked = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"%x;name=value;q=\"x y\"\r\n%s\r\n%x\r\n%s\r\n0\r\nX-Trailer: t\r\n\r\n"
               % (half, info[:half], len(info) - half, info[half:]))
    for piece in (0, 6, 255):
        seeds.append((8, bytes([piece]) + plain))
        seeds.append((8, bytes([piece]) + chunked))
    seeds.append((8, bytes([63]) + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + b"x" * 4000))
    seeds.append((9, bytes([0x01, 0x00]) + b'{"k":[1,2,"three"]}'))
    seeds.append((9, bytes([0xff, 0xff]) + b'"value"'))
    for i, (selector, body) in enumerate(seeds):
        with open(os.path.join(out, "seed-%02d" % i), "wb") as f:
            f.write(bytes([selector]) + body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
