#!/usr/bin/env python3
"""The project's layers, and a check that the code keeps to them.

Usage: check_layers.py <source root> [--list]

Reads every source and header of the layers' folders (tests/, benchmarks
and examples sit above everything and are not read) and every
CMakeLists.txt, and fails, with one line per offence, on:
  - an #include "..." of a file in a layer that the including file's layer
    may not use (LAYERS below); a test file beside a layer's code (..._test,
    testing/, fuzz/, ..._child.cpp) keeps to its layer's row too, and may
    also use the test helpers every layer shares (TEST_SUPPORT) and
    tests/support/;
  - a library linking a library of a layer it may not use, or a chain of
    links that comes back to where it started;
  - a library compiling a source that lies outside its own folder.
--list prints the include and link edges found between layers.

A layer is a top-level folder, or one of the sub-folders named below, which
count apart from their parent. Each may use the layers listed for it and
nothing else; the table is the one ARCHITECTURE.md draws.
"""
import os
import re
import sys
from collections import defaultdict

# Lowest first. "include" is the public headers (include/wrenfall/).
LAYERS = {
    "include": set(),
    "report/schema": set(),
    "platform": {"include"},
    "foundation": {"platform", "include", "report/schema"},
    "crash/signal_safe": {"foundation", "platform", "include"},
    "crash": {"crash/signal_safe", "foundation", "platform", "include", "report/schema"},
    "attachment": {"crash", "crash/signal_safe", "foundation", "platform", "include", "report/schema"},
    "report": {"attachment", "crash", "crash/signal_safe", "foundation", "platform", "include", "report/schema"},
    "core": {"report", "attachment", "crash", "crash/signal_safe", "foundation", "platform", "include",
             "report/schema"},
    # The crash module and the engine bridges sit above the rest of core/:
    # the manager finds the crash module by class name, and the engine
    # bridges call the public interface.
    "core/crash_module": {"core", "report", "attachment", "crash", "crash/signal_safe", "foundation", "platform",
                          "include", "report/schema"},
    "monitors": {"core/crash_module", "core", "report", "attachment", "crash", "crash/signal_safe", "foundation",
                 "platform", "include", "report/schema"},
    "core/engine": {"core/crash_module", "core", "report", "attachment", "crash", "crash/signal_safe", "foundation",
                    "platform", "include", "report/schema"},
    # The console edition stands alone on the platform layer and the wire
    # messages.
    "console": {"platform", "include", "report/schema"},
}
SUBFOLDERS = ["crash/signal_safe", "report/schema", "core/crash_module", "core/engine"]
# Above every layer: may use anything, and nothing may use them.
NOT_READ = {"tests", "bench", "examples", "build", "cmake", "scripts", ".git", ".ci"}

# Edges still to be cut. Each one listed here is allowed until it is gone;
# the check fails once an entry is no longer needed, so that the list only
# shrinks.
PENDING = set()
# Sources a library still compiles from outside its folder, the same way.
PENDING_SOURCES = set()

# Folders of helpers every test may include, whatever its layer.
TEST_SUPPORT = ("platform/testing/", "foundation/testing/")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """The layer of a path relative to the root, or None outside every layer."""
    if path.startswith("include/") or path.startswith("wrenfall/"):
        return "include"
    for sub in SUBFOLDERS:
        if path.startswith(sub + "/"):
            return sub
    top = path.split("/", 1)[0]
    return top if top in LAYERS else None


def is_test_file(rel):
    name = os.path.basename(rel)
    parts = rel.split("/")
    return "_test" in name or "testing" in parts or name.endswith("_child.cpp") or "fuzz" in parts


def source_files(root):
    """(path, is a test file) of every source and header in a layer's folder."""
    for top in sorted(os.listdir(root)):
        if top in NOT_READ or not os.path.isdir(os.path.join(root, top)):
            continue
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in NOT_READ)
            for name in sorted(files):
                if name.endswith((".cpp", ".h", ".cc", ".hpp", ".c")):
                    rel = os.path.relpath(os.path.join(folder, name), root)
                    yield rel, is_test_file(rel)


