#!/usr/bin/python3
"""The include graph between the folders of src/: every arrow points one way.

A folder of src/ includes only the layers below it (support, platform, core, then context and services, then
shell, then main.cpp), no two folders include each other through any path, and only main.cpp names a
backend. Each case of the check itself runs on a small made-up tree."""

import collections
import pathlib
import re
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".in"}

# The top folders of src/ and the top folders each may include (besides itself). main is src/main.cpp.
MAY_INCLUDE = {
    "support": set(),
    "platform": {"support"},
    "core": {"platform", "support"},
    "context": {"core", "platform", "support"},
    "services": {"context", "core", "platform", "support"},
    "shell": {"services", "context", "core", "platform", "support"},
    "main": {"shell", "services", "context", "core", "platform", "support"},
}
# The backends: the system's own code reaches the platform through its interface only.
BACKENDS = {"platform/desktop": {"main"}, "platform/memory": set()}


def folder_of(relative: pathlib.PurePosixPath) -> str:
    parent = str(relative.parent)
    return "main" if parent == "." else parent


def include_edges(src: pathlib.Path):
    """(from folder, to folder) -> [file:line text] for every include of a file of src/ in another folder."""
    edges = collections.defaultdict(list)
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            target = pathlib.PurePosixPath(match.group(1))
            if not (src / target).is_file():
                continue  # a generated or system header
            origin, destination = folder_of(relative), folder_of(target)
            if origin != destination:
                line = text.count("\n", 0, match.start()) + 1
                edges[(origin, destination)].append(f"src/{relative}:{line} includes {target}")
    return edges


def top(folder: str) -> str:
    return folder.split("/")[0]


def cycles(edges) -> list:
    """The strongly connected groups of more than one folder (Tarjan), each sorted."""
    graph = collections.defaultdict(set)
    for origin, destination in edges:
        graph[origin].add(destination)
        graph.setdefault(destination, set())
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for next_node in sorted(graph[node]):
            if next_node not in index:
                visit(next_node)
                low[node] = min(low[node], low[next_node])
            elif next_node in on_stack:
                low[node] = min(low[node], index[next_node])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def problems(src: pathlib.Path) -> list:
    edges = include_edges(src)
    found = []
    for group in cycles(edges):
        inside = [where for (o, d), places in sorted(edges.items()) if o in group and d in group for where in places]
        found.append("include cycle between " + ", ".join(group) + ":\n    " + "\n    ".join(inside))
    for (origin, destination), places in sorted(edges.items()):
        upper, lower = top(origin), top(destination)
        if upper == lower:
            continue
        if upper not in MAY_INCLUDE or lower not in MAY_INCLUDE:
            found.append(f"a folder outside the layers: {origin} -> {destination}: {places[0]}")
        elif lower not in MAY_INCLUDE[upper]:
            found.append(f"{upper} may not include {lower}:\n    " + "\n    ".join(places))
    for (origin, destination), places in sorted(edges.items()):
        for backend, allowed in BACKENDS.items():
            inside = destination == backend or destination.startswith(backend + "/")
            if inside and not (origin == backend or origin.startswith(backend + "/")) and origin not in allowed:
                found.append(f"{origin} names the backend {backend}: {places[0]}")
    return found


class TheTree(unittest.TestCase):
    def test_every_include_between_folders_points_down_the_layers(self):
        found = problems(SOURCE_DIR / "src")
        self.assertEqual(found, [], "\n".join(found))


class TheCheck(unittest.TestCase):
    def tree(self, files: dict) -> pathlib.Path:
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        src = pathlib.Path(root.name) / "src"
        for name, includes in files.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("".join(f'#include "{target}"\n' for target in includes) + "int x;\n")
        return src

    def test_a_sound_tree_passes(self):
        src = self.tree({
            "support/url/url.hpp": ["support/text/utf8.hpp"],
            "support/text/utf8.hpp": [],
            "platform/app.hpp": ["support/url/url.hpp", "velmora/build_settings.hpp"],
            "core/origin.cpp": ["platform/app.hpp"],
            "services/signin/signin.cpp": ["core/origin.cpp", "services/store/prefs.hpp"],
            "services/store/prefs.hpp": ["platform/app.hpp"],
            "shell/run.cpp": ["services/signin/signin.cpp"],
            "platform/desktop/backend.cpp": ["platform/app.hpp"],
            "main.cpp": ["shell/run.cpp", "platform/desktop/backend.cpp"],
        })
        self.assertEqual(problems(src), [])

    def test_faults_are_named_with_the_include_that_makes_them(self):
        cases = [
            ("a cycle inside one layer",
             {"services/a/a.hpp": ["services/b/b.hpp"], "services/b/b.hpp": ["services/c/c.hpp"],
              "services/c/c.hpp": ["services/a/a.hpp"]},
             "include cycle between services/a, services/b, services/c"),
            ("a service including the shell",
             {"shell/tray.hpp": [], "services/updates/announce.cpp": ["shell/tray.hpp"]},
             "services may not include shell:\n    src/services/updates/announce.cpp:1 includes shell/tray.hpp"),
            ("support including the platform",
             {"platform/types.hpp": [], "support/png/png.hpp": ["platform/types.hpp"]},
             "support may not include platform"),
            ("core including a service",
             {"services/store/prefs.hpp": [], "core/origin.cpp": ["services/store/prefs.hpp"]},
             "core may not include services"),
            ("the shell naming a backend",
             {"platform/memory/memory.hpp": [], "shell/run.cpp": ["platform/memory/memory.hpp"]},
             "shell names the backend platform/memory"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                found = problems(self.tree(files))
                self.assertTrue(any(expected in problem for problem in found), f"{expected!r} not in {found}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
