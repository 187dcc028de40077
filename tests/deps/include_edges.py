#!/usr/bin/env python3
"""Checks every #include of the product code against the parts that docs/DESIGN.md
draws, and fails on an edge the picture has no arrow for.

    include_edges.py SOURCE_ROOT

The picture is the fenced block marked `parts` in SOURCE_ROOT/docs/DESIGN.md: one
line a part, "PART -> USED USED ...", a part being a folder (update/net) or one
module (options/Frm2). A part may include itself and everything its arrows reach,
all the way down; nothing else. One line "Qt: PART ..." names the parts that may
include Qt; "Circles left: PART ..." the parts whose modules may still include
each other in a circle. Besides the edges, no module (a header with its sources, Name_win.cpp
and Name_posix.cpp among them) may reach itself through includes, and every folder
of C++ code is either a part or one of the folders of tests and tools below.

Prints one line per fault and exits 1 when there is any.
"""
import os
import re
import sys

# Folders of tests, benchmarks and scripts: not product code.
NOT_PRODUCT = {"testing", "tests", "bench", "fuzz", "docs", "scripts", "cmake"}
SOURCE_SUFFIXES = (".cpp", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
QT_HEADER = re.compile(r"^Q[A-Za-z0-9]*(/Q[A-Za-z0-9]*)?$")


def read_picture(design_path):
    """The arrows (part -> set of parts it draws) and the parts that may use Qt."""
    with open(design_path, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"^```parts\n(.*?)^```", text, re.M | re.S)
    if not match:
        raise SystemExit(f"{design_path}: no ```parts block")
    arrows, qt, knots = {}, set(), set()
    for number, line in enumerate(match.group(1).splitlines(), 1):
        line = line.strip()
        if not line:
            continue
        if line.startswith("Qt:"):
            qt.update(line[3:].split())
            continue
        if line.startswith("Circles left:"):
            knots.update(line[len("Circles left:"):].split())
            continue
        user, _, used = line.partition("->")
        user = user.strip()
        if not user or " " in user:
            raise SystemExit(f"{design_path}: parts line {number} unreadable: {line}")
        arrows.setdefault(user, set()).update(used.split())
    for used in list(arrows.values()):
        for part in used:
            arrows.setdefault(part, set())
    for part in qt | knots:
        if part not in arrows:
            raise SystemExit(f"{design_path}: {part} is named, but the picture does not draw it")
    return arrows, qt, knots


def reach(arrows):
    """Every part each part reaches through arrows; a cycle in the picture is a fault."""
    reached, faults = {}, []

    def visit(part, path):
        if part in path:
            faults.append("the picture runs in a circle: " + " -> ".join(path + [part]))
            return set()
        if part in reached:
            return reached[part]
        below = set()
        for used in arrows[part]:
            below |= {used} | visit(used, path + [part])
        reached[part] = below
        return below

    for part in arrows:
        visit(part, [])
    return reached, faults


def is_test_code(path):
    name = os.path.basename(path)
    return "_test" in name or "Fixture" in name


def product_files(root):
    """The product sources (paths from root, with /) and the folders of C++ code."""
    files = []
    for top in sorted(os.listdir(root)):
        full = os.path.join(root, top)
        if not os.path.isdir(full) or top.startswith(".") or top in NOT_PRODUCT:
            continue
        if os.path.exists(os.path.join(full, "CMakeCache.txt")):
            continue  # a build folder
        for folder, dirs, names in os.walk(full):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                    if not is_test_code(path):
                        files.append(path)
    return files


def part_of(path, parts):
    """The part holding path: the longest folder or module that contains it."""
    stem = os.path.splitext(path)[0]
    best = None
    for part in parts:
        if stem == part or path.startswith(part + "/"):
            if best is None or len(part) > len(best):
                best = part
    return best


def module_of(path):
    """A module's name: its path without extension and without _win or _posix."""
    return re.sub(r"_(win|posix)$", "", os.path.splitext(path)[0])


def find_cycles(graph):
    """The strongly connected groups of more than one module (Tarjan's)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def connect(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                connect(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            connect(v)
    return groups


def check(root):
    arrows, qt, knots = read_picture(os.path.join(root, "docs", "DESIGN.md"))
    reached, faults = reach(arrows)
    modules = {}
    files = product_files(root)
    for path in files:
        user = part_of(path, arrows)
        if user is None:
            faults.append(f"{path}: lies in no part that docs/DESIGN.md draws")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, target = m.groups()
            where = f"{path}:{number}"
            if kind == "<":
                if QT_HEADER.match(target) and user not in qt:
                    faults.append(f"{where}: {user} includes Qt (<{target}>), which docs/DESIGN.md "
                                  "allows only in " + ", ".join(sorted(qt)))
                continue
            if "/" not in target:
                target = os.path.dirname(path) + "/" + target
            used = part_of(target, arrows)
            if used is None:
                faults.append(f'{where}: includes "{target}", which lies in no part of '
                              "docs/DESIGN.md's picture")
                continue
            if used != user and used not in reached[user]:
                faults.append(f'{where}: {user} includes {used} ("{target}"); docs/DESIGN.md '
                              f"draws no arrow from {user} down to {used}")
            a, b = module_of(path), module_of(target)
            if a != b and not (user == used and user in knots):
                modules.setdefault(a, set()).add(b)
    for group in find_cycles(modules):
        faults.append("modules include each other in a circle: " + ", ".join(group))
    return faults, len(files)


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: include_edges.py SOURCE_ROOT")
    faults, count = check(sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"include_edges: {count} product files, every include along an arrow")
    return 0


if __name__ == "__main__":
    sys.exit(main())
