#!/usr/bin/env bash
# Browser tests of the control page (node's test runner, playwright-core,
# Debian's chromium). The npm packages come from scripts/node-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x /usr/bin/chromium ] || { echo "chromium is missing: run scripts/deps-debian.sh" >&2; exit 1; }
[ -d panel/page/node_modules/playwright-core ] || scripts/node-deps.sh
npm --prefix panel/page test
