#!/usr/bin/env python3
"""The project's layers, and a check that the code keeps to them.

Usage: check_layers.py <source root> [<build folder>] [--list]

Sees what the build sees rather than what the text looks like:
  - the CMake files are read as CMake runs them, from the root
    CMakeLists.txt through add_subdirectory() and include(), with set(),
    list(), option(), function() and cmake_parse_arguments() evaluated, so
    that a source or a link given through a variable or a ${...} path is
    seen; both branches of every if() are taken, so that every configuration
    is checked at once;
  - every #include, "..." or <...>, is resolved as the compiler resolves it:
    "..." first beside the including file, then through the include folders
    of the build (those of compile_commands.json in the build folder when it
    is given, else those the CMake files set, with the files the build
    generates), so that `../` and <...> paths to our own files are seen.
It reads every source and header of the layers' folders (tests/, benchmarks
and examples sit above everything and are not read) and fails, with one line
per offence, on:
  - an include of a file in a layer that the including file's layer may not
    use (LAYERS below), or of a file above every layer; a test file beside a
    layer's code (..._test, testing/, fuzz/, ..._child.cpp) keeps to its
    layer's row too, and may also use the test helpers every layer shares
    (TEST_SUPPORT) and tests/support/;
  - an include in a layer of CONFINED_TO_LINKS of a file of a library that
    the layer's own libraries do not link;
  - a library linking a library of a layer it may not use, or a chain of
    links that comes back to where it started;
  - a library compiling a source that lies outside its own folder;
  - what it cannot resolve: a "..." include found nowhere (third-party
    headers are included with <...>), an #include of a macro, a variable the
    CMake files never set, or a generator expression, in a library's sources
    or links, a link to a wf_ name that no CMake file defines.
--list prints the include and link edges found between layers.

A layer is a top-level folder, or one of the sub-folders named below, which
count apart from their parent. Each may use the layers listed for it and
nothing else; the table is the one ARCHITECTURE.md draws.
"""
import json
import os
import re
import shlex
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
# The console edition is a library of its own (libwf.so) that shares nothing
# with the plug-in: its code may include only the files of the libraries its
# own CMake file links (and the public headers), not any header of platform/
# or report/schema/ that happens to be on the include path.
CONFINED_TO_LINKS = {"console"}
# Above every layer: may use anything, and nothing may use them.
ABOVE = {"tests", "bench", "examples"}
# Not read for sources at all.
NOT_READ = ABOVE | {"build", "cmake", "scripts", ".git", ".ci"}

# Edges still to be cut. Each one listed here is allowed until it is gone;
# the check fails once an entry is no longer needed, so that the list only
# shrinks.
PENDING = set()
# Sources a library still compiles from outside its folder, the same way.
PENDING_SOURCES = set()

# Sources any library may compile: the build's own (the empty source the
# shared libraries are made from).
BUILD_FILES = ("cmake/",)

