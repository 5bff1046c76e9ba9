#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PROGRAM.exe [ARGS...]
# The exit code is the program's.
#
# All runs share one Wine prefix (${KELVARA_WINEPREFIX:-~/.cache/kelvara-wine},
# made on first use) and one virtual X display. One display matters: the
# prefix's wineserver and desktop process stay bound to the display of the run
# that started them, so a display per run breaks the runs beside it when it
# goes away. The display closes by itself once no run has used it for a while,
# and with it the prefix's Wine server and every Wine process left on it.
#
# The Wine server and Wine's own processes (services, devices, the desktop
# window's process) outlive the program that first needs them. Started by the
# program, they would carry its standard input, output and error along (a
# test's output pipe, which CTest reads until every writer has closed it) and
# keep them open after it ended. So they are started here first, before the
# program runs, each in a session of its own on /dev/null.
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
# How long the server outlives its last program when the display watcher is
# not there to end it; longer than the watcher's idle time, so that it is the
# watcher that ends it, under the setup lock.
server_linger=60

wine=$(command -v wine || true)
[[ -n $wine ]] || { [[ -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64; }
[[ -n $wine ]] || die "wine is missing: run scripts/deps-debian.sh"
wineserver=$(command -v wineserver || true)
[[ -n $wineserver ]] || { [[ -x /usr/lib/wine/wineserver ]] && wineserver=/usr/lib/wine/wineserver; }
[[ -n $wineserver ]] || die "wineserver is missing: run scripts/deps-debian.sh"
command -v Xvfb >/dev/null 2>&1 || die "Xvfb is missing: run scripts/deps-debian.sh"

mkdir -p "$run"

# Where the images of Wine's processes (its loader and server) lie; Debian's
# /usr/bin holds only scripts that start them.
wine_dir=/usr/lib/wine
[[ -d $wine_dir ]] || wine_dir=$(dirname "$(realpath "$wineserver")")

# The Wine processes of this prefix started for the display $1 (":N"): this
# user's processes whose image is one of Wine's and whose environment names
# this prefix and that display.
wine_pids_on() {
  local d exe e env=() ours
  for d in /proc/[0-9]*; do
    [[ -O $d ]] || continue
    exe=$(readlink "$d/exe" 2>/dev/null) || continue
    [[ $exe == "$wine_dir"/* ]] || continue
    mapfile -d '' env <"$d/environ" 2>/dev/null || continue
    ours=0
    for e in "${env[@]}"; do
      [[ $e == "WINEPREFIX=$WINEPREFIX" || $e == "DISPLAY=$1" ]] && ((ours += 1))
    done
    ((ours == 2)) && echo "${d#/proc/}"
  done
  return 0
}

# When a display goes away, so does what of the prefix was started for it:
# the server first (which ends its own programs), then, each by its process
# id, whatever is still there. Called with the setup lock held.
end_wine_on() {
  local p i left sig=-TERM
  "$wineserver" -k </dev/null >/dev/null 2>&1 7>&- 8>&- || true
  for ((i = 0; i < 30; i++)); do
    left=$(wine_pids_on "$1")
    [[ -n $left ]] || break
    ((i < 20)) || sig=-KILL
    for p in $left; do kill "$sig" "$p" 2>/dev/null || true; done
    sleep 0.1
  done
  rm -f "$run/keeper.pid"
}

# Display watcher, started beside the display: stops it once no run holds the
# shared lock for idle_checks checks in a row. It takes the setup lock first,
# so a run starting meanwhile waits and then starts a fresh display.
if [[ ${KELVARA_WINE_WATCH:-} == 1 ]]; then
  xpid=$1 xdisplay=$2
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
      end_wine_on "$xdisplay"
      kill "$xpid" 2>/dev/null || true
      while kill -0 "$xpid" 2>/dev/null; do sleep 0.1; done
      rm -f "$run/display"
      exit 0
    fi
    flock -u 8
  done
  # The display went away by itself: what was left on it goes too, unless a
  # run has seen it gone and seen to that already.
  flock 8
  [[ $(cat "$run/display" 2>/dev/null) == "${xdisplay#:} $xpid" ]] && end_wine_on "$xdisplay"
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
  # A display that went away takes what of the prefix was started for it.
  local old=
  [[ -f $run/display ]] && read -r old _ <"$run/display" || true
  [[ -z $old ]] || end_wine_on ":$old"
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
  KELVARA_WINE_WATCH=1 setsid bash "${BASH_SOURCE[0]}" "$xpid" "$display" \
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
  setsid -w "$wine" wineboot -i </dev/null >"$run/wineboot.log" 2>&1 8>&- || {
    cat "$run/wineboot.log" >&2
    die "wineboot failed"
  }
  "$wineserver" -w </dev/null >/dev/null 2>&1 8>&-
  touch "$WINEPREFIX/.kelvara-ready"
  echo "wine-run: prefix ready ($((SECONDS - t)) s)" >&2
fi

# The desktop keeper (wine-keeper.c), built once with the cross compiler.
build_keeper() {
  local src cc sum
  src=$(dirname "${BASH_SOURCE[0]}")/wine-keeper.c
  cc=$(command -v x86_64-w64-mingw32-gcc || true)
  [[ -f $src && -n $cc ]] || return 1
  sum=$(sha256sum "$src" | cut -c1-16)
  keeper=$run/keeper-$sum.exe
  [[ -f $keeper ]] && return 0
  "$cc" -O2 -mwindows -o "$keeper.tmp" "$src" >>"$run/server.log" 2>&1 || return 1
  mv "$keeper.tmp" "$keeper"
}

keeper_alive() {
  local p
  [[ -f $run/keeper.pid ]] && read -r p <"$run/keeper.pid" || return 1
  [[ $(readlink "/proc/$p/exe" 2>/dev/null) == "$wine_dir"/* ]]
}

# The server, detached (a second one, started while one runs, ends at once
# with exit code 2). The first program of a fresh server boots the prefix
# (services and devices); that program is the keeper, detached as well, which
# has the desktop's process started on this display and keeps it. Both end
# when the display goes away (end_wine_on), the server otherwise
# server_linger seconds after its last program.
start_server() {
  local rc=0 kpid i
  setsid -w "$wineserver" -p"$server_linger" </dev/null >/dev/null 2>&1 7>&- 8>&- || rc=$?
  ((rc == 0)) && : >"$run/server.log"
  keeper_alive && return 0
  if build_keeper; then
    rm -f "$run/keeper.out" "$run/keeper.pid"
    setsid "$wine" "$keeper" </dev/null >"$run/keeper.out" 2>>"$run/server.log" 7>&- 8>&- &
    kpid=$!
    # Up to 3 minutes: the first boot on a busy machine.
    for ((i = 0; i < 1800; i++)); do
      if [[ $(cat "$run/keeper.out" 2>/dev/null) == ready ]]; then
        echo "$kpid" >"$run/keeper.pid"
        return 0
      fi
      kill -0 "$kpid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$kpid" 2>/dev/null || true
    echo "wine-run: the desktop keeper did not start (see $run/server.log)" >&2
  fi
  # Without the keeper, the boot at least is detached.
  setsid -w "$wine" cmd.exe /c exit 0 </dev/null >>"$run/server.log" 2>&1 7>&- 8>&- ||
    die "Wine did not start in $WINEPREFIX (see $run/server.log)"
}
start_server

# Without a window manager on the virtual display, Wine waits up to 2 s for
# every managed window it unmaps. The window tests make many real windows, so
# their program's windows are left unmanaged (set once per prefix).
if [[ ! -f $WINEPREFIX/.kelvara-unmanaged-tests ]]; then
  for exe in appwindows_tests.exe; do
    "$wine" reg add "HKCU\\Software\\Wine\\AppDefaults\\$exe\\X11 Driver" /v Managed /d N /f \
      </dev/null >>"$run/wineboot.log" 2>&1 8>&- || die "could not set the window settings for $exe"
  done
  touch "$WINEPREFIX/.kelvara-unmanaged-tests"
fi

# The shared lock marks this run as a user of the display until the program
# ends. The program runs without its descriptor, so nothing it leaves behind
# keeps the display in use; a signal to this script goes on to the program.
exec 7>"$run/active.lock"
flock -s 7
exec 8>&-
"$wine" "$@" 0<&0 7>&- &
child=$!
trap 'kill -TERM "$child" 2>/dev/null || true' TERM INT HUP
rc=0
while :; do
  if wait "$child"; then rc=0; else rc=$?; fi
  kill -0 "$child" 2>/dev/null || break
done
exit "$rc"
