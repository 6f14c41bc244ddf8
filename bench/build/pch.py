#!/usr/bin/env python3
"""What the precompiled header saves, target by target, in a configured build tree.

Compiles every source of the tree's compile_commands.json that uses a precompiled header
twice, with it and with its headers parsed instead, two at a time on two cores without the
compiler cache, and prints each target's CPU seconds (user + system) both ways and the
cost of making the header itself; sources built without one are compiled as they are, and
the header they would take from velmarin_pch is tried on them.

    bench/build/pch.py [build-dir] [target-regex]      default: build, every target

CORES picks the two processors (default 0,1).
"""
import concurrent.futures
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import tempfile
from collections import defaultdict

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
only = re.compile(sys.argv[2] if len(sys.argv) > 2 else ".")
os.environ["CCACHE_DISABLE"] = "1"
os.sched_setaffinity(0, {int(c) for c in os.environ.get("CORES", "0,1").split(",")})

with open(os.path.join(build, "compile_commands.json")) as f:
    entries = json.load(f)

PCH_INCLUDE = re.compile(r"^(.*)/CMakeFiles/(\w+)\.dir/cmake_pch\.hxx$")
LIB_PCH = os.path.join(build, "CMakeFiles/velmarin_pch.dir/cmake_pch.hxx")


def target_of(entry):
    out = shlex.split(entry["command"])
    obj = out[out.index("-o") + 1]
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", obj)
    return m.group(1) if m else "?"


def variants(entry):
    """(with, without) argument lists; the first is None when the source goes without."""
    args = shlex.split(entry["command"])
    if "-x" in args and "c++-header" in args:
        return None
    for i, a in enumerate(args):
        if a == "-include" and PCH_INCLUDE.match(args[i + 1]):
            plain = args[:i] + args[i + 2:]
            plain = [a for a in plain if a != "-Winvalid-pch"]
            return args, plain
    # Built without: try velmarin_pch's header (C sources stay as they are).
    if entry["file"].endswith(".c"):
        return None, args
    with_pch = args[:]
    with_pch[1:1] = ["-Winvalid-pch", "-include", LIB_PCH]
    return with_pch, args


def cpu_seconds(args, cwd):
    args = args[:]
    fd, obj = tempfile.mkstemp(suffix=".o")
    os.close(fd)
    args[args.index("-o") + 1] = obj
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    # Each compile in its own process, so that getrusage counts it alone.
    code = f"""
import resource, subprocess, sys
r = subprocess.run({args!r}, cwd={cwd!r}, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(r.returncode, u.ru_utime + u.ru_stime)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout
    os.unlink(obj)
    rc, secs = out.split()
    return float(secs) if rc == "0" else float("nan")


def pch_cost():
    """CPU seconds of making each precompiled header."""
    costs = {}
    for e in entries:
        args = shlex.split(e["command"])
        if "c++-header" in args:
            costs[target_of(e)] = cpu_seconds(args, e["directory"])
    return costs


jobs = []
for e in entries:
    t = target_of(e)
    if not only.search(t):
        continue
    v = variants(e)
    if v is None:
        continue
    jobs.append((t, e, v))

rows = defaultdict(lambda: [0, 0.0, 0.0])
files = []
with concurrent.futures.ThreadPoolExecutor(2) as pool:
    def run(job):
        t, e, (with_pch, plain) = job
        w = cpu_seconds(with_pch, e["directory"]) if with_pch else float("nan")
        p = cpu_seconds(plain, e["directory"])
        return t, e["file"], w, p
    for t, f, w, p in pool.map(run, jobs):
        rows[t][0] += 1
        rows[t][1] += w
        rows[t][2] += p
        files.append((t, os.path.relpath(f, os.path.dirname(build)), w, p))

print(f"{'target':32} {'files':>5} {'with pch':>9} {'without':>9} {'saves':>7}")
for t, (n, w, p) in sorted(rows.items()):
    print(f"{t:32} {n:5d} {w:9.1f} {p:9.1f} {(p - w) / p * 100:6.0f}%")
print("\nper file (CPU s with, without):")
for t, f, w, p in sorted(files):
    print(f"  {t:28} {f:48} {w:6.2f} {p:6.2f}")
print("\nmaking the header (CPU s):")
for t, c in sorted(pch_cost().items()):
    print(f"  {t:28} {c:6.1f}")
