#!/usr/bin/env bash
# Browser tests against the real agent (Linux build).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d tests/e2e ] || ! ls tests/e2e/*.test.mjs >/dev/null 2>&1; then
  echo "no browser tests yet"
  exit 0
fi
[ -x /usr/bin/chromium ] || { echo "chromium is missing: run scripts/deps-debian.sh" >&2; exit 1; }
export KELVARA_AGENT="${KELVARA_AGENT:-$PWD/build/linux-asan/Kelvara}"
node --test --test-concurrency=2 tests/e2e/
