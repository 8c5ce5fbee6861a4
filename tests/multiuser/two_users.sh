#!/usr/bin/env bash
# Two users on one machine, every runtime setting at its default (no KAVRA_RUNTIME_DIR,
# no XDG_RUNTIME_DIR): user A runs the pinpad daemon, the virtual key service and
# Keystead, then logs out (its programs get SIGTERM); user B runs the same; then A and B
# side by side; then B's service is killed (SIGKILL) and A tries to serve over its
# leftovers. Each program that refuses to start must say why on stderr, and nothing of
# one user may stop the other.
#
#   two_users.sh BUILD_DIR
#
# Runs as root in a mount namespace of its own with a private /tmp (the defaults of this
# test never meet the machine's), with two users it creates and removes. Exit 77
# (skipped) when not root or without an X display.
set -euo pipefail
build=$(cd "${1:?usage: two_users.sh BUILD_DIR}" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root: it creates two users and runs programs as them"
[ -n "${DISPLAY:-}" ] || skip "no X display"
for tool in useradd userdel setpriv unshare xdotool pgrep /usr/bin/python3; do
  command -v "$tool" >/dev/null || skip "no $tool"
done

if [ -z "${KAVRA_TWO_USERS_INNER:-}" ]; then
  exec env KAVRA_TWO_USERS_INNER=1 unshare --mount --propagation private bash "$0" "$@"
fi

# ---- a private /tmp, with the X server's sockets (and a build tree under /tmp) still in it --
side=$(mktemp -d /dev/shm/kavra-tmp.XXXXXX)
mount --bind /tmp "$side"
mount -t tmpfs -o mode=1777 tmpfs /tmp
for keep in /tmp/.X11-unix "$build"; do
  case "$keep" in /tmp/*)
    mkdir -p "$keep"
    mount --bind "$side/${keep#/tmp/}" "$keep" ;;
  esac
done

ua=kavra-mu-a
ub=kavra-mu-b
fail() { echo "FAIL: $*"; exit 1; }
cleanup() {
  set +e
  for u in $ua $ub; do pkill -KILL -u "$u" 2>/dev/null; done
  sleep 0.3
  for u in $ua $ub; do userdel "$u" >/dev/null 2>&1; done
  umount "$side" 2>/dev/null; rmdir "$side" 2>/dev/null
}
trap cleanup EXIT
for u in $ua $ub; do
  userdel "$u" >/dev/null 2>&1 || true   # left over by an interrupted run
  useradd --no-create-home --home-dir "/tmp/home-$u" --shell /bin/sh "$u"
  install -d -m 700 -o "$u" -g "$u" "/tmp/home-$u"
done
uid_a=$(id -u $ua); uid_b=$(id -u $ub)

# The build tree's bin directory is laid out as an installation (the daemon's tests use
# it so too); the users must be able to run what is in it.
inst=$build/bin
for prog in KavraPinpadDaemon_ORBA_XJ kavra-keysim Keystead openKeystead.sh libV8Pinpad_ORBA_XJ.so; do
  setpriv --reuid=$uid_a --regid=$(id -g $ua) --init-groups test -r "$inst/$prog" ||
    skip "$inst/$prog cannot be read by another user (a private build tree)"
done

# Runs a command as user $1 with a login-like environment and no runtime settings.
as() {
  local u=$1; shift
  setpriv --reuid="$(id -u "$u")" --regid="$(id -g "$u")" --init-groups \
    env -i HOME="/tmp/home-$u" USER="$u" LOGNAME="$u" PATH=/usr/bin:/bin DISPLAY="$DISPLAY" \
    LANG=C.UTF-8 KAVRA_INSTALL_DIR="$inst/" ASAN_OPTIONS=detect_leaks=0 "$@"
}
owner() { stat -c %U "$1"; }

# One request of user $1 to its daemon that needs no dialog (choose-file: one byte 0).
ping_daemon() {
  as "$1" /usr/bin/python3 - <<'PY'
import os, socket, struct, sys
d = os.environ.get("XDG_RUNTIME_DIR") or "/tmp/kavra-%d" % os.geteuid()
s = socket.socket(socket.AF_UNIX); s.settimeout(10)
s.connect(d + "/.KavraPinPad_ORBA_XJ.sock")
work = struct.unpack("<i", s.recv(4))[0]
s.sendall(bytes(248) + struct.pack("<II", 0, 5) + b"\0")
n = struct.unpack("<I", s.recv(4))[0]
sys.exit(0 if work == 0 and n == 1 and s.recv(1) == b"\0" else 1)
PY
}

# Starts user $1's daemon and Keystead in the background and checks they run.
declare -A daemon keystead launcher
start_desktop() {
  local u=$1 uid; uid=$(id -u "$u")
  as "$u" "$inst/KavraPinpadDaemon_ORBA_XJ" >"/tmp/daemon-$u.log" 2>&1 &
  daemon[$u]=$!
  local sock=/tmp/kavra-$uid/.KavraPinPad_ORBA_XJ.sock
  for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.1; done
  kill -0 "${daemon[$u]}" 2>/dev/null || { cat "/tmp/daemon-$u.log"; fail "$u: the daemon did not start"; }
  [ -S "$sock" ] || fail "$u: no daemon socket $sock"
  [ "$(owner "$sock")" = "$u" ] || fail "$u: $sock is not the user's"
  ping_daemon "$u" || fail "$u: the daemon did not answer its user"

  # Through its launcher, as the desktop starts it: Keystead ends when its starter does.
  as "$u" "$inst/openKeystead.sh" >"/tmp/keystead-$u.log" 2>&1 &
  launcher[$u]=$!
  local win=
  for _ in $(seq 300); do
    keystead[$u]=$(pgrep -u "$u" -x Keystead || true)
    [ -n "${keystead[$u]}" ] &&
      win=$(xdotool search --onlyvisible --pid "${keystead[$u]}" 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    kill -0 "${launcher[$u]}" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "${launcher[$u]}" 2>/dev/null; then
    local rc=0; wait "${launcher[$u]}" || rc=$?
    cat "/tmp/keystead-$u.log"; fail "$u: Keystead ended (status $rc)"
  fi
  [ -n "$win" ] || fail "$u: Keystead shows no window"
  grep -q "another instance" "/tmp/keystead-$u.log" && fail "$u: Keystead claims another instance runs"
  [ -e "/tmp/kavra-$uid/Keystead_ORBA_XJ" ] || fail "$u: no Keystead lock in its own directory"
  echo "ok: $u runs the daemon and Keystead"
}

# Starts user $1's virtual key service and inserts a key of that user.
start_keysim() {
  local u=$1
  as "$u" "$inst/kavra-keysim" serve 2>"/tmp/keysim-$u.err" || { cat "/tmp/keysim-$u.err"; fail "$u: the service did not start"; }
  [ "$(owner /tmp/.CRV_ORBA_XJ.sock)" = "$u" ] || fail "$u: the device-service socket is not the service's"
  [ -d "/tmp/kavra-$(id -u "$u")/keysim-state" ] || fail "$u: no state in the user's own directory"
  [ -e "/tmp/home-$u/k.db" ] || as "$u" "$inst/kavra-keysim" key create "/tmp/home-$u/k.db" --label "$u" >/dev/null
  as "$u" "$inst/kavra-keysim" list | grep -q "/tmp/home-$u/k.db" ||
    as "$u" "$inst/kavra-keysim" insert "/tmp/home-$u/k.db" >/dev/null
  as "$u" "$inst/kavra-keysim" list | grep -q "/tmp/home-$u/k.db" || fail "$u: the key is not inserted"
  echo "ok: $u runs the virtual key service"
}

# The user logs out: each of its programs gets SIGTERM and ends.
log_out() {
  local u=$1
  pkill -TERM -u "$u" || true
  for _ in $(seq 100); do pgrep -u "$u" >/dev/null || break; sleep 0.1; done
  pgrep -u "$u" >/dev/null && fail "$u: programs still run after SIGTERM"
  echo "ok: $u logged out"
}

# ---- A alone, then A leaves ----------------------------------------------------------------
start_keysim $ua
start_desktop $ua
# A second daemon of the same user refuses and says why.
set +e; as $ua "$inst/KavraPinpadDaemon_ORBA_XJ" >/tmp/second.out 2>&1; rc=$?; set -e
[ "$rc" = 255 ] || fail "a second daemon of $ua exited $rc"
grep -q "another instance runs" /tmp/second.out || { cat /tmp/second.out; fail "the second daemon said nothing"; }
log_out $ua
ls /tmp/.CRV_ORBA_XJ*.sock >/dev/null 2>&1 && fail "the service of $ua left its sockets after SIGTERM"
[ -e /tmp/.KavraPinPad_ORBA_XJ.lock ] && fail "a daemon lock in /tmp shared by all users"
[ -e /tmp/Keystead_ORBA_XJ ] && fail "a Keystead lock in /tmp shared by all users"
[ -e /tmp/keysim-state ] && fail "service state in /tmp shared by all users"

# ---- then B ----------------------------------------------------------------------------------
start_keysim $ub
start_desktop $ub

# ---- A again, side by side with B ------------------------------------------------------------
start_desktop $ua
ping_daemon $ub || fail "$ub's daemon stopped answering"
# The device service is one per machine: A's service refuses, names B's, and leaves it be.
set +e; as $ua "$inst/kavra-keysim" serve 2>/tmp/keysim-a2.err; rc=$?; set -e
[ "$rc" != 0 ] || fail "a second device service started beside $ub's"
grep -q "/tmp/.CRV_ORBA_XJ" /tmp/keysim-a2.err && grep -q "$ub" /tmp/keysim-a2.err ||
  { cat /tmp/keysim-a2.err; fail "the refusal does not name the socket and its user"; }
echo "ok: $ua's service refused: $(head -c 160 /tmp/keysim-a2.err)..."
as $ub "$inst/kavra-keysim" list | grep -q "/tmp/home-$ub/k.db" || fail "$ub's service lost its key"
[ "$(owner /tmp/.CRV_ORBA_XJ.sock)" = "$ub" ] || fail "$ub's socket was replaced"

# ---- B's service killed: its sockets stay behind in sticky /tmp ------------------------------
keysim_b=$(pgrep -u $ub -x kavra-keysim)
kill -KILL "$keysim_b"
for _ in $(seq 50); do kill -0 "$keysim_b" 2>/dev/null || break; sleep 0.1; done
[ -S /tmp/.CRV_ORBA_XJ.sock ] || fail "no leftover socket to test with"
set +e; as $ua "$inst/kavra-keysim" serve 2>/tmp/keysim-a3.err; rc=$?; set -e
[ "$rc" != 0 ] || fail "$ua's service started over $ub's leftovers"
grep -q "left over" /tmp/keysim-a3.err && grep -q "/tmp/.CRV_ORBA_XJ" /tmp/keysim-a3.err &&
  grep -q "$ub" /tmp/keysim-a3.err || { cat /tmp/keysim-a3.err; fail "the refusal does not name the file and its owner"; }
echo "ok: $ua's service refused over leftovers: $(head -c 160 /tmp/keysim-a3.err)..."
# Its owner starts again over its own leftovers, with its key.
start_keysim $ub
ping_daemon $ua || fail "$ua's daemon stopped answering"
ping_daemon $ub || fail "$ub's daemon stopped answering"
for u in $ua $ub; do kill -0 "${keystead[$u]}" 2>/dev/null || fail "$u's Keystead ended"; done
log_out $ua
log_out $ub
echo "two users: passed"