# Folders of helpers every test may include, whatever its layer.
TEST_SUPPORT = ("platform/testing/", "foundation/testing/", "tests/support/")

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:(["<])([^">]+)[">]|(\w+))')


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


def is_test_library(name, folder):
    return is_test_file(folder + "/") or "_test" in name or name.endswith(("_child", "_probe"))


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


# ---------------------------------------------------------------------------
# The CMake files, as CMake runs them.

class Target:
    def __init__(self, name, kind, folder):
        self.name, self.kind, self.folder = name, kind, folder
        self.sources, self.links = [], []


class CMakeError(Exception):
    pass


_CMAKE_TOKEN = re.compile(r"""
    (?P<skip>[ \t\r\n]+ | \#\[(?P<e1>=*)\[.*?\](?P=e1)\] | \#[^\n]*)
  | (?P<open>\() | (?P<close>\))
  | (?P<quoted>"(?:\\.|[^"\\])*")
  | (?P<bracket>\[(?P<e2>=*)\[.*?\](?P=e2)\])
  | (?P<word>(?:\\.|[^\s()\#"\\])+)
""", re.X | re.S)


def _cmake_commands(text, path):
    """[(command name in lower case, [(argument, quoted)], line)] of a CMake file."""
    tokens, i, line = [], 0, 1
    while i < len(text):
        m = _CMAKE_TOKEN.match(text, i)
        if not m:
            raise CMakeError(f"{path}:{line}: cannot read {text[i:i + 30]!r}")
        if not m.group("skip"):
            tokens.append((m.lastgroup if m.lastgroup not in ("e1", "e2") else "bracket", m.group(), line))
        line += m.group().count("\n")
        i = m.end()
    commands, k = [], 0
    while k < len(tokens):
        kind, name, line = tokens[k]
        if kind != "word" or k + 1 >= len(tokens) or tokens[k + 1][0] != "open":
            raise CMakeError(f"{path}:{line}: expected a command, found {name!r}")
        args, depth, k = [], 0, k + 2
        while True:
            if k >= len(tokens):
                raise CMakeError(f"{path}:{line}: {name}( is not closed")
            kind, value, _ = tokens[k]
            k += 1
            if kind == "close" and depth == 0:
                break
            depth += {"open": 1, "close": -1}.get(kind, 0)
            if kind == "quoted":
                args.append((value[1:-1].replace("\\\n", ""), True))
            elif kind == "bracket":
                args.append((value[value.index("[", 1) + 1:value.rindex("]", 0, -1)], True))
            else:
                args.append((value, False))
        commands.append((name.lower(), args, line))
    return commands


PARENT = "\0parent:"
_UNESCAPE = {"\\n": "\n", "\\t": "\t", "\\r": "\r", "\\;": "\\;"}


class CMakeReader:
    """Runs the project's CMake files far enough to know every target's
    sources, links and include folders, and the files the build generates.
    A variable it never saw set stays in the text as ${NAME}, so that what
    cannot be resolved shows."""

    BLOCKS = {"if": "endif", "foreach": "endforeach", "while": "endwhile",
              "function": "endfunction", "macro": "endmacro"}
    BUILTIN = {"CMAKE_DL_LIBS": "dl", "PROJECT_IS_TOP_LEVEL": "ON", "CMAKE_SYSTEM_NAME": "Linux",
               "UNIX": "1", "LINUX": "1"}

    def __init__(self, root, binary):
        self.root, self.binary = root, binary
        self.targets, self.aliases, self.functions = {}, {}, {}
        self.generated = set()
        self.global_include_dirs = []
        self.cache = dict(self.BUILTIN)
        self.conditional = 0
        scope = {"CMAKE_SOURCE_DIR": root, "PROJECT_SOURCE_DIR": root, "CMAKE_BINARY_DIR": binary,
                 "PROJECT_BINARY_DIR": binary}
        self.run_directory(root, binary, scope)

    # values
    def lookup(self, scope, name):
        if name in scope:
            return scope[name]
        return self.cache.get(name)

    def expand(self, scope, text):
        if "$" not in text:
            return text
        out, i = [], 0
        while i < len(text):
            if text.startswith("${", i) or text.startswith("$ENV{", i) or text.startswith("$CACHE{", i):
                brace = text.index("{", i)
                depth, j = 1, brace + 1
                while j < len(text) and depth:
                    depth += {"{": 1, "}": -1}.get(text[j], 0)
                    j += 1
                if depth:
                    out.append(text[i:])
                    break
                name = self.expand(scope, text[brace + 1:j - 1])
                kind = text[i + 1:brace]
                if kind == "ENV":
                    value = os.environ.get(name, "")
                elif kind == "CACHE":
                    value = self.cache.get(name)
                else:
                    value = self.lookup(scope, name)
                out.append("${" + name + "}" if value is None else value)
                i = j
            else:
                out.append(text[i])
                i += 1
        return "".join(out)

    def arguments(self, scope, args):
        values = []
        for text, quoted in args:
            value = self.expand(scope, text)
            if quoted:
                for escape, char in _UNESCAPE.items():
                    value = value.replace(escape, char)
                values.append(value.replace('\\"', '"').replace("\\\\", "\\"))
            else:
                values.extend(v for v in split_list(value) if v != "")
        return values

    def set_variable(self, scope, name, value):
        if self.conditional and scope.get(name) not in (None, "", value):
            # Set on one branch of an if(): it may hold either value.
            old = split_list(scope[name])
            value = ";".join(old + [v for v in split_list(value) if v not in old])
        scope[name] = value

    # files
    def run_file(self, path, scope):
        try:
            with open(path) as f:
                text = f.read()
        except OSError as e:
            raise CMakeError(f"cannot read {path}: {e}")
        self.run(_cmake_commands(text, os.path.relpath(path, self.root)), scope, path)

    def run_directory(self, source, binary, scope):
        scope.update({"CMAKE_CURRENT_SOURCE_DIR": source, "CMAKE_CURRENT_LIST_DIR": source,
                      "CMAKE_CURRENT_BINARY_DIR": binary})
        self.run_file(os.path.join(source, "CMakeLists.txt"), scope)

    def run(self, commands, scope, path):
        i = 0
        while i < len(commands):
            name, args, line = commands[i]
            if name in self.BLOCKS:
                end = self.block_end(commands, i, path)
                self.run_block(commands[i:end + 1], scope, path)
                i = end + 1
                continue
            try:
                self.command(name, args, scope, path)
            except CMakeError:
                raise
            except Exception as e:  # a command this reader misunderstood
                raise CMakeError(f"{os.path.relpath(path, self.root)}:{line}: cannot read {name}(): {e}")
            i += 1

    def block_end(self, commands, start, path):
        opener = commands[start][0]
        closer, depth = self.BLOCKS[opener], 0
        for j in range(start, len(commands)):
            if commands[j][0] == opener:
                depth += 1
            elif commands[j][0] == closer:
                depth -= 1
                if depth == 0:
                    return j
        raise CMakeError(f"{os.path.relpath(path, self.root)}:{commands[start][2]}: {opener}() is not closed")

    def run_block(self, block, scope, path):
        opener, args, _ = block[0]
        body = block[1:-1]
        if opener in ("function", "macro"):
            words = [a for a, _ in args]
            self.functions[words[0].lower()] = (opener, words[1:], body, path)
        elif opener == "if":
            # Every branch: the check covers every configuration at once.
            branches, depth = [[]], 0
            for command in body:
                if command[0] in self.BLOCKS:
                    depth += 1
                elif command[0] in self.BLOCKS.values():
                    depth -= 1
                if depth == 0 and command[0] in ("elseif", "else"):
                    branches.append([])
                else:
                    branches[-1].append(command)
            self.conditional += 1
            for branch in branches:
                self.run(branch, scope, path)
            self.conditional -= 1
        elif opener == "foreach":
            words = self.arguments(scope, args)
            variable, items = words[0], words[1:]
            if items and items[0] == "RANGE":
                return
            if items and items[0] in ("IN", "ITEMS", "LISTS"):
                items, mode = [], None
                for w in words[1:]:
                    if w in ("IN", "ITEMS", "LISTS"):
                        mode = w
                    elif mode == "LISTS":
                        items.extend(split_list(self.lookup(scope, w) or ""))
                    elif mode == "ITEMS":
                        items.append(w)
            for item in items:
                scope[variable] = item
                self.run(body, scope, path)
        # while(): not used by the project's CMake files; its body is skipped.

    def call(self, name, values, scope):
        kind, params, body, path = self.functions[name]
        inner = dict(scope) if kind == "function" else scope
        for k, param in enumerate(params):
            inner[param] = values[k] if k < len(values) else ""
        inner["ARGN"] = ";".join(values[len(params):])
        inner["ARGV"] = ";".join(values)
        inner["ARGC"] = str(len(values))
        for k, value in enumerate(values):
            inner[f"ARGV{k}"] = value
        inner["CMAKE_CURRENT_FUNCTION_LIST_DIR"] = os.path.dirname(path)
        self.run(body, inner, path)
        if kind == "function":
            self.to_parent(inner, scope)

    @staticmethod
    def to_parent(inner, scope):
        """What set(... PARENT_SCOPE) left in a function's or a folder's scope."""
        for key in [k for k in inner if k.startswith(PARENT)]:
            scope[key[len(PARENT):]] = inner.pop(key)

    def path_in(self, scope, value, binary=False):
        if "${" in value or "$<" in value or os.path.isabs(value):
            return value if "${" in value or "$<" in value else os.path.normpath(value)
        base = scope["CMAKE_CURRENT_BINARY_DIR" if binary else "CMAKE_CURRENT_SOURCE_DIR"]
        return os.path.normpath(os.path.join(base, value))

    def command(self, name, args, scope, path):
        if name in ("elseif", "else", "endif", "endforeach", "endfunction", "endmacro", "endwhile",
                    "return", "break", "continue"):
            return
        values = self.arguments(scope, args)
        if name == "set":
            if not values:
                return
            var, rest = values[0], values[1:]
            if "CACHE" in rest:
                at = rest.index("CACHE")
                value = ";".join(rest[:at])
                if var not in self.cache or "FORCE" in rest or rest[at + 1:at + 2] == ["INTERNAL"]:
                    self.cache[var] = value
            elif rest and rest[-1] == "PARENT_SCOPE":
                scope[PARENT + var] = ";".join(rest[:-1])
            elif rest:
                self.set_variable(scope, var, ";".join(rest))
            elif not self.conditional:
                scope[var] = ""
        elif name == "unset" and values and not self.conditional:
            scope[values[0]] = ""
        elif name == "option" and values:
            if values[0] not in self.cache:
                self.cache[values[0]] = values[2] if len(values) > 2 else "OFF"
        elif name == "list" and len(values) >= 2:
            op, var, items = values[0], values[1], values[2:]
            old = split_list(self.lookup(scope, var) or "")
            if op == "APPEND":
                self.set_variable(scope, var, ";".join(old + items))
            elif op == "PREPEND":
                self.set_variable(scope, var, ";".join(items + old))
            elif op == "REMOVE_ITEM" and not self.conditional:
                scope[var] = ";".join(v for v in old if v not in items)
        elif name == "cmake_parse_arguments":
            self.parse_arguments(scope, values)
        elif name == "include" and values:
            module = values[0]
            target = self.path_in(scope, module)
            if module.endswith(".cmake") and os.path.isfile(target):
                saved = scope.get("CMAKE_CURRENT_LIST_DIR")
                scope["CMAKE_CURRENT_LIST_DIR"] = os.path.dirname(target)
                self.run_file(target, scope)
                scope["CMAKE_CURRENT_LIST_DIR"] = saved
        elif name == "add_subdirectory" and values:
            source = self.path_in(scope, values[0])
            if len(values) > 1 and values[1] != "EXCLUDE_FROM_ALL":
                binary = self.path_in(scope, values[1], binary=True)
            else:
                binary = os.path.join(scope["CMAKE_CURRENT_BINARY_DIR"], values[0])
            inner = dict(scope)
            self.run_directory(source, os.path.normpath(binary), inner)
            self.to_parent(inner, scope)
        elif name in ("add_library", "add_executable") and values:
            self.add_target(name, values, scope)
        elif name == "target_link_libraries" and values:
            target = self.target(values[0])
            if target:
                target.links.extend(v for v in values[1:] if v not in (
                    "PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES"))
        elif name == "target_sources" and values:
            target = self.target(values[0])
            if target:
                target.sources.extend(self.path_in(scope, v) for v in values[1:]
                                      if v not in ("PUBLIC", "PRIVATE", "INTERFACE"))
        elif name in ("target_include_directories", "include_directories"):
            # Without compile commands: the union of every target's (ours
            # all have the same ones).
            words = values[1:] if name == "target_include_directories" else values
            for w in words:
                d = self.path_in(scope, unwrap(w)) if unwrap(w) else ""
                if d and w not in ("PUBLIC", "PRIVATE", "INTERFACE", "SYSTEM", "BEFORE", "AFTER") \
                        and "${" not in d and d not in self.global_include_dirs:
                    self.global_include_dirs.append(d)
        elif name == "protobuf_generate":
            self.protobuf_generate(values, scope)
        elif name == "configure_file" and len(values) >= 2:
            self.generated.add(self.path_in(scope, values[1], binary=True))
        elif name in self.functions:
            self.call(name, values, scope)

    def parse_arguments(self, scope, values):
        prefix, options, singles, multis = values[0], *(split_list(v) for v in values[1:4])
        words = values[4:]
        result = {o: "FALSE" for o in options}
        current = None
        collected = defaultdict(list)
        for w in words:
            if w in options:
                result[w], current = "TRUE", None
            elif w in singles:
                current = w
            elif w in multis:
                current = w
                collected[w] = []
            elif current in singles:
                result[current], current = w, None
            elif current in multis:
                collected[current].append(w)
        for key, items in collected.items():
            result[key] = ";".join(items)
        # A keyword not given is unset: empty, not unknown.
        for key in singles + multis:
            scope[f"{prefix}_{key}"] = ""
        for key, value in result.items():
            scope[f"{prefix}_{key}"] = value

    def add_target(self, command, values, scope):
        name, rest = values[0], values[1:]
        if "ALIAS" in rest:
            self.aliases[name] = rest[rest.index("ALIAS") + 1]
            return
        if "IMPORTED" in rest:
            return
        kinds = ("STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE", "EXCLUDE_FROM_ALL", "WIN32")
        kind = next((w for w in rest if w in kinds[:5]), "EXECUTABLE" if command == "add_executable" else "STATIC")
        target = Target(name, kind, scope["CMAKE_CURRENT_SOURCE_DIR"])
        target.sources = [self.path_in(scope, v) for v in rest if v not in kinds]
        self.targets[name] = target

    def target(self, name):
        return self.targets.get(self.aliases.get(name, name))

    def protobuf_generate(self, values, scope):
        protos, out_dir, out_var, key = [], scope["CMAKE_CURRENT_BINARY_DIR"], None, None
        for w in values:
            if w in ("LANGUAGE", "PROTOS", "PROTOC_OUT_DIR", "OUT_VAR", "TARGET", "IMPORT_DIRS", "EXPORT_MACRO",
                     "GENERATE_EXTENSIONS", "PLUGIN", "PLUGIN_OPTIONS", "DEPENDENCIES", "PROTOC_OPTIONS"):
                key = w
            elif key == "PROTOS":
                protos.append(w)
            elif key == "PROTOC_OUT_DIR":
                out_dir = self.path_in(scope, w, binary=True)
            elif key == "OUT_VAR":
                out_var = w
        outputs = []
        for proto in protos:
            stem = os.path.splitext(os.path.basename(proto))[0]
            outputs += [os.path.join(out_dir, stem + ".pb.h"), os.path.join(out_dir, stem + ".pb.cc")]
        self.generated.update(outputs)
        if out_var:
            self.set_variable(scope, out_var, ";".join(outputs))


def split_list(value):
    """A CMake list's elements (';' outside [...] and not escaped)."""
    if value is None:
        return []
    if "$<" not in value and "\\;" not in value:
        return value.split(";")
    items, current, depth, i = [], [], 0, 0
    while i < len(value):
        c = value[i]
        if c == "\\" and value[i + 1:i + 2] == ";":
            current.append(";")
            i += 2
            continue
        if c == "<" and value[i - 1:i] == "$":
            depth += 1
        elif c == ">" and depth:
            depth -= 1
        if c == ";" and depth == 0:
            items.append("".join(current))
            current = []
        else:
            current.append(c)
        i += 1
    items.append("".join(current))
    return items


def unwrap(value):
    """An include folder as the build sees it: $<BUILD_INTERFACE:x> is x, an
    install-time folder is none."""
    m = re.fullmatch(r"\$<BUILD_INTERFACE:(.*)>", value)
    if m:
        return m.group(1)
    return "" if value.startswith("$<INSTALL_INTERFACE:") else value


# ---------------------------------------------------------------------------
# The build as the checks need it.

class Build:
    def __init__(self, root, binary=None):
        self.root = os.path.abspath(root)
        self.binary = os.path.abspath(binary) if binary else os.path.join(self.root, "build", "(not configured)")
        self.cmake = CMakeReader(self.root, self.binary)
        self.compile_dirs = self.read_compile_commands()
        self.owner_of_source = defaultdict(set)
        self.libraries_in = defaultdict(set)
        for target in self.cmake.targets.values():
            if target.kind == "EXECUTABLE":
                continue
            # A header-only library owns the headers it lists, not its folder.
            if target.kind != "INTERFACE":
                self.libraries_in[target.folder].add(target.name)
            for src in target.sources:
                self.owner_of_source[src].add(target.name)
        # Include folders of a file that no compile command names (a header,
        # a test compiled in a unity source): those of its folder's sources,
        # else those of every source, else those the CMake files set.
        self.dirs_by_folder, every = defaultdict(list), []
        for file, dirs in self.compile_dirs.items():
            for d in dirs:
                for into in (self.dirs_by_folder[os.path.dirname(file)], every):
                    if d not in into:
                        into.append(d)
        self.default_dirs = every or [d for d in self.cmake.global_include_dirs if self.is_ours(d)]

    def is_ours(self, path):
        return inside(path, self.root) or inside(path, self.binary)

    def read_compile_commands(self):
        """{source: [include folders of ours, in the compiler's order]} from
        the compile commands CMake writes, or {} without them."""
        path = os.path.join(self.binary, "compile_commands.json")
        if not os.path.isfile(path):
            return {}
        with open(path) as f:
            entries = json.load(f)
        result = {}
        for entry in entries:
            command = entry.get("command", "")
            # shlex only where a quote or escape needs it: it is slow.
            words = entry.get("arguments") or (shlex.split(command) if re.search(r"[\\'\"]", command)
                                               else command.split())
            quote, dirs = [], []
            for k, w in enumerate(words):
                for flag, into in (("-iquote", quote), ("-isystem", dirs), ("-I", dirs)):
                    if w == flag and k + 1 < len(words):
                        value = words[k + 1]
                    elif w.startswith(flag) and w != flag:
                        value = w[len(flag):]
                    else:
                        continue
                    value = os.path.normpath(os.path.join(entry["directory"], value))
                    if self.is_ours(value):
                        into.append(value)
                    break
            file = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
            result[file] = quote + [d for d in dirs if d not in quote]
        return result

    def exists(self, path):
        return path in self.cmake.generated or os.path.isfile(path)

    def resolve(self, including, quoted, name):
        """The absolute path the compiler opens for an #include in `including`,
        or None when none of our folders holds it."""
        dirs = self.compile_dirs.get(including) or self.dirs_by_folder.get(os.path.dirname(including)) \
            or self.default_dirs
        if quoted:
            dirs = [os.path.dirname(including)] + dirs
        for d in dirs:
            candidate = os.path.normpath(os.path.join(d, name))
            if self.exists(candidate):
                return candidate
        return None

    def relative(self, path):
        """(path relative to the source tree, or the build folder for what the
        build generates), or None outside both."""
        if inside(path, self.binary):
            return os.path.relpath(path, self.binary)
        if inside(path, self.root):
            return os.path.relpath(path, self.root)
        return None

    def owners(self, path):
        """The libraries a file belongs to: those that list it, else those
        declared in the nearest folder above it that declares any."""
        if path in self.owner_of_source:
            return self.owner_of_source[path]
        rel = self.relative(path)
        folder = os.path.dirname(os.path.join(self.root, rel)) if rel else os.path.dirname(path)
        while inside(folder, self.root):
            if self.libraries_in.get(folder):
                return self.libraries_in[folder]
            folder = os.path.dirname(folder)
        return set()

    def linked(self, names):
        """Every library that `names` link, directly or through others, and themselves."""
        seen, todo = set(), [self.cmake.aliases.get(n, n) for n in names]
        while todo:
            name = todo.pop()
            if name in seen or name not in self.cmake.targets:
                continue
            seen.add(name)
            todo += [self.cmake.aliases.get(d, d) for d in self.cmake.targets[name].links]
        return seen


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


def include_offences(build, edges, pending):
    """Library files keep to LAYERS; so do test files, which may also use the
    test support folders (TEST_SUPPORT). A test's own layer's testing folder
    and those of the layers below it are part of those layers, and so allowed
    as they are. Third-party headers (<...> found in none of our folders) are
    not read."""
    offences = []
    confined = {}
    for layer in CONFINED_TO_LINKS:
        own = {name for folder, names in build.libraries_in.items() for name in names
               if layer_of(os.path.relpath(folder, build.root) + "/") == layer
               and not is_test_library(name, os.path.relpath(folder, build.root))}
        confined[layer] = (own, build.linked(own))
    for rel, is_test in source_files(build.root):
        source_layer = layer_of(rel)
        if source_layer is None:
            continue
        path = os.path.join(build.root, rel)
        with open(path, errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            where = f"{rel}:{number}"
            if m.group(3):
                offences.append(f"{where}: cannot resolve #include {m.group(3)} (a macro): name the file")
                continue
            quoted, name = m.group(1) == '"', m.group(2)
            found = build.resolve(path, quoted, name)
            if found is None:
                if quoted or layer_of(name) is not None:
                    offences.append(f"{where}: cannot resolve #include {line.strip()[len('#include'):].strip()}"
                                    " in the build's include folders (third-party headers take <...>)")
                continue
            target = build.relative(found)
            if target.split("/", 1)[0] in ABOVE:
                if not (is_test and target.startswith("tests/support/")):
                    offences.append(f"{where}: {source_layer}/ may not include {target}, which sits above every layer")
                continue
            target_layer = layer_of(target)
            shown = name if name == target else f"{name} = {target}"
            if (source_layer in confined and not is_test and target_layer not in (None, "include", source_layer)
                    and not build.owners(found) & confined[source_layer][1]):
                own = ", ".join(sorted(confined[source_layer][0]))
                offences.append(f"{where}: {source_layer}/ may not include {shown}: {own} links nothing that holds it")
            if target_layer is None or target_layer == source_layer:
                continue
            if not is_test:
                edges[(source_layer, target_layer)].append(where)
                if target_layer not in LAYERS[source_layer] and (source_layer, target_layer) not in pending:
                    offences.append(f"{where}: {source_layer}/ may not include {shown} ({target_layer}/)")
                continue
            if target_layer not in LAYERS[source_layer] and not target.startswith(TEST_SUPPORT):
                offences.append(f"{where}: a test of {source_layer}/ may not include {shown} ({target_layer}/)")
    return offences


def link_offences(build, edges, pending, pending_sources):
    cmake = build.cmake
    libraries = {}
    for name, target in cmake.targets.items():
        if target.kind != "EXECUTABLE" and build.relative(target.folder) is not None:
            libraries[name] = build.relative(target.folder)
    links = {name: [cmake.aliases.get(d, d) for d in cmake.targets[name].links] for name in libraries}
    offences = []
    pending_links = set()
    for name, folder in sorted(libraries.items()):
        own = layer_of(folder + "/")
        if own is None or is_test_library(name, folder):
            continue
        where = f"{folder}/CMakeLists.txt: {name}"
        for dep in sorted(set(links[name])):
            if "${" in dep or "$<" in dep:
                offences.append(f"{where} links {dep}: cannot resolve it")
                continue
            if dep not in libraries:
                if dep.startswith(("wf_", "wf::")) or dep in cmake.targets:
                    offences.append(f"{where} links {dep}, which no library of the build is")
                continue
            other = layer_of(libraries[dep] + "/")
            if other is None:
                offences.append(f"{where} ({own}/) may not link {dep} ({libraries[dep]}/, above every layer)")
                continue
            if other == own:
                continue
            edges[(own, other)].append(f"{name} -> {dep}")
            if (own, other) in pending:
                pending_links.add((name, dep))
            elif other not in LAYERS[own]:
                offences.append(f"{where} ({own}/) may not link {dep} ({other}/)")
        target = cmake.targets[name]
        for src in target.sources:
            if "${" in src or "$<" in src:
                offences.append(f"{where} compiles {src}: cannot resolve it")
                continue
            rel = build.relative(src)
            if rel is not None and (inside(rel, folder) or rel.startswith(BUILD_FILES)):
                continue
            shown = rel or src
            if (name, shown) in pending_sources:
                edges[("sources outside", name)].append(shown)
            else:
                offences.append(f"{where} compiles {shown}, outside its folder")
    # A chain of links that comes back to where it started.
    state = {}

    def visit(node, path):
        state[node] = "open"
        for dep in sorted(set(links[node])):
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


def check(root, binary=None, pending=frozenset(PENDING), pending_sources=frozenset(PENDING_SOURCES)):
    """(offences, edges) of the tree at root, built in binary (or not yet)."""
    edges = defaultdict(list)
    try:
        build = Build(root, binary)
    except CMakeError as e:
        return [f"cannot read the CMake files: {e}"], edges
    offences = include_offences(build, edges, pending) + link_offences(build, edges, pending, pending_sources)
    for edge in sorted(pending):
        if edge not in edges:
            offences.append(f"{edge[0]}/ -> {edge[1]}/ is cut: remove it from PENDING in {os.path.basename(__file__)}")
    found_sources = {(name, src) for (kind, name), srcs in edges.items() if kind == "sources outside" for src in srcs}
    for entry in sorted(set(pending_sources) - found_sources):
        offences.append(f"{entry[0]} no longer compiles {entry[1]}: remove it from PENDING_SOURCES")
    return offences, edges


# ---------------------------------------------------------------------------
# The check's own test: a small tree that keeps to the layers, and one
# offence of each kind written into it.

SELF_TEST_TREE = {
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.25)\nproject(Small)\ninclude(cmake/helpers.cmake)\n"
                      "configure_file(cmake/settings.h.in ${PROJECT_BINARY_DIR}/settings.h)\n"
                      "add_subdirectory(platform)\nadd_subdirectory(foundation)\nadd_subdirectory(crash)\n"
                      "add_subdirectory(console)\nadd_subdirectory(tests/support)\n",
    # The project's helper, so that every library goes through a function.
    "cmake/helpers.cmake": "function(wf_library)\n"
                           "  cmake_parse_arguments(A \"\" \"NAME\" \"SOURCES;DEPS\" ${ARGN})\n"
                           "  add_library(${A_NAME} STATIC ${A_SOURCES})\n"
                           "  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})\n"
                           "  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})\nendfunction()\n",
    "cmake/settings.h.in": "",
    "platform/CMakeLists.txt": "add_library(wf_text INTERFACE text.h)\n"
                               "wf_library(NAME wf_platform SOURCES a.cpp DEPS wf_text)\n"
                               "wf_library(NAME wf_platform_testing SOURCES testing/p.cpp DEPS wf_platform)\n",
    "platform/text.h": "#pragma once\n",
    "platform/a.h": "#pragma once\n#include <string>\n",
    "platform/a.cpp": '#include "a.h"\n#include "platform/a.h"\n',
    "platform/ps4/CMakeLists.txt": "wf_library(NAME wf_ps4 SOURCES h.cpp)\n",
    "platform/ps4/h.h": "#pragma once\n",
    "platform/ps4/h.cpp": '#include "h.h"\n',
    "foundation/CMakeLists.txt": "set(FOUNDATION_SOURCES b.cpp)\n"
                                 "wf_library(NAME wf_foundation SOURCES ${FOUNDATION_SOURCES} DEPS wf_platform)\n"
                                 "wf_library(NAME wf_foundation_testing SOURCES testing/f.cpp DEPS wf_foundation)\n",
    "foundation/b.h": "#pragma once\n",
    "foundation/b.cpp": '#include "foundation/b.h"\n#include "platform/a.h"\n#include "../platform/a.h"\n'
                        '#include <platform/a.h>\n#include "settings.h"\n',
    # Tests may use their own layer and those below, every layer's shared
    # test helpers and tests/support/.
    "foundation/b_test.cpp": '#include "foundation/testing/f.h"\n#include "platform/testing/p.h"\n'
                             '#include "platform/a.h"\n#include "tests/support/s.h"\n#include <gtest/gtest.h>\n',
    "foundation/testing/f.h": "#pragma once\n",
    "platform/testing/p.h": "#pragma once\n",
    "platform/a_test.cpp": '#include "foundation/testing/f.h"\n',
    "crash/CMakeLists.txt": "add_subdirectory(signal_safe)\n"
                            "wf_library(NAME wf_crash SOURCES c.cpp DEPS wf_crash_signal_safe)\n",
    "crash/c.h": "#pragma once\n",
    "crash/c.cpp": '#include "c.h"\n#include "signal_safe/s.h"\n',
    "crash/signal_safe/CMakeLists.txt": "wf_library(NAME wf_crash_signal_safe SOURCES s.cpp DEPS wf_foundation)\n",
    "crash/signal_safe/s.h": "#pragma once\n",
    "crash/signal_safe/s.cpp": '#include "s.h"\n#include "foundation/b.h"\n',
    "console/CMakeLists.txt": "add_subdirectory(${PROJECT_SOURCE_DIR}/platform/ps4 ${PROJECT_BINARY_DIR}/platform/ps4)\n"
                              "wf_library(NAME wf_console SOURCES k.cpp DEPS wf_ps4 wf_text)\n",
    "console/k.cpp": '#include "platform/ps4/h.h"\n#include "platform/text.h"\n',
    "tests/support/CMakeLists.txt": "wf_library(NAME wf_test_support SOURCES s.cpp DEPS wf_crash)\n",
    "tests/support/s.h": "#pragma once\n",
}

# (files written over the tree, a part of the offence expected). The first
# seven are upward edges that build and that a check reading the text alone
# let through.
SELF_TEST_CASES = [
    ({"platform/c.cpp": "#include <foundation/b.h>\n"}, "platform/c.cpp:1: platform/ may not include foundation/b.h"),
    ({"platform/c.cpp": '#include "../foundation/b.h"\n'},
     "platform/c.cpp:1: platform/ may not include ../foundation/b.h = foundation/b.h (foundation/)"),
    ({"crash/signal_safe/t.h": '#include "../c.h"\n'},
     "crash/signal_safe/ may not include ../c.h = crash/c.h (crash/)"),
    ({"platform/CMakeLists.txt": "set(PLATFORM_SOURCES a.cpp ../foundation/b.cpp)\n"
                                 "wf_library(NAME wf_platform SOURCES ${PLATFORM_SOURCES})\n"},
     "wf_platform compiles foundation/b.cpp, outside its folder"),
    ({"platform/CMakeLists.txt": "wf_library(NAME wf_platform SOURCES a.cpp)\n"
                                 "target_sources(wf_platform PRIVATE ${PROJECT_SOURCE_DIR}/foundation/b.cpp)\n"},
     "wf_platform compiles foundation/b.cpp, outside its folder"),
    ({"platform/CMakeLists.txt": "set(PLATFORM_DEPS wf_foundation)\n"
                                 "wf_library(NAME wf_platform SOURCES a.cpp DEPS ${PLATFORM_DEPS})\n"},
     "wf_platform (platform/) may not link wf_foundation (foundation/)"),
    ({"CMakeLists.txt": "set(WF_CRASH_LIBRARY wf_crash)\n" + SELF_TEST_TREE["CMakeLists.txt"],
      "foundation/CMakeLists.txt": SELF_TEST_TREE["foundation/CMakeLists.txt"]
                                   + "target_link_libraries(wf_foundation PUBLIC ${WF_CRASH_LIBRARY})\n"},
     "wf_foundation (foundation/) may not link wf_crash (crash/)"),
    # What the text alone saw already.
    ({"platform/c.cpp": '#include "foundation/b.h"\n'}, "platform/c.cpp:1: platform/ may not include foundation/b.h"),
    ({"platform/CMakeLists.txt": "wf_library(NAME wf_platform SOURCES a.cpp DEPS wf_foundation)\n"},
     "may not link wf_foundation"),
    ({"foundation/CMakeLists.txt": "wf_library(NAME wf_foundation SOURCES b.cpp ../platform/a.cpp)\n"},
     "wf_foundation compiles platform/a.cpp, outside its folder"),
    ({"platform/c_test.cpp": '#include "foundation/b.h"\n'}, "a test of platform/ may not include foundation/b.h"),
    ({"platform/testing/c.h": '#include "foundation/b.h"\n'}, "a test of platform/ may not include foundation/b.h"),
    ({"foundation/CMakeLists.txt": "wf_library(NAME wf_foundation SOURCES b.cpp DEPS wf_crash_signal_safe)\n"},
     "libraries link each other in a circle"),
    # What cannot be resolved, and what the console edition does not link.
    ({"platform/c.cpp": '#include "nowhere/x.h"\n'}, 'platform/c.cpp:1: cannot resolve #include "nowhere/x.h"'),
    ({"platform/c.cpp": "#include PLATFORM_HEADER\n"}, "cannot resolve #include PLATFORM_HEADER"),
    ({"platform/CMakeLists.txt": "wf_library(NAME wf_platform SOURCES a.cpp ${MORE_SOURCES})\n"},
     "wf_platform compiles ${MORE_SOURCES}: cannot resolve it"),
    ({"platform/CMakeLists.txt": "wf_library(NAME wf_platform SOURCES a.cpp DEPS ${MORE_LIBRARIES})\n"},
     "wf_platform links ${MORE_LIBRARIES}: cannot resolve it"),
    ({"platform/CMakeLists.txt": "wf_library(NAME wf_platform SOURCES a.cpp DEPS wf_platfrom)\n"},
     "wf_platform links wf_platfrom, which no library of the build is"),
    ({"platform/CMakeLists.txt": "wf_library(NAME wf_platform SOURCES a.cpp DEPS wf_test_support)\n"},
     "may not link wf_test_support (tests/support/, above every layer)"),
    ({"platform/c.cpp": '#include "tests/support/s.h"\n'}, "which sits above every layer"),
    ({"console/k.cpp": '#include "platform/a.h"\n'},
     "console/k.cpp:1: console/ may not include platform/a.h: wf_console links nothing that holds it"),
    # An include folder that only the compile commands name.
    ({"build/compile_commands.json": json.dumps([{
        "directory": "{root}/build", "file": "../platform/a.cpp",
        "command": "c++ -I.. -I{root}/build -I../foundation -isystem /usr/include/x -c ../platform/a.cpp"}]),
      "platform/a.cpp": '#include "b.h"\n'},
     "platform/a.cpp:1: platform/ may not include b.h = foundation/b.h (foundation/)"),
]


def self_test():
    """The check must pass the small tree and see every offence written into it."""
    import tempfile

    def write(root, files):
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text.replace("{root}", root))

    failures = []
    with tempfile.TemporaryDirectory() as root:
        write(root, SELF_TEST_TREE)
        for changes, expected in [({}, None)] + SELF_TEST_CASES:
            write(root, changes)
            offences = check(root, os.path.join(root, "build"), frozenset(), frozenset())[0]
            if expected is None and offences:
                failures.append(f"a tree that keeps to the layers was refused: {offences}")
            elif expected is not None and not any(expected in o for o in offences):
                failures.append(f"{changes}: expected an offence with {expected!r}, got {offences}")
            for rel in changes:
                if rel in SELF_TEST_TREE:
                    write(root, {rel: SELF_TEST_TREE[rel]})
                else:
                    os.remove(os.path.join(root, rel))
    for f in failures:
        print("self-test: " + f)
    return failures


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if not args or len(args) > 2:
        print(__doc__)
        return 2
    if self_test():
        return 1
    offences, edges = check(args[0], args[1] if len(args) > 1 else None)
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
