#!/usr/bin/env python3
"""Checks that the order in which the program names its needed libraries
loads the same libraries and binds every symbol to the same definition as
the order those libraries come in by themselves.

    symbol_lookup_order.py PROGRAM NATURAL

NATURAL is the program linked as it is without naming any library first. A
search list is the executable, then the libraries it needs breadth first, as
the dynamic loader builds it; the first object of a list that defines a
symbol is the one the loader binds the symbol to.
"""
import functools
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def run(*argv, env=None):
    return subprocess.run(argv, check=True, capture_output=True, text=True, env=env).stdout


# Both lists read the same libraries.
@functools.cache
def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-dW", path))


def search_list(executable):
    env = dict(os.environ, LD_TRACE_LOADED_OBJECTS="1")
    where = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(executable, env=env), re.M))
    order, seen, queue = [], set(), needed(executable)
    while queue:
        soname = queue.pop(0)
        if soname in seen or soname not in where:
            continue
        seen.add(soname)
        order.append(os.path.realpath(where[soname]))
        queue.extend(needed(where[soname]))
    return order


def definitions(path):
    names = set()
    for line in run("nm", "-D", "--defined-only", path).splitlines():
        fields = line.split()
        # "A" marks a version's name, not a symbol.
        if len(fields) >= 3 and fields[1] != "A":
            names.add(fields[2].split("@")[0])
    return names


def first_definers(order, defined):
    first = {}
    for path in order:
        for name in defined[path]:
            first.setdefault(name, path)
    return first


def main():
    program, natural = search_list(sys.argv[1]), search_list(sys.argv[2])
    if set(program) != set(natural):
        print("loaded by one only:", sorted(set(program) ^ set(natural)))
        return 1
    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        defined = dict(zip(program, pool.map(definitions, program)))
    a, b = first_definers(natural, defined), first_definers(program, defined)
    changed = sorted(name for name in a if a[name] != b[name])
    for name in changed[:20]:
        print(f"{name}: {os.path.basename(a[name])} -> {os.path.basename(b[name])}")
    moved = sum(1 for i, path in enumerate(program) if i >= len(natural) or natural[i] != path)
    print(f"{len(program)} libraries ({moved} in other places), {len(a)} symbols, "
          f"{len(changed)} bound elsewhere")
    return 1 if changed else 0


if __name__ == "__main__":
    sys.exit(main())
