#!/usr/bin/env python3
"""Fails when two sources of one unity batch define a file-scope function of the same name.

A unity build compiles a batch of sources as one translation unit, and their anonymous namespaces
become one: same-named helpers with other parameters silently turn into overloads, and a call can
pick the other file's helper. Same-named helpers with the same parameters fail to compile, and
are not this check's concern. Run after configuring: scripts/check_unity_batches.py BUILD_DIR.
"""
import collections
import pathlib
import re
import sys

INCLUDE = re.compile(r'^#include "(.+)"$')
# A definition that starts at the first column: a return type, the name, its parameter list.
DEFINITION = re.compile(r"^(?:(?:static|inline|constexpr|\[\[nodiscard\]\])\s+)*"
                        r"(?:[\w:<>,*&\[\]]+\s+)+[*&]*([A-Za-z_]\w*)\s*\(")
NOT_A_FUNCTION = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "INSTANTIATE_TEST_SUITE_P", "main",
                  "namespace", "return", "class", "struct", "enum", "union", "using"}


def definitions(source: pathlib.Path) -> set[str]:
    names = set()
    for line in source.read_text(errors="replace").splitlines():
        if not line or line[0].isspace() or line.startswith(("#", "//", "}")):
            continue
        m = DEFINITION.match(line)
        if m and m.group(1) not in NOT_A_FUNCTION and not line.split()[0] in NOT_A_FUNCTION:
            names.add(m.group(1))
    return names


def main() -> int:
    build = pathlib.Path(sys.argv[1])
    clashes = []
    for batch in sorted(build.rglob("Unity/unity_*.cxx")):
        sources = [pathlib.Path(m.group(1)) for m in map(INCLUDE.match, batch.read_text().splitlines()) if m]
        owners = collections.defaultdict(list)
        for source in sources:
            if not source.exists():  # generated code, not written yet
                continue
            for name in definitions(source):
                owners[name].append(source)
        for name, files in sorted(owners.items()):
            if len(files) > 1:
                clashes.append(f"{batch.name}: {name} in " + ", ".join(str(f) for f in files))
    for clash in clashes:
        print("unity batch defines a name twice:", clash, file=sys.stderr)
    if clashes:
        print("rename one of the helpers, or leave its file out of the unity build "
              "(SKIP_UNITY_BUILD_INCLUSION)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
