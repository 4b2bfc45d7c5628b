#!/usr/bin/env python3
"""Checks that no static of the program's own code has a destructor that runs at exit.

At exit, the C++ runtime destroys statics while the program's pools, event loops and helper
threads may still be running and reading them. Every static of the library and program code
must therefore be trivially destructible (constant tables, string_view, plain values) or never
destroyed (a reference to an object made with `new`). clang's -Wexit-time-destructors reports
the others.

The clang tree (fuzz preset) compiles the libraries it builds with that warning as an error
(cmake/Warnings.cmake). This script covers the rest: every source file of a configured tree
(by default the app tree: the libraries, tools and the application, no tests) that the clang
tree's build did not compile gets a syntax-only pass of clang with the warning as an error.
Test code (tests/, testing/support/, bench/, fuzz/) is exempt.

  scripts/check-exit-time-destructors.py                      # build/app minus what build/fuzz built
  scripts/check-exit-time-destructors.py --all                # every file of build/app
  scripts/check-exit-time-destructors.py --tree build/app --clang-tree build/fuzz -j 8

Exits 0 when no file reports a static, 1 when some do (each is printed), 2 on a usage error.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXEMPT = re.compile(r"(^|/)(tests|bench|fuzz)/|^testing/support/")
# clang 16 with libstdc++ 12: <expected> is only declared when concepts are reported as C++20's.
CLANG_FLAGS = [
    "-fsyntax-only",
    "-U__cpp_concepts",
    "-D__cpp_concepts=202002L",
    "-Wno-unknown-warning-option",
    "-Wexit-time-destructors",
    "-Werror=exit-time-destructors",
    "-ferror-limit=0",
]


def is_ours(path):
    rel = os.path.relpath(path, TOP)
    return not rel.startswith("..") and not rel.startswith("build/") and not EXEMPT.search(rel)


def built_by(clang_tree, target):
    """The source files the clang tree's build of target compiles (empty when it is not there)."""
    if not os.path.exists(os.path.join(clang_tree, "build.ninja")):
        return set()
    out = subprocess.run(
        ["ninja", "-C", clang_tree, "-t", "commands", target], capture_output=True, text=True, check=False
    )
    files = set()
    for line in out.stdout.splitlines():
        words = shlex.split(line)
        if "-c" in words:
            i = words.index("-c")
            if i + 1 < len(words):
                files.add(os.path.normpath(os.path.join(clang_tree, words[i + 1])))
    return files


def make_generated(tree):
    """Builds the tree's generated headers and Qt autogen outputs, which the files to check include.

    The tree's own build may have built only some targets (the app preset builds the application
    alone), so a tool's source can include a table nothing has generated yet.
    """
    out = subprocess.run(["ninja", "-C", tree, "-t", "targets", "all"], capture_output=True, text=True, check=False)
    if out.returncode != 0:
        print(out.stderr, end="", file=sys.stderr)
        return False
    wanted = []
    for line in out.stdout.splitlines():
        name, _, rule = line.rpartition(": ")
        if os.path.isabs(name):
            continue
        if rule == "CUSTOM_COMMAND" and name.endswith((".inc", ".h", ".hpp")):
            wanted.append(name)
        elif rule == "phony" and "/" not in name and name.endswith("_autogen"):
            wanted.append(name)
    if not wanted:
        return True
    run = subprocess.run(["ninja", "-C", tree, *wanted], capture_output=True, text=True, check=False)
    if run.returncode != 0:
        print(run.stdout + run.stderr, end="", file=sys.stderr)
    return run.returncode == 0


def clang_command(entry, clang):
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = [clang]
    skip = False
    for w in words[1:]:
        if skip:
            skip = False
            continue
        if w in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if w in ("-c", "-MD", "-MMD") or w.startswith("-W") or w.startswith("-fsanitize") or w == "-Werror":
            continue
        # clang 16 names the standard by its working title.
        out.append("-std=c++2b" if w in ("-std=c++23", "-std=gnu++23") else w)
    return out + CLANG_FLAGS


def check(entry, clang):
    cmd = clang_command(entry, clang)
    run = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True, check=False)
    return entry["file"], run.returncode, run.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tree", default=os.path.join(TOP, "build/app"), help="configured tree (compile_commands.json)")
    parser.add_argument("--clang-tree", default=os.path.join(TOP, "build/fuzz"), help="the clang tree")
    parser.add_argument("--clang-target", default="fuzz-targets", help="what the clang tree's build builds")
    parser.add_argument("--all", action="store_true", help="check every file, also those the clang tree built")
    parser.add_argument("--clang", default="clang++-16", help="the clang to run")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 2, help="files at once")
    args = parser.parse_args()

    commands = os.path.join(args.tree, "compile_commands.json")
    if not os.path.exists(commands):
        print(f"check-exit-time-destructors: {commands} is missing: configure that tree first", file=sys.stderr)
        return 2
    if not shutil.which(args.clang):
        print(f"check-exit-time-destructors: {args.clang} is not installed", file=sys.stderr)
        return 2
    if not make_generated(args.tree):
        print(f"check-exit-time-destructors: the generated files of {args.tree} could not be built", file=sys.stderr)
        return 2
    with open(commands, encoding="utf-8") as f:
        entries = [e for e in json.load(f) if is_ours(os.path.normpath(os.path.join(e["directory"], e["file"])))]
    skipped = set() if args.all else built_by(args.clang_tree, args.clang_target)
    wanted = {}
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if path not in skipped:
            wanted.setdefault(path, e)

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(args.j, 1)) as pool:
        for path, code, err in pool.map(lambda e: check(e, args.clang), wanted.values()):
            if code != 0:
                failed += 1
                print(err, end="")
    checked = len(wanted)
    print(f"exit-time destructors: {checked} files checked ({len(skipped)} built by the clang tree), {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
