#!/usr/bin/python3
# The files below a folder as os.walk finds them, with hidden entries and the contents of
# packages (folders named *.app, *.bundle, *.framework, *.plugin) left out; one path a line.
import os
import sys

PACKAGES = (".app", ".bundle", ".framework", ".plugin")

for root, dirs, files in os.walk(sys.argv[1]):
    dirs[:] = [d for d in dirs if not d.startswith(".") and not d.lower().endswith(PACKAGES)]
    for name in files:
        if not name.startswith("."):
            print(os.path.join(root, name))