def include_offences(root, edges, pending):
    """Library files keep to LAYERS; so do test files, which may also use the
    test support folders (TEST_SUPPORT; tests/support is outside every layer
    and so open to all). A test's own layer's testing folder and those of the
    layers below it are part of those layers, and so allowed as they are.
    Third-party headers (<...>) are not read."""
    offences = []
    for rel, is_test in source_files(root):
        source_layer = layer_of(rel)
        if source_layer is None:
            continue
        with open(os.path.join(root, rel), errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                target_layer = layer_of(target)
                if target_layer is None or target_layer == source_layer:
                    continue
                if not is_test:
                    edges[(source_layer, target_layer)].append(f"{rel}:{number}")
                    if target_layer not in LAYERS[source_layer] and (source_layer, target_layer) not in pending:
                        offences.append(f"{rel}:{number}: {source_layer}/ may not include {target} ({target_layer}/)")
                    continue
                if target_layer not in LAYERS[source_layer] and not target.startswith(TEST_SUPPORT):
                    offences.append(f"{rel}:{number}: a test of {source_layer}/ may not include {target} ({target_layer}/)")
    return offences


CMAKE_CALL = re.compile(r"\b(wf_library|add_library|target_link_libraries|target_sources)\s*\(([^)]*)\)", re.S)


def cmake_libraries(root):
    """{library: (folder, links, sources)} of every wf_ library the CMake files declare."""
    libraries = {}
    links = defaultdict(set)
    sources = defaultdict(list)
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder.split("/")[0] in NOT_READ:
            dirs[:] = []
            continue
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(folder, "CMakeLists.txt")) as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for call, args in CMAKE_CALL.findall(text):
            words = args.split()
            if not words:
                continue
            if call == "wf_library":
                name = words[words.index("NAME") + 1]
                libraries[name] = rel_folder
                section = None
                for w in words:
                    if w in ("NAME", "MAC", "SOURCES", "DEPS"):
                        section = w
                    elif section == "DEPS":
                        links[name].add(w)
                    elif section == "SOURCES":
                        sources[name].append(w)
            elif call == "add_library" and words[0].startswith("wf_") and "ALIAS" not in words:
                libraries.setdefault(words[0], rel_folder)
                sources[words[0]].extend(w for w in words[1:] if w not in ("STATIC", "SHARED", "OBJECT", "INTERFACE"))
            elif call == "target_link_libraries" and words[0].startswith("wf_"):
                links[words[0]].update(w for w in words[1:] if w not in ("PUBLIC", "PRIVATE", "INTERFACE"))
            elif call == "target_sources" and words[0].startswith("wf_"):
                sources[words[0]].extend(w for w in words[1:] if w not in ("PUBLIC", "PRIVATE", "INTERFACE"))
    return libraries, links, sources


def link_offences(root, edges, pending, pending_sources):
    libraries, links, sources = cmake_libraries(root)
    offences = []
    pending_links = set()
    for name, folder in sorted(libraries.items()):
        if is_test_file(folder + "/") or name.endswith(("_child", "_probe")):
            continue
        own = layer_of(folder + "/")
        for dep in sorted(links[name]):
            if dep not in libraries:
                continue
            other = layer_of(libraries[dep] + "/")
            if own is None or other is None or other == own:
                continue
            edges[(own, other)].append(f"{name} -> {dep}")
            if (own, other) in pending:
                pending_links.add((name, dep))
            elif other not in LAYERS[own]:
                offences.append(f"{folder}/CMakeLists.txt: {name} ({own}/) may not link {dep} ({other}/)")
        for src in sources[name]:
            if "${" in src or not src.startswith(".."):
                continue
            if (name, src) in pending_sources:
                edges[("sources outside", name)].append(src)
            else:
                offences.append(f"{folder}/CMakeLists.txt: {name} compiles {src}, outside its folder")
    # A chain of links that comes back to where it started.
    state = {}

    def visit(node, path):
        state[node] = "open"
        for dep in sorted(links[node]):
            if dep not in libraries:
                continue
            if state.get(dep) == "open":
                cycle = path[path.index(dep):] + [dep]
                if not any(pair in pending_links for pair in zip(cycle, cycle[1:])):
                    offences.append("libraries link each other in a circle: " + " -> ".join(cycle))
            elif dep not in state:
                visit(dep, path + [dep])
        state[node] = "done"

    for name in sorted(libraries):
        if name not in state:
            visit(name, [name])
    return offences


