#!/usr/bin/env python3
"""Checks a support file the way someone reading it elsewhere would.

Usage: check_support_file.py <file>
Prints a JSON object: {"stamps": [...], "texts": [...]} (the parts of each line) and exits 0
when the name and every line have the expected form; prints the problem and exits 1 otherwise.
Lines are cut at line feeds only: the file's line ends are LF, and a CR inside a message is its
own line already, so splitlines() would not tell the file's own breaks apart.
"""
import datetime
import json
import os
import re
import sys


def fail(why):
    print(why)
    sys.exit(1)


def main():
    path = sys.argv[1]
    name = os.path.basename(path)
    if not re.fullmatch(r"SonavelTransferSupport \d{4}-\d{2}-\d{2} \d{6}\.log", name):
        fail("bad name: %r" % name)
    datetime.datetime.strptime(name[len("SonavelTransferSupport "):-len(".log")], "%Y-%m-%d %H%M%S")
    with open(path, "rb") as f:
        data = f.read()
    text = data.decode("utf-8")
    if text and not text.endswith("\n"):
        fail("the last line has no line feed")
    stamps, texts = [], []
    for line in text.split("\n")[:-1] if text else []:
        m = re.fullmatch(r"\[(\d{2}:\d{2}:\d{2}\.\d{3})\] (.*)", line, re.S)
        if not m:
            fail("bad line: %r" % line)
        datetime.datetime.strptime(m.group(1), "%H:%M:%S.%f")
        stamps.append(m.group(1))
        texts.append(m.group(2))
    print(json.dumps({"stamps": stamps, "texts": texts}))


main()
