#!/usr/bin/env python3
"""Checks that the package lists name everything a configured build tree found.

For each configured tree, every file and folder that the configure step found or read outside the
project (what CMakeCache.txt records: find_library/find_path/find_program results, <Pkg>_DIR,
pkg-config include and library paths; the .pc files of the pkg-config modules checked and of the
modules they require; and, from CMake's file API, every CMake file read and every library file
and include folder the targets use) is looked up with `dpkg-query -S`. Its package must be named
by a list of the tree's purposes under scripts/packages.d/<purpose>/*.txt, or be reached from a
named package through Depends and Pre-Depends (recursively, among the installed packages), or be
part of a minimal Debian system (Essential and Priority: required packages and apt, with their
dependencies). A file in no package is reported too, unless it is the project's own (the source
tree, the build trees, the shared folder beside the checkout, or a path given with --own).
A library file or include folder that the cache records but no target links or includes (an
optional find inside another package's CMake files), and the tools CMake records on every
project but a Ninja build never runs (CMAKE_LINKER, CMAKE_NM, CMAKE_STRIP, ...), are only noted
when no list covers them: a machine without them builds the same.

Alternatives ("a | b") count as apt would choose on a fresh machine: one already reached, else the
first; a virtual first alternative counts through the installed packages that provide it.

Which lists count for a tree: the app preset's tree (build/app) is built by ./scripts/run-app.sh
after installing the build and app lists, so build+app; every other tree (the test trees) is
built after installing all lists, so build+app+tests. --tree DIR=PURPOSES sets it by hand.

The check needs no build. It asks CMake's file API for the targets and read files: --prepare
writes the query into the trees before they are configured; a tree configured without the query
is configured again here (a few seconds). Exits 1 naming each package (with a file of it that the
tree uses, and which lists would have to name it) or file that is not covered, 0 when all are.
"""

import argparse
import glob
import json
import os
import re
import shlex
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALL_PURPOSES = ("build", "app", "tests")
QUERIES = ("codemodel-v2", "cache-v2", "cmakeFiles-v1", "toolchains-v1")
# Cache entries that record where things would be installed, or tools CMake merely notes: no
# find result the build depends on.
SKIPPED_ENTRY_PREFIXES = ("CMAKE_INSTALL_", "_GNUInstallDirs_")
SKIPPED_ENTRIES = {"CMAKE_EDIT_COMMAND", "CMAKE_CACHEFILE_DIR", "CMAKE_HOME_DIRECTORY"}
PKG_CONFIG_KEYWORDS = {"REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH",
                       "NO_CMAKE_ENVIRONMENT_PATH"}
MERGED_USR = ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32")


def die(message):
    print(f"check-packages: {message}", file=sys.stderr)
    sys.exit(2)


# ---- The package lists and the installed packages' dependencies ---------------------------------

def read_lists(lists_dir, purposes):
    """{package: [list file, ...]} of the lists of the given purposes."""
    named = {}
    for purpose in purposes:
        for path in sorted(glob.glob(os.path.join(lists_dir, purpose, "*.txt"))):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    name = line.split("#", 1)[0].strip()
                    if name:
                        named.setdefault(name, []).append(path)
    return named


def parse_relations(text):
    """'a (>= 1) | b:any, c' -> [['a', 'b'], ['c']]"""
    groups = []
    for group in text.split(","):
        names = []
        for alternative in group.split("|"):
            name = alternative.strip().split(" ", 1)[0].split("(", 1)[0].split(":", 1)[0]
            if name:
                names.append(name)
        if names:
            groups.append(names)
    return groups


FIELDS = "${Package}\t${Status}\t${Essential}\t${Priority}\t${Provides}\t${Pre-Depends}\t${Depends}\n"


