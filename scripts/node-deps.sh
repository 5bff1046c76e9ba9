#!/usr/bin/env bash
# npm packages of the control page (xterm) and of the browser tests, from the
# lock file only.
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in panel/page tests/e2e; do
  [ -f "$dir/package-lock.json" ] || continue
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
