# Shared by the suites that run the real agent on a LAN of their own
# (sourced, not run). Each suite runs in a network namespace, so the agent
# broadcasts to no one, and a mount namespace, so its folders lie on
# volumes of the suite's own.

IP=/usr/sbin/ip

# lan_enter SCRIPT ARGS...: runs the script again inside fresh network and
# mount namespaces, once.
lan_enter() {
  [ -n "${KELVARA_LAN_NETNS:-}" ] && return 0
  local ns=(-n -m)
  [ "$(id -u)" = 0 ] || ns=(-r -n -m)
  exec unshare "${ns[@]}" --fork --kill-child env KELVARA_LAN_NETNS=1 bash "$@"
}

# lan_addresses ADDR...: loopback up, and each address (IPv4, /32) on one
# end of a veth pair, where the PC, the Mac and the other devices meet.
lan_addresses() {
  $IP link set lo up
  $IP link add kvlan0 type veth peer name kvlan1
  $IP link set kvlan0 up && $IP link set kvlan1 up
  local a
  for a in "$@"; do $IP addr add "$a/32" dev kvlan0; done
}

# lan_own_system_folder WORK: the system part's folder (ProgramData's on
# Windows, /var/lib/Kelvara here) holds the sign-in host's replay file,
# which every agent reads: one of the suite's own, below WORK, so agents
# that other runs start at the same time are not read.
lan_own_system_folder() {
  mkdir -p "$1/hostdata"
  if [ -d /var/lib/Kelvara ] || mkdir -p /var/lib/Kelvara 2>/dev/null; then
    mount --bind "$1/hostdata" /var/lib/Kelvara
  else
    mount -t tmpfs -o size=16m kvhostdata /var/lib && mkdir -p /var/lib/Kelvara
  fi
}
