#!/usr/bin/env python3
"""Tests scripts/check-packages.py: its dependency closure on a table of made-up package
databases, and the whole check on tiny CMake projects configured in a temporary folder against
this machine's packages (it needs libsecret-1-dev installed, as the build list has it).

  scripts/check-packages-test.py        run every case; prints "N passed, N failed", exits 1 if any failed

scripts/test.sh runs it after the package check itself. Takes a few seconds.
"""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-packages.py")
LISTS = os.path.join(HERE, "packages.d")

if len(sys.argv) > 1:
    print(__doc__.strip())
    sys.exit(0 if sys.argv[1] in ("-h", "--help") else 2)

module_spec = importlib.util.spec_from_file_location("check_packages", CHECK)
check_packages = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(check_packages)

results = {"passed": 0, "failed": 0}


def expect(name, ok, detail=""):
    if ok:
        results["passed"] += 1
    else:
        results["failed"] += 1
        print(f"FAILED: {name}\n{detail}")


# ---- The closure over made-up package databases ---------------------------------------------------

def db(*rows):
    """dpkg-query lines from (name, depends, pre-depends, provides, status, essential, priority)."""
    lines = []
    for row in rows:
        name, depends, pre, provides, status, essential, priority = (list(row) + [""] * 7)[:7]
        status = status or "install ok installed"
        lines.append("\t".join([name, status, essential or "no", priority or "optional", provides, pre, depends]))
    return "\n".join(lines)


CLOSURE_CASES = [
    # (what, database rows, roots, expected reached set)
    ("depends and pre-depends are followed, with versions and architectures stripped",
     [("a", "b (>= 1.0), c:any", "d"), ("b",), ("c",), ("d", "e")],
     ["a"], {"a", "b", "c", "d"}),
    ("a dependency loop ends", [("a", "b"), ("b", "a")], ["a"], {"a", "b"}),
    ("of alternatives, the first installed one is taken",
     [("a", "b | c"), ("b",), ("c",)], ["a"], {"a", "b"}),
    ("an alternative that apt would not choose on a fresh machine is not taken",
     [("a", "b | c"), ("c",)], ["a"], {"a"}),
    ("an alternative already reached keeps the group satisfied",
     [("r", "a, c"), ("a", "b | c"), ("b",), ("c",)], ["r"], {"r", "a", "c"}),
    ("a virtual first alternative counts through its installed providers",
     [("a", "virt | z"), ("p1", "", "", "virt (= 2)"), ("p2", "", "", "other, virt")],
     ["a"], {"a", "p1", "p2"}),
    ("a package that is not installed is not reached",
     [("a", "b"), ("b", "", "", "", "deinstall ok config-files")], ["a"], {"a"}),
    ("a root that is not installed reaches nothing", [("a",)], ["missing"], set()),
    ("one name for every architecture of a package",
     [("a", "lib"), ("lib", "x"), ("lib", "y"), ("x",), ("y",)], ["a"], {"a", "lib", "x", "y"}),
]

for what, rows, roots, want in CLOSURE_CASES:
    packages, providers = check_packages.installed_packages(db(*rows))
    got = check_packages.closure(roots, packages, providers)
    expect(f"closure: {what}", got == want, f"  got {sorted(got)}, want {sorted(want)}")

packages, _ = check_packages.installed_packages(db(("e", "", "", "", "", "yes"), ("r", "", "", "", "", "", "required"), ("apt",), ("o",)))
base = sorted(n for n, e in packages.items() if e["base"])
expect("the base system: Essential, Priority required and apt", base == ["apt", "e", "r"], f"  got {base}")

expect("merged /usr: /lib and /usr/lib name the same file",
       check_packages.aliases("/lib/x86_64-linux-gnu/libc.so.6") == ["/usr/lib/x86_64-linux-gnu/libc.so.6"]
       and check_packages.aliases("/usr/bin/uname") == ["/bin/uname"]
       and check_packages.aliases("/usr/include/x.h") == [], "")

# ---- The whole check on tiny configured projects -------------------------------------------------

work = tempfile.mkdtemp(prefix="check-packages-test.")


def configure(name, body):
    """A CMake project (no languages: configuring takes a moment) in work/NAME, configured into
    work/NAME/build/<tree>; returns the source folder."""
    source = os.path.join(work, name)
    os.makedirs(source, exist_ok=True)
    with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
        f.write(f"cmake_minimum_required(VERSION 3.25)\nproject({name} LANGUAGES NONE)\n{body}\n")
    return source


