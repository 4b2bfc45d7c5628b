#!/usr/bin/python3
"""Prints how many files a second mutagen reads (tags and stream info, as mutagen.File does).

usage: mutagen_rate.py ROUNDS FILE...
"""

import sys
import time

import mutagen

rounds = int(sys.argv[1])
files = sys.argv[2:]
for path in files:  # warm the page cache and the imports
    mutagen.File(path)
start = time.perf_counter()
for _ in range(rounds):
    for path in files:
        mutagen.File(path)
elapsed = time.perf_counter() - start
print(f"{rounds * len(files) / elapsed:.1f}")
