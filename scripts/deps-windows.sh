#!/usr/bin/env bash
# Cross-builds the static libraries of the Windows build (x86_64-w64-mingw32)
# from Debian's own source packages, at the versions the Linux build uses.
#
#   ${KELVARA_DEPS_ROOT:-~/.cache/kelvara-deps}/mingw64-<key>/   the libraries
#   ${KELVARA_DEPS_ROOT:-~/.cache/kelvara-deps}/mingw64          -> the current one
#
# The key comes from the source versions and the compiler, so a Debian update
# builds a fresh prefix beside the old one. A finished prefix has a stamp file
# and is never touched again.
#
# A cold build takes about 2 minutes on 8 idle cores (OpenSSL is most of it,
# about 7 CPU-minutes), so expect 4-5 minutes on 2 cores; the up-to-date check
# takes a fraction of a second.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
toolchain=$here/../cmake/toolchain-mingw.cmake
root=${KELVARA_DEPS_ROOT:-$HOME/.cache/kelvara-deps}
host=x86_64-w64-mingw32
sysroot=/usr/$host
# Bump when the way the libraries are built changes.
recipe=2

log() { printf 'deps-windows: %s\n' "$*"; }
die() { printf 'deps-windows: error: %s\n' "$*" >&2; exit 1; }

# Each source package is taken at the version of the host package built from it.
#   source package  host package
sources=(
  "openssl        libssl-dev"
  "libjpeg-turbo  libturbojpeg0-dev"
  "libpng1.6      libpng-dev"
  "pugixml        libpugixml-dev"
  "zlib           zlib1g-dev"
)

for tool in $host-gcc-posix $host-g++-posix $host-ar $host-ranlib $host-windres cmake ninja nasm perl dpkg-source; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing: run scripts/deps-debian.sh"
done
[[ -f $sysroot/lib/libz.a && -f $sysroot/include/zlib.h ]] ||
  die "mingw zlib is missing: run scripts/deps-debian.sh (libz-mingw-w64-dev)"

# One dpkg-query for all of them keeps the up-to-date check quick.
declare -A version=() installed=()
bins=()
for line in "${sources[@]}"; do
  read -r _ bin <<<"$line"
  bins+=("$bin")
done
while read -r bin v; do
  installed[$bin]=$v
done < <(dpkg-query -W -f='${Package} ${source:Version}\n' "${bins[@]}" libz-mingw-w64-dev 2>/dev/null || true)
keytext="recipe=$recipe"$'\n'
for line in "${sources[@]}"; do
  read -r src bin <<<"$line"
  v=${installed[$bin]:-}
  [[ -n $v ]] || die "$bin is not installed: run scripts/deps-debian.sh"
  version[$src]=$v
  keytext+="$src=$v"$'\n'
done
keytext+="libz-mingw-w64=${installed[libz-mingw-w64-dev]:-}"$'\n'
keytext+="gcc=$($host-gcc-posix -dumpfullversion)"$'\n'
key=$(printf '%s' "$keytext" | sha256sum | cut -c1-12)
prefix=$root/mingw64-$key
stamp=$prefix/.complete
link=$root/mingw64

point_link() {
  # Swap the stable link in one rename so readers never see it missing.
  ln -sfn "mingw64-$key" "$link.new.$$"
  mv -Tf "$link.new.$$" "$link"
}

if [[ -f $stamp ]]; then
  [[ $(readlink "$link" 2>/dev/null) == "mingw64-$key" ]] || point_link
  log "up to date: $link -> mingw64-$key"
  exit 0
fi

mkdir -p "$root"
# One builder at a time per deps root; a second caller waits and then finds the stamp.
exec 9>"$root/.lock"
flock 9
if [[ -f $stamp ]]; then
  [[ $(readlink "$link" 2>/dev/null) == "mingw64-$key" ]] || point_link
  log "up to date: $link -> mingw64-$key"
  exit 0
fi