def installed_packages(dpkg_output):
    """Parses dpkg-query -W -f=FIELDS output: {name: {"deps": groups, "base": bool}} and
    {virtual name: [providers]} of the installed packages (every architecture under one name)."""
    packages, providers = {}, {}
    for line in dpkg_output.splitlines():
        cols = line.split("\t")
        if len(cols) != 7 or cols[1].split(" ")[-1] != "installed":
            continue
        name, _, essential, priority, provides, pre_depends, depends = cols
        entry = packages.setdefault(name, {"deps": [], "base": False})
        entry["deps"] += parse_relations(pre_depends) + parse_relations(depends)
        entry["base"] = entry["base"] or essential == "yes" or priority == "required" or name == "apt"
        for group in parse_relations(provides):
            providers.setdefault(group[0], []).append(name)
    return packages, providers


def closure(roots, packages, providers, reached=None):
    """The packages reached from roots through Depends and Pre-Depends (installed ones only)."""
    reached = set() if reached is None else set(reached)
    todo = [r for r in roots if r in packages]
    while todo:
        name = todo.pop()
        if name in reached:
            continue
        reached.add(name)
        for group in packages[name]["deps"]:
            if any(a in reached or any(p in reached for p in providers.get(a, ())) for a in group):
                continue  # apt keeps an alternative that is already there
            first = group[0]
            if first in packages:
                todo.append(first)
            else:  # virtual: what provides it here (a real package not installed gives nothing)
                todo.extend(providers.get(first, ()))
    return reached


# ---- What a configured tree found --------------------------------------------------------------

def read_cache(tree):
    entries = {}
    path = os.path.join(tree, "CMakeCache.txt")
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith(("#", "//")) or "=" not in line:
                continue
            key, value = line.split("=", 1)
            name, _, kind = key.partition(":")
            entries[name] = (kind, value)
    return entries


def paths_in(value):
    """Absolute paths in a cache value or command fragment: list items, -I/-L/-isystem forms."""
    found = []
    for item in value.split(";"):
        try:
            words = shlex.split(item)
        except ValueError:
            words = item.split()
        for word in words:
            for prefix in ("-I", "-L", "-isystem", "-Wl,-rpath,", ""):
                if word.startswith(prefix + "/"):
                    found.extend(p for p in word[len(prefix):].split(":") if p.startswith("/"))
                    break
    return found


LIBRARY_SUFFIX = re.compile(r"\.(a|so(\.[0-9]+)*)$")
# Tools CMake looks for on every project that a Ninja build of it never runs (it links through
# the compiler driver, and strips only when installing).
UNRUN_TOOLS = {"CMAKE_LINKER", "CMAKE_ADDR2LINE", "CMAKE_DLLTOOL", "CMAKE_OBJCOPY", "CMAKE_OBJDUMP",
               "CMAKE_READELF", "CMAKE_NM", "CMAKE_STRIP"}


def cache_findings(entries):
    """[(path, why, library-or-include)] from the cache entries."""
    out = []
    for name, (kind, value) in entries.items():
        if kind == "STATIC" or name in SKIPPED_ENTRIES or name.startswith(SKIPPED_ENTRY_PREFIXES):
            continue
        if value.endswith("-NOTFOUND"):
            continue
        for path in paths_in(value):
            optional = bool(LIBRARY_SUFFIX.search(path)) or "INCLUDE" in name or name in UNRUN_TOOLS
            out.append((path, f"CMakeCache.txt {name}", optional))
    return out


def pkg_config_findings(entries):
    """[(path, why, False)]: the .pc files of the modules pkg_check_modules checked, and of what they
    require, as this machine's pkg-config resolves them."""
    tool = entries.get("PKG_CONFIG_EXECUTABLE", ("", ""))[1]
    if not tool or not os.path.exists(tool):
        return []
    modules = []
    for name, (_, value) in entries.items():
        if name.startswith("__pkg_config_arguments_"):
            for word in value.split(";"):
                if word and word not in PKG_CONFIG_KEYWORDS:
                    for op in ("<=", ">=", "=", "<", ">"):
                        word = word.split(op, 1)[0]
                    modules.append(word.strip())
    out, seen = [], set()
    while modules:
        module = modules.pop()
        if module in seen:
            continue
        seen.add(module)
        pc, requires = pkg_config_module(tool, module)
        if pc:
            out.append((pc, f"pkg-config module {module}", False))
        modules.extend(requires)
    return out


