#!/usr/bin/env bash
# Prints what polkit itself reads of one action: pkaction --verbose against a
# polkitd of its own, on a message bus of its own, that reads ACTIONS_DIR in place
# of the system's actions folder (bound over it in a private mount namespace, so
# the machine's polkit and its files are never touched).
#   polkit_probe.sh ACTIONS_DIR ACTION_ID
# Prints "skip: <why>" and exits 0 where that cannot be set up here.
set -uo pipefail
actions=$1 id=$2
polkitd=/usr/lib/polkit-1/polkitd
system_actions=/usr/share/polkit-1/actions
[[ $(id -u) -eq 0 ]] || { echo "skip: a private mount namespace needs root"; exit 0; }
for tool in unshare dbus-daemon pkaction; do
  command -v "$tool" > /dev/null || { echo "skip: no $tool"; exit 0; }
done
[[ -x $polkitd && -d $system_actions ]] || { echo "skip: no polkitd"; exit 0; }
work=$(mktemp -d /tmp/polkit-probe.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # polkitd drops to a user of its own, which must reach the bus
cat > "$work/bus.conf" << CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
CONF
export work actions id polkitd system_actions
timeout 60 unshare -m --propagation private bash -c '
  mount --bind "$actions" "$system_actions" || { echo "cannot bind $actions"; exit 1; }
  dbus-daemon --config-file="$work/bus.conf" --nofork 2> "$work/dbus.log" & bus=$!
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus
  for _ in $(seq 100); do [[ -S $work/bus ]] && break; sleep 0.05; done
  "$polkitd" --no-debug > "$work/polkitd.log" 2>&1 & daemon=$!
  status=1
  for _ in $(seq 50); do
    if timeout 5 pkaction --action-id "$id" --verbose > "$work/out" 2> "$work/err"; then
      status=0
      break
    fi
    sleep 0.1
  done
  kill -9 "$daemon" "$bus" 2> /dev/null
  wait "$daemon" "$bus" 2> /dev/null
  cat "$work/out"
  ((status == 0)) || cat "$work/err" "$work/polkitd.log"
  exit $status
'
