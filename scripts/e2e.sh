#!/usr/bin/env bash
# Browser tests of the control page (node's test runner, playwright-core,
# Debian's chromium).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x /usr/bin/chromium ] || { echo "chromium is missing: run scripts/deps-debian.sh" >&2; exit 1; }
npm --prefix panel/page ci --no-audit --no-fund --loglevel=error >/dev/null
npm --prefix panel/page test
