#!/usr/bin/env bash
# The built Kelvara.exe installed from a stray copy and uninstalled again,
# under Wine (upkeep_tests' InstallEndToEnd case). The installed agent runs
# whole, so the run gets a network namespace of its own with loopback only:
# its discovery beacons and account calls stay inside.
#
#   install_wine.sh UPKEEP_TESTS_EXE BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)

if [ -z "${KELVARA_INSTALL_NETNS:-}" ]; then
  # root makes the namespace directly; anyone else through a user namespace
  # that maps the user to itself (Wine wants its prefix's owner), keeping
  # the capabilities that bring loopback up.
  NS=(-n)
  [ "$(id -u)" = 0 ] || NS=(-c -n --keep-caps)
  unshare "${NS[@]}" true 2>/dev/null || {
    echo "install_wine: a network namespace is needed (unshare ${NS[*]})" >&2
    exit 77
  }
  # The prefix's Wine server, desktop and display serve every test beside
  # this one: started here, outside the namespace, by a program that only
  # lists its cases, they are found running from inside it.
  bash "$src/scripts/wine-run.sh" "$1" --gtest_list_tests >/dev/null
  exec unshare "${NS[@]}" env KELVARA_INSTALL_NETNS=1 bash "$0" "$@"
fi

IP=/usr/sbin/ip
[ -x "$IP" ] || IP=ip
"$IP" link set lo up
export KELVARA_BUILD_DIR=$2
exec bash "$src/scripts/wine-run.sh" "$1" --gtest_color=no --gtest_filter='InstallEndToEnd.*'
