#!/usr/bin/env python3
"""Checks the tree's include structure against its CMake libraries and the declared layers.

For every library made with tolvex_library (and every program made with add_executable in a
library folder) it reads the #include "folder/..." lines of its files and reports:
  - an include of a folder on the same or a higher layer (layers.txt, lowest first);
  - an include of a library that the CMakeLists does not link directly;
  - a linked library of ours that no file includes (the CMakeLists claims more than it uses);
  - a library whose headers include another library's headers but link it PRIVATE (its users
    would not see it), or link PUBLIC a library that only its sources include;
  - an operating-system header (POSIX or Windows) included by any file of a folder above
    platform/: every call of the OS lives under platform/, with a branch per system. server/ is
    exempt: it is built for Linux only.

A library's files are its SOURCES, the header of the same name beside each, and every header of
its own folder that those include. Usage: check_layers.py ROOT [LAYERS_FILE]; exit code 1 and one
line per fault when anything is wrong.
"""

import os
import re
import sys

INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CALL_RE = re.compile(r'\b(tolvex_library|add_executable|target_link_libraries)\s*\(([^)]*)\)', re.S)
KEYWORDS = {"SOURCES", "DEPS", "PRIVATE_DEPS"}
OS_HEADER_RE = re.compile(
    r'^\s*#\s*include\s*<((?:sys|netinet|arpa|linux|asm)/[^>]+|unistd\.h|fcntl\.h|poll\.h|'
    r'netdb\.h|iconv\.h|dlfcn\.h|pthread\.h|spawn\.h|termios\.h|dirent\.h|pwd\.h|langinfo\.h|'
    r'windows\.h|winsock2?\.h|ws2tcpip\.h|mswsock\.h|winreg\.h|winbase\.h|io\.h|direct\.h|'
    r'process\.h|shellapi\.h|shlobj\.h|psapi\.h)>', re.M | re.I)
OS_EXEMPT = {"server"}
LINK_SCOPES = {"PUBLIC", "PRIVATE", "INTERFACE"}


def folder_of(path):
    """The layer folder of a repository path: "platform/text" or "support"."""
    parts = path.split("/")
    if parts[0] == "platform" and len(parts) > 2:
        return "platform/" + parts[1]
    return parts[0]


def read_layers(path):
    levels = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f):
            line = line.split("#", 1)[0].strip()
            for folder in line.split():
                levels[folder] = number
    return levels


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


class Target:
    def __init__(self, name, folder, sources, public, private, program):
        self.name = name
        self.folder = folder
        self.sources = sources
        self.public = public
        self.private = private
        self.program = program
        self.files = set()


