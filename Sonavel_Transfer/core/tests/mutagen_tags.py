#!/usr/bin/python3
# Prints what mutagen reads from each file, one "field<TAB>value" line per tag, a blank line
# after each file: title, artist, album, track and disc numbers (the part before a slash) and
# the year (the first four digits of the date).
import re
import sys

import mutagen


def first(tags, key):
    values = tags.get(key) if tags else None
    return str(values[0]) if values else None


for path in sys.argv[1:]:
    audio = mutagen.File(path, easy=True)
    tags = audio.tags if audio is not None else None
    fields = {
        "title": first(tags, "title"),
        "artist": first(tags, "artist"),
        "album": first(tags, "album"),
        "track": first(tags, "tracknumber"),
        "disc": first(tags, "discnumber"),
        "year": first(tags, "date"),
    }
    for key in ("track", "disc"):
        if fields[key] is not None:
            fields[key] = str(int(fields[key].split("/")[0]))
    if fields["year"] is not None:
        match = re.match(r"\d{4}", fields["year"])
        fields["year"] = str(int(match.group(0))) if match else None
    for key, value in fields.items():
        if value is not None:
            print(f"{key}\t{value}")
    print()
