#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PROGRAM.exe [ARGS...]
# The exit code is the program's.
#
# All runs share one Wine prefix (${KELVARA_WINEPREFIX:-~/.cache/kelvara-wine},
# made on first use) and one virtual X display. One display matters: the
# prefix's wineserver and desktop process stay bound to the display of the run
# that started them, so a display per run breaks the runs beside it when it
# goes away. The display closes by itself once no run has used it for a while.
set -euo pipefail

die() { printf 'wine-run: error: %s\n' "$*" >&2; exit 127; }

export WINEPREFIX=${KELVARA_WINEPREFIX:-$HOME/.cache/kelvara-wine}
export WINEARCH=win64
export WINEDEBUG=${KELVARA_WINEDEBUG:--all}
# No mono or gecko install dialog may ever wait for a click.
export WINEDLLOVERRIDES="mscoree,mshtml="

run=$WINEPREFIX.run        # locks and the display's state, beside the prefix
idle_checks=5              # the display stops after this many idle checks...
check_every=2              # ...this many seconds apart

wine=$(command -v wine || true)
[[ -n $wine ]] || { [[ -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64; }
[[ -n $wine ]] || die "wine is missing: run scripts/deps-debian.sh"
wineserver=$(command -v wineserver || true)
[[ -n $wineserver ]] || { [[ -x /usr/lib/wine/wineserver ]] && wineserver=/usr/lib/wine/wineserver; }
[[ -n $wineserver ]] || die "wineserver is missing: run scripts/deps-debian.sh"
command -v Xvfb >/dev/null 2>&1 || die "Xvfb is missing: run scripts/deps-debian.sh"

mkdir -p "$run"

# Display watcher, started beside the display: stops it once no run holds the
# shared lock for idle_checks checks in a row. It takes the setup lock first,
# so a run starting meanwhile waits and then starts a fresh display.
if [[ ${KELVARA_WINE_WATCH:-} == 1 ]]; then
  xpid=$1
  exec 8>"$run/setup.lock" 7>"$run/active.lock"
  idle=0
  while kill -0 "$xpid" 2>/dev/null; do
    sleep "$check_every"
    flock -n 8 || { idle=0; continue; }
    if flock -n -x 7; then
      flock -u 7
      ((idle += 1))
    else
      idle=0
    fi
    if ((idle >= idle_checks)); then
      kill "$xpid" 2>/dev/null || true
      while kill -0 "$xpid" 2>/dev/null; do sleep 0.1; done
      rm -f "$run/display"
      exit 0
    fi
    flock -u 8
  done
  exit 0
fi

(($# >= 1)) || die "usage: wine-run.sh PROGRAM.exe [ARGS...]"

display_alive() {
  local n pid
  [[ -f $run/display ]] || return 1
  read -r n pid <"$run/display" || return 1
  [[ -n ${n:-} && -n ${pid:-} && -S /tmp/.X11-unix/X$n ]] || return 1
  [[ $(cat "/proc/$pid/comm" 2>/dev/null) == Xvfb ]] || return 1
  # A killed Xvfb can linger as a zombie of the run that started it.
  local stat
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ $(awk '{print $3}' <<<"$stat") != Z ]] || return 1
  display=:$n
}

# Called with the setup lock held.
ensure_display() {
  display_alive && return
  rm -f "$run/display" "$run/displayfd"
  # setsid: a test killed on timeout takes its process group with it, and the
  # display belongs to every run, not to that test.
  setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 \
    3>"$run/displayfd" </dev/null >"$run/xvfb.log" 2>&1 7>&- 8>&- &
  local xpid=$! i
  for ((i = 0; i < 200; i++)); do
    [[ -s $run/displayfd ]] && break
    kill -0 "$xpid" 2>/dev/null || { cat "$run/xvfb.log" >&2; die "Xvfb did not start"; }
    sleep 0.05
  done
  [[ -s $run/displayfd ]] || { kill "$xpid"; die "Xvfb did not report a display"; }
  local n
  read -r n <"$run/displayfd"
  echo "$n $xpid" >"$run/display"
  display=:$n
  KELVARA_WINE_WATCH=1 setsid bash "${BASH_SOURCE[0]}" "$xpid" \
    </dev/null >/dev/null 2>&1 7>&- 8>&- &
}

exec 8>"$run/setup.lock"
flock 8

# Looked at under the setup lock: a run beside this one may be making the
# prefix right now.
if [[ ! -f $WINEPREFIX/.kelvara-ready && -d $WINEPREFIX && -n $(ls -A "$WINEPREFIX") &&
      ! -f $WINEPREFIX/system.reg ]]; then
  die "$WINEPREFIX is not empty and not a Wine prefix"
fi
ensure_display
export DISPLAY=$display

if [[ ! -f $WINEPREFIX/.kelvara-ready ]]; then
  echo "wine-run: creating the Wine prefix $WINEPREFIX" >&2
  t=$SECONDS
  # 8>&-: the Wine processes it starts must not carry the setup lock along.
  "$wine" wineboot -i >"$run/wineboot.log" 2>&1 8>&- || {
    cat "$run/wineboot.log" >&2
    die "wineboot failed"
  }
  "$wineserver" -w 8>&-
  touch "$WINEPREFIX/.kelvara-ready"
  echo "wine-run: prefix ready ($((SECONDS - t)) s)" >&2
fi

# Without a window manager on the virtual display, Wine waits up to 2 s for
# every managed window it unmaps. The window tests make many real windows, so
# their program's windows are left unmanaged (set once per prefix).
if [[ ! -f $WINEPREFIX/.kelvara-unmanaged-tests ]]; then
  for exe in appwindows_tests.exe; do
    "$wine" reg add "HKCU\\Software\\Wine\\AppDefaults\\$exe\\X11 Driver" /v Managed /d N /f \
      >>"$run/wineboot.log" 2>&1 8>&- || die "could not set the window settings for $exe"
  done
  touch "$WINEPREFIX/.kelvara-unmanaged-tests"
fi

# The shared lock marks this run as a user of the display until the program
# (which keeps the descriptor across exec) ends.
exec 7>"$run/active.lock"
flock -s 7
exec 8>&-
exec "$wine" "$@"
