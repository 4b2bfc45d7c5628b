#!/usr/bin/env python3
"""Checks the include arrows of the tree: a folder includes only folders configured before it
(SONAVEL_MODULES in the top CMakeLists.txt; a module's tests may also use testing/), and no
files include each other in a loop. Prints each offending include; exits 1 when there is one."""
import os
import re
import sys

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
cmake = open(os.path.join(top, "CMakeLists.txt")).read()
modules = re.search(r"set\(SONAVEL_MODULES\s+([^)]*)\)", cmake).group(1).split()
rank = {m: i for i, m in enumerate(modules)}
include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

files = []
for m in modules:
    for root, dirs, names in os.walk(os.path.join(top, m)):
        dirs[:] = [d for d in dirs if d not in ("build", "node_modules")]
        files += [os.path.join(root, n) for n in names if n.endswith((".hpp", ".cpp", ".h", ".cc"))]
include_dirs = sorted({os.path.join(os.path.dirname(f).split("/include/")[0], "include")
                       for f in files if "/include/" in f})

def module_of(path):
    return os.path.relpath(path, top).split(os.sep)[0]

def resolve(name, including):
    here = os.path.dirname(including)
    root = os.path.join(top, module_of(including))
    d = here
    while True:  # the file's own folder, then its parents within its module
        candidate = os.path.normpath(os.path.join(d, name))
        if os.path.isfile(candidate):
            return candidate
        if d == root:
            break
        d = os.path.dirname(d)
    for d in include_dirs:
        candidate = os.path.join(d, name)
        if os.path.isfile(candidate):
            return candidate
    return None

def is_test_code(path):
    parts = os.path.relpath(path, top).split(os.sep)
    return "tests" in parts

graph = {}
problems = []
for f in files:
    graph[f] = []
    for name in include_re.findall(open(f, errors="replace").read()):
        target = resolve(name, f)
        if target is None:
            continue  # generated at build time, or outside the tree
        graph[f].append(target)
        a, b = module_of(f), module_of(target)
        if rank[b] > rank[a] and not (is_test_code(f) and b == "testing"):
            problems.append(f"upward: {os.path.relpath(f, top)} includes {os.path.relpath(target, top)}")

# Include loops: strongly connected components with more than one file (or a self-include).
index, low, stack, on, counter = {}, {}, [], set(), [0]
sys.setrecursionlimit(100000)
def visit(v):
    index[v] = low[v] = counter[0]
    counter[0] += 1
    stack.append(v)
    on.add(v)
    for w in graph.get(v, []):
        if w not in index:
            visit(w)
            low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        component = []
        while True:
            w = stack.pop()
            on.discard(w)
            component.append(w)
            if w == v:
                break
        if len(component) > 1 or v in graph.get(v, []):
            problems.append("loop: " + " -> ".join(sorted(os.path.relpath(c, top) for c in component)))
for v in list(graph):
    if v not in index:
        visit(v)

for p in problems:
    print(p)
print(f"{len(files)} files, {sum(len(t) for t in graph.values())} includes inside the tree, "
      f"{len(problems)} problems")
sys.exit(1 if problems else 0)