def configured_tree(source, tree_name):
    tree = os.path.join(source, "build", tree_name)
    check_packages.prepare(tree)
    result = subprocess.run(["cmake", "-S", source, "-B", tree], capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"check-packages-test: configuring {source} failed:\n{result.stdout}{result.stderr}")
    return tree


def lists_without(package, moved_to=None):
    """A copy of the package lists without PACKAGE (or with it moved to the list folder MOVED_TO)."""
    lists = tempfile.mkdtemp(dir=work, prefix="lists.")
    shutil.rmtree(lists)
    shutil.copytree(LISTS, lists)
    for folder, _, files in os.walk(lists):
        for name in files:
            path = os.path.join(folder, name)
            with open(path) as f:
                lines = f.readlines()
            with open(path, "w") as f:
                f.writelines(l for l in lines if l.split("#", 1)[0].strip() != package)
    if moved_to:
        with open(os.path.join(lists, moved_to, "moved.txt"), "w") as f:
            f.write(package + "\n")
    return lists


def run_check(*args):
    result = subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


try:
    secret = configure("uses_secret", "find_package(PkgConfig REQUIRED)\npkg_check_modules(SECRET REQUIRED libsecret-1)")
    app_tree = configured_tree(secret, "app")
    test_tree = configured_tree(secret, "dev")
    pc = subprocess.run(["pkg-config", "--path", "libsecret-1"], capture_output=True, text=True).stdout.strip()

    code, out = run_check("--tree", app_tree)
    expect("the project's lists cover a pkg-config check of libsecret-1", code == 0, out)

    code, out = run_check("--lists", lists_without("libsecret-1-dev"), "--tree", app_tree)
    expect("lists without libsecret-1-dev fail, naming the package and its .pc file",
           code == 1 and "package libsecret-1-dev is named in no list" in out and pc in out, out)

    moved = lists_without("libsecret-1-dev", moved_to="tests")
    code, out = run_check("--lists", moved, "--tree", app_tree)
    expect("the app tree does not count the tests lists",
           code == 1 and "package libsecret-1-dev" in out and "/tests/" not in out.split("yet")[0], out)
    code, out = run_check("--lists", moved, "--tree", test_tree)
    expect("a test tree counts the tests lists", code == 0, out)
    code, out = run_check("--lists", moved, "--tree", app_tree + "=build,app,tests")
    expect("--tree DIR=PURPOSES chooses the lists", code == 0, out)

    outside = os.path.join(work, "outside")
    os.makedirs(outside)
    for name in ("outside.h", "outside-tool"):
        with open(os.path.join(outside, name), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(outside, name), 0o755)
    stray_tree = configured_tree(configure(
        "uses_stray", f'find_program(OUTSIDE_TOOL outside-tool PATHS "{outside}" NO_DEFAULT_PATH)'), "dev")
    code, out = run_check("--tree", stray_tree)
    expect("a program found in no package is reported", code == 1 and f"{outside}/outside-tool" in out
           and "is in no Debian package" in out, out)
    code, out = run_check("--tree", stray_tree, "--own", outside)
    expect("... unless it is the project's own", code == 0, out)

    unused_tree = configured_tree(configure(
        "finds_unused", f'find_path(OUTSIDE_INCLUDE_DIR outside.h PATHS "{outside}" NO_DEFAULT_PATH)'), "dev")
    code, out = run_check("--tree", unused_tree)
    expect("an include folder that no target uses is only noted", code == 0
           and f"note: {outside} (CMakeCache.txt OUTSIDE_INCLUDE_DIR; no package)" in out, out)

    inside = configure("uses_own", 'find_path(OWN_INCLUDE_DIR CMakeLists.txt PATHS "${CMAKE_CURRENT_SOURCE_DIR}" NO_DEFAULT_PATH)')
    code, out = run_check("--tree", configured_tree(inside, "dev"))
    expect("the source and build trees are the project's own", code == 0, out)

    typo = lists_without("none")
    with open(os.path.join(typo, "build", "typo.txt"), "w") as f:
        f.write("libsecret-1-devv\n")
    code, out = run_check("--lists", typo, "--tree", test_tree)
    expect("a listed name that is not installed is reported", code == 1 and "libsecret-1-devv" in out, out)
finally:
    shutil.rmtree(work, ignore_errors=True)

print(f"check-packages-test: {results['passed']} passed, {results['failed']} failed")
sys.exit(1 if results["failed"] else 0)
