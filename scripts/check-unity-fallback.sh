#!/usr/bin/env bash
# Checks the batch launcher's way out (scripts/unity-cc.sh): a batch whose two
# files both define a file-local pick() cannot compile as one unit, so the
# launcher compiles them one by one and joins their objects. Both files also
# hold their own copy of an inline function with a jump table; the joined
# object must still link into a program that has a third copy, and on a
# native compiler that program must give the right answer.
#
#   check-unity-fallback.sh SOURCE_DIR COMPILER
set -euo pipefail
src=$1
cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The launcher finds the batch's files from its own folder's parent.
mkdir -p "$work/scripts" "$work/unity"
cp "$src/scripts/unity-cc.sh" "$work/scripts/"

cat >"$work/kind.h" <<'EOF'
#pragma once
int sink(int);
__attribute__((noinline)) inline int kind(int v) {
  switch (v) {
    case 0: return sink(v * 3);
    case 1: return sink(v + 7) * 2;
    case 2: return sink(v - 1) + 9;
    case 3: return sink(v ^ 5) - 4;
    case 4: return sink(v * v);
    case 5: return sink(v << 2) + 1;
    case 6: return sink(v >> 1) * 7;
    case 7: return sink(~v);
    default: return -1;
  }
}
EOF
cat >"$work/a.cpp" <<'EOF'
#include "kind.h"
namespace { int pick(int v) { return kind(v) + 1; } }
int fromA(int v) { return pick(v); }
EOF
cat >"$work/b.cpp" <<'EOF'
#include "kind.h"
namespace { int pick(int v) { return kind(v) + 2; } }
int fromB(int v) { return pick(v); }
EOF
cat >"$work/main.cpp" <<'EOF'
#include "kind.h"
int fromA(int);
int fromB(int);
int sink(int v) { return v; }
// One argument: kind(1) + 1 = 17, kind(2) + 2 = 12, kind(3) = 2.
int main(int argc, char**) { return fromA(argc) + fromB(argc + 1) + kind(argc + 2) == 31 ? 0 : 1; }
EOF
printf '#include "a.cpp"\n#include "b.cpp"\n' >"$work/unity/t_0.cpp"

cd "$work"
bash scripts/unity-cc.sh "$cxx" -O2 -I"$work" -c "$work/unity/t_0.cpp" -o t.o 2>notes.txt || {
  cat notes.txt >&2
  echo "unity fallback: the batch did not compile" >&2
  exit 1
}
grep -q "compiled one by one" notes.txt || { echo "unity fallback: the batch compiled as one unit, so nothing was checked" >&2; exit 1; }
"$cxx" -O2 -c main.cpp -o m.o
"$cxx" m.o t.o -o t.exe || { echo "unity fallback: the joined object does not link" >&2; exit 1; }
case "$("$cxx" -dumpmachine)" in
*mingw*) ;; # linking is what fails there; running it would need Wine
*) ./t.exe || { echo "unity fallback: the program linked from the joined object answers wrong" >&2; exit 1; } ;;
esac
echo "unity fallback: ok"
