"""Checks that the reader's includes run downward only, and that the shell sees one header.

The reader's folders are its layers, lowest first: base, storage, sql, story (the public
inventory.hpp at the root belongs to the story). A file may include files of its own layer or
below, never above, and no two files may reach each other through their includes. The shell
(src/main) includes only inventory.hpp of the reader.

Usage: layers_check.py SOURCE_ROOT
"""

import os
import re
import sys

LAYERS = ["base", "storage", "sql", "story"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(lib, path):
    relative = os.path.relpath(path, lib)
    top = relative.split(os.sep)[0]
    return LAYERS.index(top) if top in LAYERS else LAYERS.index("story")


def resolve(lib, including, name):
    for folder in (os.path.dirname(including), lib):
        candidate = os.path.normpath(os.path.join(folder, name))
        if os.path.isfile(candidate):
            return candidate
    return None


def main():
    root = sys.argv[1]
    lib = os.path.join(root, "src", "lib")
    problems = []
    edges = {}
    for folder, _, names in os.walk(lib):
        for name in names:
            if not name.endswith((".hpp", ".cpp")):
                continue
            path = os.path.join(folder, name)
            edges[path] = set()
            for included in INCLUDE.findall(open(path, encoding="utf-8").read()):
                target = resolve(lib, path, included)
                if target is None:
                    problems.append(f"{os.path.relpath(path, root)}: '{included}' is not a file "
                                    "of the reader")
                    continue
                edges[path].add(target)
                if layer_of(lib, target) > layer_of(lib, path):
                    problems.append(f"{os.path.relpath(path, root)} ({LAYERS[layer_of(lib, path)]})"
                                    f" includes {os.path.relpath(target, root)}, a layer above "
                                    f"({LAYERS[layer_of(lib, target)]})")

    # Files that reach each other: a cycle in the include graph.
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for target in sorted(edges.get(node, ())):
            if state.get(target) == "open":
                cycle = trail[trail.index(target):] + [target]
                problems.append("includes in a circle: "
                                + " -> ".join(os.path.relpath(p, root) for p in cycle))
            elif target not in state:
                visit(target, trail + [target])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])

    shell = os.path.join(root, "src", "main")
    shell_files = [os.path.join(f, n) for f, _, ns in os.walk(shell) for n in ns]
    for path in shell_files:
        for included in INCLUDE.findall(open(path, encoding="utf-8").read()):
            if os.path.isfile(os.path.join(shell, included)):
                continue
            if included != "inventory.hpp" and resolve(lib, lib, included) is not None:
                problems.append(f"{os.path.relpath(path, root)} includes the reader's "
                                f"'{included}'; the shell sees inventory.hpp only")

    for problem in problems:
        print(problem)
    files = len(edges)
    print(f"{files} files of the reader, {sum(len(e) for e in edges.values())} includes: "
          + ("all downward" if not problems else f"{len(problems)} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
