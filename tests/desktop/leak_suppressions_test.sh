#!/usr/bin/env bash
# LeakSanitizer on a desktop: a Qt program run as on a Debian desktop (a session bus, the
# accessibility bridge on, the X display of the tests) ends without a leak report with the
# project's suppressions, which CTest sets; a block the program itself loses is still
# reported, so the suppressions hide only third-party libraries.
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
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR="$tmp" HOME="$tmp"

fails=0 passes=0
"$probe" >"$tmp/plain.log" 2>&1
rc=$?
if [ "$rc" -eq 0 ] && ! grep -q 'LeakSanitizer' "$tmp/plain.log"; then
  echo "PASS: no leak report from the desktop's libraries"; passes=$((passes + 1))
else
  sed -n '/LeakSanitizer/,/SUMMARY/p' "$tmp/plain.log" | head -60
  echo "FAIL: leak report (exit $rc) from a program that loses nothing of its own"; fails=$((fails + 1))
fi

"$probe" --leak >"$tmp/leak.log" 2>&1
rc=$?
if [ "$rc" -ne 0 ] && grep -q 'LoseOwnBlock' "$tmp/leak.log" && grep -q '4321 byte' "$tmp/leak.log"; then
  echo "PASS: the program's own leak is still reported"; passes=$((passes + 1))
else
  cat "$tmp/leak.log" | head -60
  echo "FAIL: the program's own leak was hidden (exit $rc)"; fails=$((fails + 1))
fi
echo "$passes passed, $fails failed"
[ "$fails" -eq 0 ]
