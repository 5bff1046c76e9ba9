#!/usr/bin/env bash
# Compiler launcher for the batched sources (cmake/unity.cmake): compiles a
# batch as one unit, and when it does not compile as one (two of its files
# use the same file-local name, or one leaks a name into the next), compiles
# its files one at a time and joins their objects into the one the build
# expects. A new file can so never break the build by the company it keeps;
# it only costs a second compile until it is listed in KELVARA_UNITY_ALONE.
#
#   unity-cc.sh [LAUNCHER] COMPILER ARGS...    (what the build passes)
set -uo pipefail

src="" obj="" dep=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
  -c) src=${args[$((i + 1))]} ;;
  -o) obj=${args[$((i + 1))]} ;;
  -MF) dep=${args[$((i + 1))]} ;;
  esac
done
if [[ "$src" != */unity/*.cpp || -z "$obj" ]]; then
  exec "$@"
fi

err=$(mktemp)
trap 'rm -f "$err"' EXIT
if "$@" 2>"$err"; then
  cat "$err" >&2
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t files < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$src")
if ((${#files[@]} == 0)); then
  cat "$err" >&2
  exit 1
fi
# The compiler is the first argument that is not the launcher.
compiler=${args[0]}
[[ "$(basename "$compiler")" == ccache ]] && compiler=${args[1]}

echo "note: $(basename "$src") does not compile as one unit; its files are compiled one by one" >&2
parts=()
deps=()
n=0
for f in "${files[@]}"; do
  part="$obj.part$n.o"
  one=()
  for ((i = 0; i < ${#args[@]}; i++)); do
    a=${args[$i]}
    case "$a" in
    "$src") a="$root/$f" ;;
    "$obj") a="$part" ;;
    "$dep") a="$part.d" ;;
    esac
    one+=("$a")
  done
  # mingw's `ld -r` keeps one copy of each COMDAT function, but a jump
  # table of a dropped copy still points into it; without jump tables the
  # joined object links.
  [[ "$compiler" == *mingw32* ]] && one+=(-fno-jump-tables)
  "${one[@]}" || exit 1
  parts+=("$part")
  [[ -n "$dep" ]] && deps+=("$part.d")
  n=$((n + 1))
done
"$compiler" -r -nostdlib -o "$obj" "${parts[@]}" || exit 1
if [[ -n "$dep" ]]; then
  # One rule: the object the build expects, after every header the files read.
  { echo "$obj: \\"; sed -e 's/^[^:]*: *//' -e 's/ *\\$//' -e 's/$/ \\/' "${deps[@]}"; echo; } >"$dep"
  rm -f "${deps[@]}"
fi
rm -f "${parts[@]}"
