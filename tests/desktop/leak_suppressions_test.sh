#!/usr/bin/env bash
# LeakSanitizer on a desktop: a Qt program ends without a leak report with the project's
# suppressions, which CTest sets, both on a bare X server (no session bus: the D-Bus
# library's failed autolaunch keeps its buffer) and in a desktop session (a session bus,
# the accessibility bridge on); a block the program itself loses is still reported, so
# the suppressions hide only third-party libraries.
#
#   leak_suppressions_test.sh PROBE
#
# Exit 77 (skipped) without X or dbus-daemon.
set -uo pipefail
probe=${1:?usage: leak_suppressions_test.sh PROBE}
skip() { echo "SKIPPED: $*"; exit 77; }
[ -n "${DISPLAY:-}" ] || skip "no X display"
command -v dbus-daemon >/dev/null || skip "no dbus-daemon"
case "${LSAN_OPTIONS:-}" in *suppressions=*) ;; *) echo "FAIL: LSAN_OPTIONS names no suppressions file"; exit 1 ;; esac

tmp=$(mktemp -d /tmp/kavra-leakprobe.XXXXXX)
bus_pid=
cleanup() { [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
dbus-daemon --session --fork --address="unix:path=$tmp/bus" --print-pid=1 >"$tmp/bus.pid" || skip "no session bus"
bus_pid=$(head -1 "$tmp/bus.pid")
mkdir -m 700 "$tmp/xdg"
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$tmp/xdg" HOME="$tmp"
bare=(env -u DBUS_SESSION_BUS_ADDRESS)
session=(env DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1)

fails=0 passes=0
# check NAME EXPECT(clean|own-leak) COMMAND...
check() {
  local name=$1 expect=$2; shift 2
  "$@" >"$tmp/$name.log" 2>&1
  local rc=$?
  if [ "$expect" = clean ] && [ "$rc" -eq 0 ] && ! grep -q 'LeakSanitizer' "$tmp/$name.log"; then
    echo "PASS: $name: no leak report"; passes=$((passes + 1))
  elif [ "$expect" = own-leak ] && [ "$rc" -ne 0 ] && grep -q 'LoseOwnBlock' "$tmp/$name.log" \
       && grep -q '4321 byte' "$tmp/$name.log"; then
    echo "PASS: $name: the program's own leak is reported"; passes=$((passes + 1))
  else
    sed -n '/LeakSanitizer/,/SUMMARY/p' "$tmp/$name.log" | head -40
    echo "FAIL: $name (exit $rc, expected $expect)"; fails=$((fails + 1))
  fi
}
check bare-x clean "${bare[@]}" "$probe"
check desktop-session clean "${session[@]}" "$probe"
check bare-x-own-leak own-leak "${bare[@]}" "$probe" --leak
check desktop-session-own-leak own-leak "${session[@]}" "$probe" --leak
echo "$passes passed, $fails failed"
[ "$fails" -eq 0 ]
