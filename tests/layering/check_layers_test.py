#!/usr/bin/env python3
"""The layering check on small trees: each fault it must report, and a clean tree it must pass."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

LEVELS = {"low": 0, "mid": 1, "top": 2}


def make_tree(files):
    root = tempfile.mkdtemp(prefix="layers-")
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    return root


CLEAN = {
    "low/CMakeLists.txt": "tolvex_library(t_low SOURCES a.cpp)\n",
    "low/a.h": "#pragma once\n",
    "low/a.cpp": '#include "low/a.h"\n',
    "mid/CMakeLists.txt": "tolvex_library(t_mid SOURCES b.cpp DEPS t_low)\n",
    "mid/b.h": '#include "low/a.h"\n',
    "mid/b.cpp": '#include "mid/b.h"\n',
    "top/CMakeLists.txt": ("tolvex_library(t_top SOURCES c.cpp PRIVATE_DEPS t_mid)\n"
                           "add_executable(prog main.cpp)\n"
                           "target_link_libraries(prog PRIVATE t_top)\n"),
    "top/c.h": "#pragma once\n",
    "top/c.cpp": '#include "top/c.h"\n#include "mid/b.h"\n',
    "top/main.cpp": '#include "top/c.h"\n',
}


class CheckLayersTest(unittest.TestCase):
    def problems(self, changes):
        files = dict(CLEAN)
        files.update(changes)
        root = make_tree(files)
        self.addCleanup(shutil.rmtree, root)
        return check_layers.check(root, LEVELS)

    def test_clean_tree_passes(self):
        self.assertEqual(self.problems({}), [])

    def test_platform_may_include_os_headers_and_standard_headers_pass_everywhere(self):
        files = dict(CLEAN)
        files.update({
            "platform/os/CMakeLists.txt": "tolvex_library(t_os SOURCES os.cpp)\n",
            "platform/os/os.cpp": "#include <windows.h>\n#include <sys/mman.h>\n",
            "mid/b.cpp": '#include "mid/b.h"\n#include <cstdio>\n#include <strings.h>\n',
        })
        root = make_tree(files)
        self.addCleanup(shutil.rmtree, root)
        self.assertEqual(check_layers.check(root, dict(LEVELS, **{"platform/os": -1})), [])

    def test_faults(self):
        cases = [
            ("upward include", {"low/a.cpp": '#include "low/a.h"\n#include "mid/b.h"\n'},
             "not on a lower layer"),
            ("include without a link", {"top/c.cpp": '#include "top/c.h"\n#include "low/a.h"\n'},
             "which t_top does not link"),
            ("link without an include", {"top/c.cpp": '#include "top/c.h"\n'},
             "no file of it includes"),
            ("private link seen by a header",
             {"mid/CMakeLists.txt": "tolvex_library(t_mid SOURCES b.cpp PRIVATE_DEPS t_low)\n"},
             "links t_low PRIVATE"),
            ("public link used by sources only",
             {"top/CMakeLists.txt": CLEAN["top/CMakeLists.txt"].replace("PRIVATE_DEPS", "DEPS")},
             "links t_mid PUBLIC"),
            ("program includes what it does not link",
             {"top/main.cpp": '#include "top/c.h"\n#include "mid/b.h"\n'},
             "which prog does not link"),
            ("POSIX header above platform/",
             {"mid/b.cpp": '#include "mid/b.h"\n#include <sys/mman.h>\n'}, "<sys/mman.h>"),
            ("Windows header above platform/",
             {"low/a.h": "#pragma once\n#ifdef _WIN32\n#  include <Windows.h>\n#endif\n"},
             "<Windows.h>"),
            ("unistd.h in a program",
             {"top/main.cpp": '#include "top/c.h"\n#include <unistd.h>\n'}, "<unistd.h>"),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                found = self.problems(changes)
                self.assertTrue(any(expected in p for p in found), found)


if __name__ == "__main__":
    unittest.main()
