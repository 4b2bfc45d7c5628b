#!/usr/bin/env python3
"""Checks from outside that a paired-device store folder ("DiscoveredDevices") holds exactly one
phone: its identifier in "index", and its record with the given name and token pair, each entry
in the file named by the MD5 of its key. Arguments: folder identifier name user device.
Prints what is wrong and exits 1, or prints "ok"."""
import hashlib
import json
import os
import stat
import sys

folder, identifier, name, user, device = sys.argv[1:6]
problems = []


def entry(key):
    path = os.path.join(folder, hashlib.md5(key.encode("utf-8")).hexdigest().upper())
    if not os.path.exists(path):
        problems.append(f"no file for {key}")
        return None
    if stat.S_IMODE(os.stat(path).st_mode) != 0o600:
        problems.append(f"{key}: mode {oct(os.stat(path).st_mode)}")
    return json.load(open(path, encoding="utf-8"))["object"]


index = entry("index")
if index is not None and index != [identifier.upper()]:
    problems.append(f"index {index}")
record = entry(identifier.upper())
expected = {"identifier": identifier.upper(), "name": name, "token": {"user": user, "device": device}}
if record is not None and record != expected:
    problems.append(f"record {record}, expected {expected}")
if len(os.listdir(folder)) != 2:
    problems.append(f"files {sorted(os.listdir(folder))}")
print("\n".join(problems) if problems else "ok")
sys.exit(1 if problems else 0)