PKG_CONFIG_ANSWERS = {}


def pkg_config_module(tool, module):
    """(the module's .pc file or None, the modules it requires), asked once per run."""
    if (tool, module) not in PKG_CONFIG_ANSWERS:
        where = subprocess.run([tool, "--path", module], capture_output=True, text=True)
        requires = subprocess.run([tool, "--print-requires", "--print-requires-private", module],
                                  capture_output=True, text=True)
        PKG_CONFIG_ANSWERS[(tool, module)] = (
            where.stdout.strip() if where.returncode == 0 and where.stdout.strip() else None,
            [line.split()[0] for line in requires.stdout.splitlines() if line.strip()])
    return PKG_CONFIG_ANSWERS[(tool, module)]


def reply_index(tree):
    indexes = sorted(glob.glob(os.path.join(tree, ".cmake", "api", "v1", "reply", "index-*.json")))
    if not indexes:
        return None
    index = indexes[-1]
    cache = os.path.join(tree, "CMakeCache.txt")
    if os.path.getmtime(index) + 1 < os.path.getmtime(cache):
        return None  # configured again since, without the query
    return index


def prepare(tree):
    query = os.path.join(tree, ".cmake", "api", "v1", "query")
    os.makedirs(query, exist_ok=True)
    for name in QUERIES:
        open(os.path.join(query, name), "a").close()


def file_api_findings(tree, entries):
    """[(path, why, False)] from CMake's file API reply: files read while configuring, the targets'
    library files and include folders, the compilers."""
    index = reply_index(tree)
    if index is None:
        prepare(tree)
        home = entries.get("CMAKE_HOME_DIRECTORY", ("", ""))[1]
        result = subprocess.run(["cmake", "-S", home, "-B", tree], capture_output=True, text=True)
        if result.returncode != 0:
            die(f"{tree}: configuring again for CMake's file API failed:\n{result.stdout}{result.stderr}")
        index = reply_index(tree)
        if index is None:
            die(f"{tree}: CMake wrote no file API reply")
    reply = os.path.dirname(index)

    def load(name):
        with open(os.path.join(reply, name), encoding="utf-8") as f:
            return json.load(f)

    out = []
    for obj in load(os.path.basename(index)).get("objects", []):
        kind = obj.get("kind")
        data = load(obj["jsonFile"])
        if kind == "cmakeFiles":
            for item in data.get("inputs", []):
                if item.get("isExternal") and not item.get("isGenerated"):
                    out.append((item["path"], "read by the configure step", False))
        elif kind == "toolchains":
            for toolchain in data.get("toolchains", []):
                compiler = toolchain.get("compiler", {})
                if compiler.get("path"):
                    out.append((compiler["path"], f"{toolchain.get('language')} compiler", False))
        elif kind == "codemodel":
            for configuration in data.get("configurations", []):
                for target in configuration.get("targets", []):
                    detail = load(target["jsonFile"])
                    why = f"target {detail.get('name')}"
                    for fragment in detail.get("link", {}).get("commandFragments", []):
                        for path in paths_in(fragment.get("fragment", "")):
                            out.append((path, f"linked by {why}", False))
                    for group in detail.get("compileGroups", []):
                        for include in group.get("includes", []):
                            out.append((include["path"], f"included by {why}", False))
    return out


# ---- Which package holds a path -----------------------------------------------------------------

def dpkg_search(paths):
    """{path: [package, ...]} for the paths dpkg knows, through `dpkg-query -S`."""
    owners = {}
    paths = sorted(set(paths))
    for start in range(0, len(paths), 500):
        chunk = paths[start:start + 500]
        escaped = ["".join("\\" + c if c in "*?[]\\" else c for c in p) for p in chunk]
        result = subprocess.run(["dpkg-query", "-S", *escaped], capture_output=True, text=True)
        for line in result.stdout.splitlines():
            if line.startswith("diversion by") or ": " not in line:
                continue
            names, path = line.split(": ", 1)
            owners[path] = [n.strip().split(":", 1)[0] for n in names.split(",")]
    return owners


