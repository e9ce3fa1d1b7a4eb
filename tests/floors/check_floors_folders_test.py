#!/usr/bin/env python3
"""The folder rule of scripts/check-floors on a small fixture tree: each
kind of fault is named, and a tree that keeps the rule gives no finding."""

import os
import sys
import tempfile
import types

script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-floors")
# The script has no .py suffix: its text is run as a module of its own.
floors = types.ModuleType("check_floors")
floors.__file__ = script
with open(script) as f:
    exec(compile(f.read(), script, "exec"), floors.__dict__)


def findings(root, files, targets):
    for f in files:
        os.makedirs(os.path.dirname(os.path.join(root, f)), exist_ok=True)
        open(os.path.join(root, f), "w").close()
    listed = [(n, k, os.path.join(root, d),
               [os.path.normpath(s if os.path.isabs(s) else os.path.join(root, d, s)) for s in srcs])
              for n, k, d, srcs in targets]
    return floors.folder_findings(listed, root)


GOOD_FILES = ["a/x.cpp", "a/main.cpp", "a/b/y.cpp", "tests/t.cpp", "board/m.cpp", "board/n.cpp"]
GOOD_TARGETS = [
    ("liba", "STATIC_LIBRARY", "a", ["x.cpp", "x.h"]),
    ("prog", "EXECUTABLE", "a", ["main.cpp"]),
    ("libb", "STATIC_LIBRARY", "a/b", ["y.cpp"]),
    ("test", "EXECUTABLE", "tests", ["t.cpp", "../a/x.cpp"]),
    ("m", "STATIC_LIBRARY", "board", ["m.cpp"]),
    ("n", "STATIC_LIBRARY", "board", ["n.cpp"]),
    ("ext", "STATIC_LIBRARY", "e", ["/usr/share/ext/ext.c"]),
]

CASES = [
    # (what, extra files, targets replacing GOOD_TARGETS' by name, expected text)
    ("source in a folder below", [], [("liba", "STATIC_LIBRARY", "a", ["x.cpp", "b/y.cpp"])],
     "liba builds a/b/y.cpp, outside its folder a/"),
    ("source in a folder beside", ["c/z.cpp"], [("libb", "STATIC_LIBRARY", "a/b", ["y.cpp", "../../c/z.cpp"])],
     "libb builds c/z.cpp, outside its folder a/b/"),
    ("two libraries in one folder", ["a/w.cpp"], [("libw", "STATIC_LIBRARY", "a", ["w.cpp"])],
     "a/ holds the libraries liba, libw"),
    ("a source nothing builds", ["a/b/stray.cpp"], [], "a/b/stray.cpp is built by no target"),
]


def main():
    failed = 0
    good = GOOD_TARGETS
    for what, files, replace, text in CASES:
        with tempfile.TemporaryDirectory() as root:
            names = {t[0] for t in replace}
            targets = [t for t in good if t[0] not in names] + replace
            got = findings(root, GOOD_FILES + files, targets)
            if got != ["folders: " + text]:
                print(f"FAIL {what}: {got}")
                failed += 1
    # Programs beside a library, a library per folder, board/'s and tests'
    # own arrangements and sources outside the tree are all in order.
    with tempfile.TemporaryDirectory() as root:
        got = findings(root, GOOD_FILES, good)
        if got:
            print(f"FAIL a tree that keeps the rule: {got}")
            failed += 1
    print(f"check_floors_folders: {len(CASES) + 1 - failed} of {len(CASES) + 1} cases pass")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
