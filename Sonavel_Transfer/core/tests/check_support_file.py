#!/usr/bin/env python3
r"""Checks a support file the way someone reading it elsewhere would.

Usage: check_support_file.py <file>
Prints a JSON object: {"stamps": [...], "texts": [...], "messages": [...]} (the parts of each
line, and each text with its escapes read back, as hex of its bytes) and exits 0 when the name
and every line have the expected form; prints the problem and exits 1 otherwise.
A line holds no control character, no line or paragraph separator and no bidirectional
formatting character: the writer escapes them ("\\", "\n", "\r", "\t", "\u{HEX}", "\xHH").
"""
import datetime
import json
import os
import re
import sys


def fail(why):
    print(why)
    sys.exit(1)


FORBIDDEN = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]")
ESCAPE = re.compile(r"\\(?:(\\)|([nrt])|u\{([0-9A-F]{2,6})\}|x([0-9A-F]{2}))")


def unescape(text):
    out = bytearray()
    at = 0
    for m in ESCAPE.finditer(text):
        out += text[at:m.start()].encode("utf-8")
        if "\\" in text[at:m.start()]:
            fail("a backslash that starts no escape: %r" % text)
        backslash, letter, scalar, byte = m.groups()
        if backslash:
            out += b"\\"
        elif letter:
            out += {"n": b"\n", "r": b"\r", "t": b"\t"}[letter]
        elif scalar:
            out += chr(int(scalar, 16)).encode("utf-8")
        else:
            out.append(int(byte, 16))
        at = m.end()
    if "\\" in text[at:]:
        fail("a backslash that starts no escape: %r" % text)
    out += text[at:].encode("utf-8")
    return out.hex()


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
    stamps, texts, messages = [], [], []
    for line in text.split("\n")[:-1] if text else []:
        m = re.fullmatch(r"\[(\d{2}:\d{2}:\d{2}\.\d{3})\] (.*)", line, re.S)
        if not m:
            fail("bad line: %r" % line)
        datetime.datetime.strptime(m.group(1), "%H:%M:%S.%f")
        if FORBIDDEN.search(m.group(2)):
            fail("a character left unescaped: %r" % line)
        stamps.append(m.group(1))
        texts.append(m.group(2))
        messages.append(unescape(m.group(2)))
    print(json.dumps({"stamps": stamps, "texts": texts, "messages": messages}))


main()