def aliases(path):
    """The same file under merged /usr: /lib/x <-> /usr/lib/x."""
    for top in MERGED_USR:
        if path.startswith(top + "/"):
            return ["/usr" + path]
        if path.startswith("/usr" + top + "/"):
            return [path[len("/usr"):]]
    return []


def owners_of(paths):
    """{path: (packages, the path dpkg knows it as)}; a path no package holds maps to ([], path).
    A path is tried as given, under merged /usr, then through each symbolic link it is, then as
    its real path."""
    result = {}
    pending = {p: [p, *aliases(p)] for p in paths}  # path -> the forms still to try, in order
    tried = {p: set(forms) for p, forms in pending.items()}
    for _ in range(8):
        if not pending:
            break
        asked = {}
        for path, forms in pending.items():
            for form in forms:
                asked.setdefault(form, set()).add(path)
        found = dpkg_search(asked)
        next_round = {}
        for path, forms in pending.items():
            hit = next((f for f in forms if f in found), None)
            if hit is not None:
                result[path] = (found[hit], hit)
                continue
            # Not known under these names: follow a symbolic link one step.
            more = []
            for form in forms:
                if os.path.islink(form):
                    target = os.path.normpath(os.path.join(os.path.dirname(form), os.readlink(form)))
                    more.append(target)
            if not more:  # no link left to follow: a folder on the way may be one
                more.append(os.path.realpath(path))
            more = [m for m in dict.fromkeys(more) if m not in forms and m not in tried[path]]
            tried[path].update(more)
            if more:
                next_round[path] = [x for m in more for x in [m, *aliases(m)]]
            else:
                result[path] = ([], path)
        pending = next_round
    for path in pending:
        result[path] = ([], path)
    return result


# ---- The check ----------------------------------------------------------------------------------

def is_under(path, roots):
    return any(path == r or path.startswith(r.rstrip("/") + "/") for r in roots)


def default_purposes(tree):
    return ("build", "app") if os.path.basename(os.path.normpath(tree)) == "app" else ALL_PURPOSES


def collect_tree(tree, own):
    """{path: why} of what the tree found outside the project, and the set of those paths that
    are only optional finds."""
    entries = read_cache(tree)
    findings = cache_findings(entries) + pkg_config_findings(entries) + file_api_findings(tree, entries)
    home = entries.get("CMAKE_HOME_DIRECTORY", ("", TOP))[1]
    own_roots = [os.path.realpath(p) for p in [home, tree, os.path.join(home, "..", "shared"), *own]]
    own_roots += [home, os.path.abspath(tree)]

    # A library or include folder recorded in the cache but used by no target (an optional find
    # inside another package's CMake files, as FindOpenGL's EGL and GLU for Qt), or a tool CMake
    # records but the build never runs, is only noted: a machine without it builds the same.
    # Everything else the build uses must be covered.
    why_of, optional = {}, set()
    for path, why, maybe_optional in findings:
        path = os.path.normpath(path)
        if not os.path.exists(path) or is_under(path, own_roots) or is_under(os.path.realpath(path), own_roots):
            continue
        if path not in why_of:
            why_of[path] = why
            if maybe_optional:
                optional.add(path)
        elif not maybe_optional:
            optional.discard(path)
    return why_of, optional


def shown_path(path):
    path = os.path.abspath(path)
    return os.path.relpath(path, TOP) if is_under(path, [TOP]) else path