def check(root, pending=frozenset(PENDING), pending_sources=frozenset(PENDING_SOURCES)):
    """(offences, edges) of the tree at root."""
    edges = defaultdict(list)
    offences = include_offences(root, edges, pending) + link_offences(root, edges, pending, pending_sources)
    for edge in sorted(pending):
        if edge not in edges:
            offences.append(f"{edge[0]}/ -> {edge[1]}/ is cut: remove it from PENDING in {os.path.basename(__file__)}")
    found_sources = {(name, src) for (kind, name), srcs in edges.items() if kind == "sources outside" for src in srcs}
    for entry in sorted(set(pending_sources) - found_sources):
        offences.append(f"{entry[0]} no longer compiles {entry[1]}: remove it from PENDING_SOURCES")
    return offences, edges


def self_test():
    """The check must see an offence of each kind in a small tree of its own."""
    import tempfile

    def write(root, rel, text):
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w") as f:
            f.write(text)

    failures = []
    with tempfile.TemporaryDirectory() as root:
        write(root, "platform/a.h", "#pragma once\n")
        write(root, "foundation/b.cpp", '#include "platform/a.h"\n')
        write(root, "platform/CMakeLists.txt", "wf_library(NAME wf_platform SOURCES a.cpp)\n")
        write(root, "foundation/CMakeLists.txt", "wf_library(NAME wf_foundation SOURCES b.cpp DEPS wf_platform)\n")
        # Tests may use their own layer and those below, every layer's shared
        # test helpers and tests/support/.
        write(root, "foundation/b_test.cpp", '#include "foundation/testing/f.h"\n#include "platform/testing/p.h"\n'
              '#include "platform/a.h"\n#include "tests/support/s.h"\n#include <gtest/gtest.h>\n')
        write(root, "platform/a_test.cpp", '#include "foundation/testing/f.h"\n')
        if check(root, frozenset(), frozenset())[0]:
            failures.append("a tree that keeps to the layers was refused")
        cases = [
            ("platform/c.cpp", '#include "foundation/b.h"\n', "platform/ may not include foundation/b.h"),
            ("platform/CMakeLists.txt", "wf_library(NAME wf_platform SOURCES a.cpp DEPS wf_foundation)\n",
             "may not link wf_foundation"),
            ("foundation/CMakeLists.txt", "wf_library(NAME wf_foundation SOURCES b.cpp ../platform/a.cpp)\n",
             "outside its folder"),
            ("platform/c_test.cpp", '#include "foundation/b.h"\n', "a test of platform/ may not include foundation/b.h"),
            ("platform/testing/c.h", '#include "foundation/b.h"\n', "a test of platform/ may not include foundation/b.h"),
        ]
        for rel, text, expected in cases:
            path = os.path.join(root, rel)
            before = open(path).read() if os.path.exists(path) else None
            write(root, rel, text)
            offences = check(root, frozenset(), frozenset())[0]
            if not any(expected in o for o in offences):
                failures.append(f"{rel} with {text.strip()!r}: expected an offence with {expected!r}, got {offences}")
            if before is None:
                os.remove(path)
            else:
                write(root, rel, before)
    for f in failures:
        print("self-test: " + f)
    return failures


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    if self_test():
        return 1
    offences, edges = check(argv[1])
    if "--list" in argv:
        for (a, b), where in sorted(edges.items()):
            if a == "sources outside":
                print(f"{b} compiles {', '.join(where)} from outside its folder  (pending)")
                continue
            mark = "" if b in LAYERS[a] else ("  (pending)" if (a, b) in PENDING else "  (FORBIDDEN)")
            print(f"{a:18} -> {b:18} {len(where):4}{mark}")
    for line in offences:
        print(line)
    if offences:
        print(f"{len(offences)} offence(s) against the layers (see ARCHITECTURE.md)")
        return 1
    print("the layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