start=$SECONDS
jobs=$(nproc)
work=$(mktemp -d "$root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
logs=$work/logs
mkdir -p "$logs"

# Runs a step with its output in a log file; shows the tail when it fails.
step() {
  local name=$1
  shift
  local t=$SECONDS
  if ! "$@" >"$logs/$name.log" 2>&1; then
    echo "deps-windows: step '$name' failed; last lines of its log:" >&2
    tail -n 40 "$logs/$name.log" >&2
    exit 1
  fi
  log "$name done ($((SECONDS - t)) s)"
}

if ((EUID == 0)); then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  sudo=(needs_root)
fi
needs_root() { die "need root (or sudo) to run: $*"; }

# apt-get source needs deb-src entries for the suites the machine already uses.
ensure_deb_src() {
  if [[ -n $(apt-cache showsrc --only-source pugixml 2>/dev/null) ]]; then
    return
  fi
  if [[ -z $(apt-get indextargets 'Created-By: Sources' 2>/dev/null) ]]; then
    local deb822=/etc/apt/sources.list.d/debian.sources
    if [[ -f $deb822 ]]; then
      log "adding deb-src entries (/etc/apt/sources.list.d/kelvara-src.sources)"
      sed -n -e 's/^Types:.*/Types: deb-src/' -e '/^#/!p' "$deb822" |
        "${sudo[@]}" tee /etc/apt/sources.list.d/kelvara-src.sources >/dev/null
    elif [[ -f /etc/apt/sources.list ]] && grep -q '^deb ' /etc/apt/sources.list; then
      log "adding deb-src entries (/etc/apt/sources.list.d/kelvara-src.list)"
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
        "${sudo[@]}" tee /etc/apt/sources.list.d/kelvara-src.list >/dev/null
    else
      die "no Debian apt sources found to derive deb-src entries from"
    fi
  fi
  step apt-update "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update
}

# Versions of a source package the index knows, newest first.
source_versions() {
  local v sorted=() i
  while read -r v; do
    i=0
    while ((i < ${#sorted[@]})) && dpkg --compare-versions "${sorted[i]}" ge "$v"; do
      ((i += 1))
    done
    [[ ${sorted[i]:-} == "$v" ]] && continue
    sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p')
  printf '%s\n' "${sorted[@]}"
}

# Fetches and unpacks one source package, preferring the installed version.
# A mirror may list a version whose files it no longer serves, so older
# versions are tried in turn. Prints the unpacked directory.
fetch_source() {
  local src=$1 want=${version[$1]} v d
  local out=$work/src/$src slog=$logs/source-$src.log
  for v in "$want" $(source_versions "$src"); do
    rm -rf "$out"
    mkdir -p "$out"
    if (cd "$out" && apt-get source -q "$src=$v") >>"$slog" 2>&1; then
      [[ $v == "$want" ]] || log "$src: $want is not served; using $v" >&2
      d=$(find "$out" -mindepth 1 -maxdepth 1 -type d | head -n1)
      [[ -n $d ]] || die "apt-get source $src=$v unpacked nothing"
      echo "$src $v" >>"$work/VERSIONS"
      echo "$d"
      return
    fi
  done
  tail -n 20 "$slog" >&2
  die "could not fetch the source of $src"
}

log "building into $prefix ($jobs jobs)"
cd "$work"
ensure_deb_src
rm -rf "${prefix:?}"
mkdir -p "$prefix"

declare -A dir=()
t=$SECONDS
for line in "${sources[@]}"; do
  read -r src _ <<<"$line"
  dir[$src]=$(fetch_source "$src")
done
log "sources fetched ($((SECONDS - t)) s)"

export KELVARA_WIN_PREFIX=$prefix
cmake_lib() {
  local name=$1 srcdir=$2
  shift 2
  step "$name-configure" cmake -S "$srcdir" -B "$work/build/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR:PATH=lib -Wno-dev \
    ${launcher:+-DCMAKE_C_COMPILER_LAUNCHER="${launcher[*]}" -DCMAKE_CXX_COMPILER_LAUNCHER="${launcher[*]}"} "$@"
  step "$name-build" cmake --build "$work/build/$name" -j "$jobs"
  step "$name-install" cmake --install "$work/build/$name"
}

# ccache, when present, makes a rebuild after a recipe or version bump quick.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(ccache)
  export CCACHE_BASEDIR=$work
fi

# OpenSSL bakes the folders it reads its config, engines and modules from into
# the library. Our install prefix is a Linux path that any Windows user could
# create on the system drive, so they get OpenSSL's Windows defaults, which
# only administrators can write.
win_openssldir="C:/Program Files/Common Files/SSL"
win_libdir="C:/Program Files/OpenSSL/lib"
build_openssl() {
  cd "${dir[openssl]}"
  # Only the libraries and headers: no apps, tests or manuals.
  CC=gcc-posix CXX=g++-posix AR=ar RANLIB=ranlib RC=windres \
    ./Configure mingw64 no-shared no-tests \
    --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib &&
    make -j"$jobs" build_libs CC="${launcher[*]} $host-gcc-posix" \
      OPENSSLDIR="$win_openssldir" ENGINESDIR="$win_libdir/engines-3" \
      MODULESDIR="$win_libdir/ossl-modules" &&
    make install_dev
}
step openssl build_openssl &
openssl_pid=$!

# The CMake libraries build while OpenSSL does.
(
  cmake_lib libjpeg-turbo "${dir[libjpeg-turbo]}" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF \
    -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
  cmake_lib libpng "${dir[libpng1.6]}" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY="$sysroot/lib/libz.a" -DZLIB_INCLUDE_DIR="$sysroot/include"
  cmake_lib pugixml "${dir[pugixml]}" -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF
) &
cmake_pid=$!

build_minizip() {
  local src=${dir[zlib]}/contrib/minizip obj=$work/build/minizip f
  mkdir -p "$obj" "$prefix/include/minizip" "$prefix/lib"
  for f in ioapi unzip zip iowin32; do
    "${launcher[@]}" $host-gcc-posix -O2 -Wall -I"$sysroot/include" -c "$src/$f.c" -o "$obj/$f.o" || return
  done
  rm -f "$prefix/lib/libminizip.a"
  $host-ar rcs "$prefix/lib/libminizip.a" "$obj"/*.o &&
    install -m 644 "$src"/{ioapi.h,unzip.h,zip.h,iowin32.h,crypt.h} "$prefix/include/minizip/"
}
# Failures wait for the builds beside them, so nothing still writes into the
# work folder when it is removed.
failed=0
(step minizip build_minizip) || failed=1
wait "$cmake_pid" || failed=1
wait "$openssl_pid" || failed=1
((failed == 0)) || die "a library failed to build (see above)"

# Only libraries and headers are wanted; drop the sample programs and manuals.
rm -rf "${prefix:?}/bin" "${prefix:?}/share"

# Header-only libraries for the cross build, without /usr/include on its path.
mkdir -p "$prefix/hdr"
ln -sfn /usr/include/boost "$prefix/hdr/boost"
ln -sfn /usr/include/nlohmann "$prefix/hdr/nlohmann"

cp "$work/VERSIONS" "$prefix/VERSIONS"
printf '%s' "$keytext" >"$prefix/KEY"
touch "$stamp"
point_link
log "done in $((SECONDS - start)) s: $link -> mingw64-$key"
