#!/usr/bin/env bash
# Fails when any C or C++ source in the tree waits on a primitive that the
# mingw-w64 runtime can lose wake-ups in (see the comment at the top of
# base/tasks.h): std::counting_semaphore, std::binary_semaphore, std::latch,
# std::barrier, std::atomic<T>::wait (and the free atomic_wait functions), or
# std::stop_callback, which waits on a binary_semaphore inside. It fails too
# on any thread detached (.detach(), pthread_detach): a mingw thread detached
# while it ends can hand its bookkeeping to two later threads, so one of those
# never runs (base/taskgroup.h). Threads are owned and joined: taskGroup,
# delayedTasks, or a std::jthread member.
#
#   check-waits.sh [SOURCE_DIR]
#
# Every folder is looked at (new subsystems included); only build output,
# node_modules and dot folders are skipped. Comments are ignored, so a
# comment may name what it warns about.
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$src"

mapfile -d '' files < <(find . \( -name 'build*' -o -name node_modules -o -name '.?*' \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.cxx' -o -name '*.c' -o -name '*.h' -o -name '*.hpp' \
  -o -name '*.ipp' -o -name '*.inl' \) -print0 | sort -z)
((${#files[@]})) || { echo "check-waits: no sources under $src" >&2; exit 1; }

# One awk pass per file: strip comments and string literals, then look for
# the named types and headers, and for wait/notify calls on any variable the
# file or a sibling of the same stem declares as an atomic.
found=$(awk '
  function strip(line,   out, i, c, n) {
    out = ""; n = length(line)
    for (i = 1; i <= n; i++) {
      c = substr(line, i, 1)
      if (inblock) {
        if (c == "*" && substr(line, i + 1, 1) == "/") { inblock = 0; i++ }
        continue
      }
      if (c == "/" && substr(line, i + 1, 1) == "/") break
      if (c == "/" && substr(line, i + 1, 1) == "*") { inblock = 1; i++; continue }
      if (c == "\"") {
        for (i++; i <= n; i++) {
          c = substr(line, i, 1)
          if (c == "\\") { i++; continue }
          if (c == "\"") break
        }
        out = out "\"\""
        continue
      }
      out = out c
    }
    return out
  }
  FNR == 1 {
    inblock = 0; file = FILENAME; nfiles++; fname[nfiles] = file
    stem = file; sub(/\.[A-Za-z]+$/, "", stem); sub(/_(windows|posix)$/, "", stem); fstem[nfiles] = stem
  }
  {
    code = strip($0)
    nl[nfiles] = FNR
    text[nfiles, FNR] = code
    if (code ~ /#[ \t]*include[ \t]*<(semaphore|latch|barrier)>/ ||
        code ~ /(^|[^A-Za-z0-9_])(counting_semaphore|binary_semaphore|stop_callback)([^A-Za-z0-9_]|$)/ ||
        code ~ /std::(latch|barrier)([^A-Za-z0-9_]|$)/ ||
        code ~ /(^|[^A-Za-z0-9_])atomic(_flag)?_(wait|notify_one|notify_all)(_explicit)?[ \t]*\(/)
      print file ":" FNR ": " $0
    if (code ~ /(\.|->)[ \t]*detach[ \t]*\([ \t]*\)/ || code ~ /(^|[^A-Za-z0-9_])pthread_detach[ \t]*\(/)
      print file ":" FNR ": a detached thread: " $0
    # Names declared as atomics: std::atomic<...> a, b = 0; / std::atomic_int n;
    rest = code
    while (match(rest, /atomic(<[^;{]*>|_[a-z0-9_]+)[ \t&*]+[A-Za-z_][A-Za-z0-9_]*([ \t]*(=[^,;]*|\{[^}]*\}))?([ \t]*,[ \t]*[A-Za-z_][A-Za-z0-9_]*([ \t]*(=[^,;]*|\{[^}]*\}))?)*/)) {
      decl = substr(rest, RSTART, RLENGTH)
      rest = substr(rest, RSTART + RLENGTH)
      sub(/^atomic(<[^;{]*>|_[a-z0-9_]+)[ \t&*]+/, "", decl)
      gsub(/[ \t]*(=[^,;]*|\{[^}]*\})/, "", decl)
      n = split(decl, names, /[ \t]*,[ \t]*/)
      for (k = 1; k <= n; k++) if (names[k] != "") atomics[stem, names[k]] = names[k]
    }
  }
  # A file is checked against the atomics it and its siblings of the same
  # stem (foo.h, foo.cpp, foo_windows.cpp) declare.
  END {
    for (key in atomics) {
      split(key, part, SUBSEP)
      name = atomics[key]
      re = "(^|[^A-Za-z0-9_])" name "[ \t]*(\\.|->)[ \t]*(wait|notify_one|notify_all)[ \t]*\\("
      for (f = 1; f <= nfiles; f++) {
        if (fstem[f] != part[1]) continue
        for (l = 1; l <= nl[f]; l++)
          if (text[f, l] ~ re) print fname[f] ":" l ": wait or notify on the atomic \"" name "\""
      }
    }
  }
' "${files[@]}" || true)

if [[ -n $found ]]; then
  echo "$found"
  echo
  echo "check-waits: the lines above wait on a primitive the mingw runtime loses wake-ups in,"
  echo "or detach a thread; use base/tasks.h (doneLatch, wakeup, valueSlot, boundedQueue, ticker)"
  echo "instead, and own every thread (base/taskgroup.h, base/delayed_tasks.h, std::jthread)."
  exit 1
fi
echo "check-waits: ${#files[@]} source files, no semaphore, latch, barrier, stop_callback, atomic wait or detached thread"
