#!/usr/bin/env bash
# What the edit-compile loop costs in a configured build tree: one .cpp of src/server and
# one of src/cast changed and the app relinked, a header of core/ changed, and a default
# build after the server change, each in seconds and as a ratio to a fixed reference
# compile (reference.cpp) timed just before and after each step, so that the machine's
# load cancels out. Every step runs on two cores (taskset) without the compiler cache, on
# a real content change (a comment line appended, then taken back).
#
#   bench/build/loop.sh [build-dir]        default: build (`make build`)
#
# SERVER_CPP, CAST_CPP, CORE_H pick the files; TARGET the program (velmarin); CORES the
# processors (0,1); RUNS the reference's repetitions (their median counts).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
server_cpp=${SERVER_CPP:-src/server/routes_library.cpp}
cast_cpp=${CAST_CPP:-src/cast/hub.cpp}
core_h=${CORE_H:-src/core/text.h}
target=${TARGET:-velmarin}
cores=${CORES:-0,1}
runs=${RUNS:-5}
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
export CCACHE_DISABLE=1
# As the Makefile has them, so that the untimed rebuilds after each step hit the cache.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

tmp=$(mktemp -d)
changed=""
restore() {
  if [[ -n $changed ]]; then
    cp "$tmp/saved" "$root/$changed"
    changed=""
  fi
}
trap 'restore; rm -rf "$tmp"' EXIT

now() { date +%s.%N; }
# $1 - $2, and $1 / $2, with the decimals.
minus() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
pinned() { taskset -c "$cores" "$@"; }

# The median of $runs compiles of the reference, in seconds.
reference() {
  local times=() t0
  for ((i = 0; i < runs; i++)); do
    t0=$(now)
    pinned "$cxx" -std=c++20 -O2 -c "$root/bench/build/reference.cpp" -o "$tmp/reference.o"
    times+=("$(minus "$(now)" "$t0")")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

# Appends a comment line to $1, rebuilds $target, and prints the seconds, the compiles, the
# archives and the links it took; then takes the line back and rebuilds untimed (from the cache).
change_and_build() {
  local file=$1 t0 t1 log=$tmp/build.log
  cp "$root/$file" "$tmp/saved"
  changed=$file
  echo "// loop.sh: a real content change" >>"$root/$file"
  t0=$(now)
  pinned ninja -C "$build" -j 2 "$target" >"$log"
  t1=$(now)
  local compiles archives links
  compiles=$(grep -c 'Building C' "$log" || true)
  archives=$(grep -c 'Linking CXX static' "$log" || true)
  links=$(grep -c 'Linking CXX executable' "$log" || true)
  restore
  CCACHE_DISABLE= cmake --build "$build" --target "$target" >/dev/null
  echo "$(minus "$t1" "$t0") $compiles $archives $links"
}

# A default build (no target) after a change to $1: its seconds and the programs it
# relinks, which should be only those that link the changed library.
default_build() {
  local file=$1 t0 t1 log=$tmp/default.log
  cmake --build "$build" >/dev/null  # everything up to date first
  cp "$root/$file" "$tmp/saved"
  changed=$file
  echo "// loop.sh: a real content change" >>"$root/$file"
  t0=$(now)
  pinned ninja -C "$build" -j 2 >"$log"
  t1=$(now)
  restore
  CCACHE_DISABLE= cmake --build "$build" >/dev/null
  echo "$(minus "$t1" "$t0") $(grep -c 'Linking CXX executable' "$log" || true)"
}

cmake --build "$build" --target "$target" >/dev/null  # up to date before timing
printf 'build %s, target %s, cores %s, load %s\n' "$build" "$target" "$cores" "$(cut -d' ' -f1-3 /proc/loadavg)"
# Each step against the mean of the reference timed just before and just after it: the
# load of a shared machine moves within minutes.
step() {
  local what=$1 secs=$2 detail=$3 before=$4 after
  after=$(reference)
  local ref
  ref=$(awk -v a="$before" -v b="$after" 'BEGIN { print (a + b) / 2 }')
  printf '%-30s %7.2f s %6.2f ref  (reference %.2f s; %s)\n' "$what" "$secs" \
    "$(ratio "$secs" "$ref")" "$ref" "$detail"
}
for file in "$server_cpp" "$cast_cpp" "$core_h"; do
  before=$(reference)
  read -r secs compiles archives links < <(change_and_build "$file")
  step "$file" "$secs" "$compiles compiles, $archives archives, $links links" "$before"
done
before=$(reference)
read -r secs links < <(default_build "$server_cpp")
step "$server_cpp" "$secs" "default build: $links programs relinked" "$before"