def parse_targets(root, folders):
    targets = {}
    for folder in folders:
        cmake = os.path.join(root, folder, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        with open(cmake, encoding="utf-8") as f:
            text = strip_comments(f.read())
        for call, body in CALL_RE.findall(text):
            words = body.split()
            if not words:
                continue
            name, rest = words[0], words[1:]
            if call == "tolvex_library":
                lists = {"SOURCES": [], "DEPS": [], "PRIVATE_DEPS": []}
                current = None
                for w in rest:
                    if w in KEYWORDS:
                        current = w
                    elif current:
                        lists[current].append(w)
                targets[name] = Target(name, folder, lists["SOURCES"], lists["DEPS"],
                                       lists["PRIVATE_DEPS"], False)
            elif call == "add_executable":
                targets[name] = Target(name, folder, rest, [], [], True)
            elif call == "target_link_libraries" and name in targets:
                scope = "PUBLIC"
                for w in rest:
                    if w in LINK_SCOPES:
                        scope = w
                    elif scope == "PRIVATE":
                        targets[name].private.append(w)
                    else:
                        targets[name].public.append(w)
    return targets


def includes_of(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return INCLUDE_RE.findall(f.read())


def attribute_files(root, targets):
    """Fills each target's files; returns the owner targets of every header."""
    owners = {}
    # The header beside a library's source is that library's, even where another library of the
    # same folder includes it (the data module includes the dataset's header).
    primary = {}
    for t in targets.values():
        if t.program:
            continue
        for src in t.sources:
            header = os.path.splitext(os.path.normpath(os.path.join(t.folder, src)))[0] + ".h"
            primary[header] = t.name
    for t in targets.values():
        pending = []
        for src in t.sources:
            path = os.path.normpath(os.path.join(t.folder, src))
            pending.append(path)
            header = os.path.splitext(path)[0] + ".h"
            if os.path.isfile(os.path.join(root, header)):
                pending.append(header)
        while pending:
            path = pending.pop()
            if path in t.files or not os.path.isfile(os.path.join(root, path)):
                continue
            t.files.add(path)
            # A program's own files are its sources; its folder's headers belong to libraries.
            if t.program:
                continue
            for inc in includes_of(root, path):
                if folder_of(inc) == t.folder and primary.get(inc, t.name) == t.name:
                    pending.append(inc)
        if not t.program:
            for path in t.files:
                if path.endswith(".h"):
                    owners.setdefault(path, set()).add(t.name)
    # A header that no library of its folder reaches belongs to all of them.
    libraries = [t for t in targets.values() if not t.program]
    for folder in {t.folder for t in libraries}:
        for entry in sorted(os.listdir(os.path.join(root, folder))):
            path = folder + "/" + entry
            if entry.endswith(".h") and path not in owners:
                owners[path] = {t.name for t in libraries if t.folder == folder}
    return owners


def os_header_problems(root, folders):
    problems = []
    for folder in folders:
        if folder.startswith("platform") or folder in OS_EXEMPT:
            continue
        base = os.path.join(root, folder)
        for dirpath, _, names in os.walk(base):
            for name in sorted(names):
                if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    for header in OS_HEADER_RE.findall(f.read()):
                        problems.append(f"{path}: includes the OS header <{header}>; calls of the "
                                        f"operating system belong under platform/")
    return problems


def check(root, levels):
    problems = os_header_problems(root, sorted(levels))
    folders = sorted(levels)
    targets = parse_targets(root, folders)
    owners = attribute_files(root, targets)
    ours = {t.name for t in targets.values() if not t.program}
    for t in sorted(targets.values(), key=lambda x: x.name):
        linked_public = {d for d in t.public if d in ours}
        linked_private = {d for d in t.private if d in ours}
        linked = linked_public | linked_private
        used_by_headers, used = set(), set()
        for path in sorted(t.files):
            for inc in includes_of(root, path):
                folder = folder_of(inc)
                if folder not in levels or inc in t.files:
                    continue
                if levels[folder] >= levels[t.folder] and folder != t.folder:
                    problems.append(f"{path}: includes {inc}, which is not on a lower layer "
                                    f"than {t.folder}/")
                    continue
                candidates = owners.get(inc)
                if not candidates:
                    problems.append(f"{path}: includes {inc}, which no library owns")
                    continue
                hit = candidates & linked
                if not hit and t.name not in candidates:
                    problems.append(f"{path}: includes {inc} of {'/'.join(sorted(candidates))}, "
                                    f"which {t.name} does not link")
                    continue
                used |= hit
                if path.endswith(".h") and not t.program:
                    used_by_headers |= hit
        for dep in sorted(linked - used):
            problems.append(f"{t.folder}/CMakeLists.txt: {t.name} links {dep}, but no file of "
                            f"it includes a header of {dep}")
        if t.program:
            continue
        for dep in sorted(used_by_headers - linked_public):
            problems.append(f"{t.folder}/CMakeLists.txt: {t.name} links {dep} PRIVATE, but a "
                            f"header of {t.name} includes it (make it a DEPS entry)")
        for dep in sorted((linked_public & used) - used_by_headers):
            problems.append(f"{t.folder}/CMakeLists.txt: {t.name} links {dep} PUBLIC, but only "
                            f"its sources include it (make it a PRIVATE_DEPS entry)")
    return problems


def main(argv):
    if len(argv) < 2:
        print("usage: check_layers.py ROOT [LAYERS_FILE]", file=sys.stderr)
        return 2
    root = argv[1]
    layers = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(__file__), "layers.txt")
    problems = check(root, read_layers(layers))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layering fault(s)")
        return 1
    print("layering ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
