#!/usr/bin/env python3
"""Checks a paired-device store folder from outside, with Python's own MD5, JSON, UUID and
Unicode normalisation. Arguments: the store folder ("DiscoveredDevices") and a JSON file holding
{"names": [the device names in the store's order], "identifiers": [the stored identifiers]}.
Prints what is wrong and exits 1, or prints "ok" and exits 0."""
import hashlib
import json
import os
import re
import stat
import sys
import unicodedata
import uuid

folder, expected_path = sys.argv[1], sys.argv[2]
expected = json.load(open(expected_path, encoding="utf-8"))
problems = []


def check(condition, message):
    if not condition:
        problems.append(message)


def name_of(key):
    return hashlib.md5(key.encode("utf-8")).hexdigest().upper()


def compact(text):
    # Outside strings there is no white space at all.
    outside = re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)
    return not re.search(r"\s", outside)


check(stat.S_IMODE(os.stat(folder).st_mode) == 0o700, "the folder is not 0700")
files = sorted(os.listdir(folder))
keys = ["index"] + expected["identifiers"]
check(files == sorted(name_of(k) for k in keys), f"files {files} are not the MD5 names of {keys}")

for key in keys:
    path = os.path.join(folder, name_of(key))
    if not os.path.exists(path):
        continue
    st = os.stat(path)
    check(st.st_mtime == 2144448000, f"{key}: mtime {st.st_mtime}")
    check(stat.S_IMODE(st.st_mode) == 0o600, f"{key}: mode {oct(st.st_mode)}")
    text = open(path, encoding="utf-8").read()
    check(compact(text), f"{key}: white space outside strings in {text!r}")
    entry = json.loads(text)
    check(isinstance(entry, dict) and list(entry) == ["object"], f"{key}: not {{\"object\": ...}}")
    value = entry["object"]
    if key == "index":
        check(sorted(value) == sorted(expected["identifiers"]), f"index {value}")
        check(len(set(value)) == len(value), "an identifier twice in the index")
        for text_id in value:
            check(text_id == str(uuid.UUID(text_id)).upper(), f"index element {text_id} is not upper-case")
    else:
        check(sorted(value) == ["identifier", "name", "token"], f"{key}: members {sorted(value)}")
        check(value["identifier"] == key, f"{key}: identifier {value['identifier']}")
        check(value["identifier"] == str(uuid.UUID(value["identifier"])).upper(), f"{key}: not upper-case")
        check(sorted(value["token"]) == ["device", "user"], f"{key}: token members {sorted(value['token'])}")

names = expected["names"]
want = sorted(names, key=lambda s: unicodedata.normalize("NFC", s))
check(names == want, f"order {names!r} is not Python's NFC order {want!r}")

if problems:
    print("\n".join(problems))
    sys.exit(1)
print("ok")
