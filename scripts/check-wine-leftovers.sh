#!/usr/bin/env bash
# The Windows suite's check that Wine leaves nothing holding a test's output:
#
#   check-wine-leftovers.sh path/to/wine-run.sh
#
# Ends the prefix's Wine server (CTest runs this check alone), so that the
# program below is the one that finds no server and has it started; runs,
# through wine-run.sh, a Wine program that needs the desktop (so that Wine's
# desktop process is wanted too), with its standard output and error on a
# pipe of this script's own; lets it end; and fails when any process other
# than this script and the pipe's reader still holds that pipe: CTest waits
# for every writer of a test's output pipe, so such a process would keep the
# suite from ending.
set -euo pipefail
runner=${1:?usage: check-wine-leftovers.sh path/to/wine-run.sh}

export WINEPREFIX=${KELVARA_WINEPREFIX:-$HOME/.cache/kelvara-wine}
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

work=$(mktemp -d)
reader=
cleanup() {
  exec 3>&- || true
  [[ -z $reader ]] || wait "$reader" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -f $WINEPREFIX/.kelvara-ready ]]; then
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
fi

mkfifo "$work/out"
cat "$work/out" >"$work/got" &
reader=$!
exec 3>"$work/out"

# The processes, other than this script and the reader, that hold the pipe
# (with their command lines). Run in a subshell of its own, which first lets
# go of the pipe itself.
holders() {
  local fd pid
  exec 3>&-
  { find /proc/[0-9]*/fd -maxdepth 1 -lname "$work/out" 2>/dev/null || true; } | while read -r fd; do
    pid=${fd#/proc/}
    pid=${pid%%/*}
    [[ $pid == "$$" || $pid == "$reader" ]] || echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | cut -c1-100)"
  done | sort -u
}

rc=0
"$runner" cmd.exe /c "start /wait rundll32.exe user32.dll,GetDesktopWindow & echo wine-leftovers-check" </dev/null >&3 2>&3 3>&- || rc=$?
if ((rc != 0)); then
  exec 3>&-
  wait "$reader" || true
  reader=
  cat "$work/got" >&2
  echo "check-wine-leftovers: the Wine program failed (exit $rc)" >&2
  exit 1
fi

# The program and wine-run.sh have ended: any holder left is one too many.
left=$(holders)
if [[ -n $left ]]; then
  echo "check-wine-leftovers: still holding the program's output after it ended:" >&2
  sed 's/^/  /' <<<"$left" >&2
  exit 1
fi

exec 3>&-
wait "$reader"
reader=
grep -q wine-leftovers-check "$work/got" || {
  cat "$work/got" >&2
  echo "check-wine-leftovers: the program's output did not come through" >&2
  exit 1
}
echo "check-wine-leftovers: nothing holds the program's output after it ended"
