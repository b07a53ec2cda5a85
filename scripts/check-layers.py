#!/usr/bin/env python3
"""Checks the layer order of the source folders and the module cycles inside them.

Layers, bottom to top (a folder may include its own layer and the layers below it):

  brel-error-set   traced errors, error kinds and sets
  brel-base        runtimes, allocator, logging, retry, lock files
  brel-telemetry   metrics
  brel-io          file I/O
  brel-storage     content stores
  brel-revision    revision logic
  brel-transport, brel-credential, brel-proto, brel-notification
  brel             the C interface
  bench, examples  programs on top of everything

A folder's tests/ count as the folder. Includes are read from every .h/.hpp/.c/.cc/.cpp
file of these folders: "..." and <...> forms naming a folder above ("brel-x/...",
"brel/...", <brel.h>), or a relative path that lands in one.

A module is a header and its source file (brel-storage/write.h and write.cpp); tests
are not modules. Two modules that reach each other through includes form a cycle, and
a cycle is refused like a wrong-way include; so is a cycle between folders of one layer.

Usage: check-layers.py [source root]   (default: the folder above this script)
Exit status 0 when the order holds, 1 with one line per offence otherwise.
"""

import os
import re
import sys

LAYERS = [
    ["brel-error-set"],
    ["brel-base"],
    ["brel-telemetry"],
    ["brel-io"],
    ["brel-storage"],
    ["brel-revision"],
    ["brel-transport", "brel-credential", "brel-proto", "brel-notification"],
    ["brel"],
    ["bench", "examples"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
# Cycles known and not split yet; any other cycle fails. An entry whose cycle is gone is
# named on stderr: remove it, so that the cycle cannot come back unnoticed.
KNOWN_CYCLES = [
    # traced.h includes kinds.h and sets.h at its end so that one include gives the sets.
    {"brel-error-set/kinds", "brel-error-set/traced"},
    # driver.h includes file.h and dir.h at its end for the same reason.
    {"brel-io/driver", "brel-io/file"},
    # runtime.cpp uses the sleeps of sync.h, which spawns on the runtime.
    {"brel-base/runtime", "brel-base/sync"},
]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def folder_of(relative):
    first = relative.split("/", 1)[0]
    return first if first in RANK else None


def sources(root):
    for folder in RANK:
        top = os.path.join(root, folder)
        for directory, subdirs, files in os.walk(top):
            subdirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, name), root)


def target_of(root, including, text, quoted):
    """The project file an include names (relative to root), or None for an outside header."""
    if text == "brel.h":
        return "brel/include/brel.h"
    if quoted:
        beside = os.path.normpath(os.path.join(os.path.dirname(including), text))
        if os.path.isfile(os.path.join(root, beside)):
            return beside
    if folder_of(text) is not None:
        return os.path.normpath(text)
    return None


def module_of(relative):
    if "/tests/" in "/" + relative or relative.split("/", 1)[0] in ("bench", "examples"):
        return None
    return os.path.splitext(relative)[0]


def cycles(edges):
    """Strongly connected components of more than one module (Tarjan, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in edges:
                    continue
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    offences = []
    edges = {}  # module -> {module: (file, line)}
    folder_edges = {folder: {} for folder in RANK}  # folder -> {folder: (file, line)}
    for relative in sources(root):
        folder = folder_of(relative)
        module = module_of(relative)
        if module is not None:
            edges.setdefault(module, {})
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = target_of(root, relative, match.group(2), match.group(1) == '"')
                if target is None:
                    continue
                to_folder = folder_of(target)
                if to_folder is None:
                    continue
                if to_folder != folder:
                    folder_edges[folder].setdefault(to_folder, (relative, number))
                if RANK[to_folder] > RANK[folder]:
                    offences.append(f"{relative}:{number}: {folder} includes {target} of the higher layer {to_folder}")
                to_module = module_of(target)
                if module is not None and to_module is not None and to_module != module:
                    edges[module].setdefault(to_module, (relative, number))
    found = cycles(edges)
    for known in KNOWN_CYCLES:
        if not any(known == set(component) for component in found):
            print("note: known cycle " + " <-> ".join(sorted(known)) + " is gone; remove it from KNOWN_CYCLES",
                  file=sys.stderr)
    for component in found:
        members = set(component)
        if members in KNOWN_CYCLES:
            continue
        links = []
        for module in component:
            for to_module, (relative, number) in sorted(edges[module].items()):
                if to_module in members:
                    links.append(f"{relative}:{number} -> {to_module}")
        offences.append("module cycle " + " <-> ".join(component) + ": " + "; ".join(links))
    for component in cycles(folder_edges):
        members = set(component)
        links = [f"{relative}:{number} -> {to_folder}" for folder in component
                 for to_folder, (relative, number) in sorted(folder_edges[folder].items()) if to_folder in members]
        if len({RANK[folder] for folder in component}) == 1:  # across layers: reported above
            offences.append("folder cycle " + " <-> ".join(component) + ": " + "; ".join(links))
    for offence in offences:
        print(offence)
    if offences:
        print(f"{len(offences)} layer offence(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