def check_tree(purposes, lists_dir, why_of, optional, owners, packages, providers, base):
    """(problems, notes) of one tree: what its lists do not cover."""
    named = read_lists(lists_dir, purposes)
    problems = []
    for name in sorted(named):
        if name not in packages:
            where = ", ".join(shown_path(p) for p in named[name])
            problems.append(f"{name} (named in {where}) is not installed here: a wrong name, or "
                            f"install-deps.sh was not run for {'+'.join(purposes)}")
    covered = closure(named, packages, providers, base)

    missing = {}  # package -> [path]
    strays, notes = [], []
    for path in sorted(why_of):
        holders, _ = owners[path]
        if holders and any(h in covered for h in holders):
            continue
        if path in optional:
            held = f"package {', '.join(sorted(set(holders)))}" if holders else "no package"
            notes.append(f"note: {path} ({why_of[path]}; {held}) is found here but the build does "
                         f"not use it; a machine without it builds the same")
        elif not holders:
            strays.append(path)
        else:
            missing.setdefault(", ".join(sorted(set(holders))), []).append(path)

    lists_named = " + ".join(shown_path(os.path.join(lists_dir, p)) + "/" for p in purposes)
    for package, paths in sorted(missing.items()):
        shown = "; ".join(f"{p} ({why_of[p]})" for p in paths[:3])
        more = f" and {len(paths) - 3} more" if len(paths) > 3 else ""
        problems.append(f"package {package} is named in no list of {lists_named} (nor reached "
                        f"through a named package's dependencies), yet the tree uses {shown}{more}")
    for path in strays:
        problems.append(f"{path} ({why_of[path]}) is in no Debian package and not the project's own")
    return problems, notes


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="\n\n".join(__doc__.split("\n\n")[1:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tree", action="append", default=[], metavar="DIR[=PURPOSES]",
                        help="a configured build tree, optionally with the purposes whose lists "
                             "count for it (comma-separated: build,app,tests); default: each of "
                             "build/{app,dev,tsan,fuzz,release} that is configured")
    parser.add_argument("--lists", default=os.path.join(TOP, "scripts", "packages.d"),
                        help="the folder of package lists (default: scripts/packages.d)")
    parser.add_argument("--own", action="append", default=[], metavar="PATH",
                        help="another folder of the project's own, not looked up")
    parser.add_argument("--prepare", action="store_true",
                        help="only write CMake's file API query into the trees (before configuring)")
    args = parser.parse_args()

    trees = []
    for tree_arg in args.tree:
        tree, _, purposes = tree_arg.partition("=")
        chosen = tuple(p for p in purposes.split(",") if p) if purposes else default_purposes(tree)
        for p in chosen:
            if p not in ALL_PURPOSES:
                die(f"unknown purpose '{p}' (build, app or tests)")
        trees.append((tree, chosen))
    if not args.tree:
        for preset in ("app", "dev", "tsan", "fuzz", "release"):
            tree = os.path.join(TOP, "build", preset)
            if args.prepare or os.path.exists(os.path.join(tree, "CMakeCache.txt")):
                trees.append((tree, default_purposes(tree)))

    if args.prepare:
        for tree, _ in trees:
            prepare(tree)
        return 0
    if not trees:
        die("no configured tree (configure one, or name it with --tree)")
    for tree, _ in trees:
        if not os.path.exists(os.path.join(tree, "CMakeCache.txt")):
            die(f"{tree} is not a configured build tree")

    status = subprocess.run(["dpkg-query", "-W", "-f", FIELDS], capture_output=True, text=True)
    if status.returncode != 0:
        die(f"dpkg-query failed: {status.stderr.strip()}")
    packages, providers = installed_packages(status.stdout)
    base = closure([n for n, e in packages.items() if e["base"]], packages, providers)

    collected = [collect_tree(tree, args.own) for tree, _ in trees]
    owners = owners_of(sorted({path for why_of, _ in collected for path in why_of}))
    failed = False
    for (tree, purposes), (why_of, optional) in zip(trees, collected):
        shown = shown_path(tree)
        count = len(why_of)
        problems, notes = check_tree(purposes, args.lists, why_of, optional, owners, packages, providers, base)
        for note in notes:
            print(f"check-packages: {shown}: {note}")
        if problems:
            failed = True
            for problem in problems:
                print(f"check-packages: {shown}: {problem}")
        else:
            print(f"check-packages: {shown}: the {'+'.join(purposes)} lists cover all {count} "
                  f"files and folders the configure step found")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
