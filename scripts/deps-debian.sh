#!/usr/bin/env bash
# Installs the Debian 12 packages both builds and the tests need
# (`--bench`: and the benchmarks' load tool).
# Quick when everything is there: it asks dpkg first and only then goes to apt.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++
  libboost-dev nlohmann-json3-dev libssl-dev zlib1g-dev libminizip-dev
  libturbojpeg0-dev libpng-dev libpugixml-dev libsqlite3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev
  # the Linux builds link with mold (cmake/linker.cmake falls back to lld,
  # then to the default linker, when it is missing)
  mold lld
  # Windows build: cross compiler, its zlib, the source unpacker used by
  # deps-windows.sh, nasm for libjpeg-turbo's SIMD code, and Wine to run tests.
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev nasm
  wine64 wine xvfb xauth
  # browser tests
  curl chromium
  # the Linux build's screen size comes from its X display through libX11
  libx11-6
  # network namespaces for the tests that start agents; nftables for lost
  # datagrams where the kernel has no netem
  iproute2 util-linux nftables
  # the media tool the tests run for real
  ffmpeg
  # the fast link's real client in the tests (kcp-go, built offline)
  golang-go golang-github-xtaci-kcp-dev
)
if [[ "${1:-}" == "--bench" ]]; then
  # The concurrent load for /v1/info (the Go references of bench/ref build
  # from the packages above).
  packages+=(wrk)
fi

# A node/npm from another source is fine; Debian's would clash with it.
if node --version >/dev/null 2>&1 && npm --version >/dev/null 2>&1; then
  :
else
  packages+=(nodejs npm)
fi

# One dpkg-query for all names: it lists only the packages it knows.
declare -A present=()
while read -r name status; do
  [[ $status == installed ]] && present[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${present[$p]:-} ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "deps-debian: all ${#packages[@]} packages present"
  exit 0
fi

if ((EUID == 0)); then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "deps-debian: need root (or sudo) to install: ${missing[*]}" >&2
  exit 1
fi

echo "deps-debian: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
echo "deps-debian: done"
