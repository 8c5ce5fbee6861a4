#!/usr/bin/env bash
# Online-banking login in a real browser with the certificate on a virtual key.
#
#   browser_login.sh BUILD_DIR [SCREENSHOT_DIR]
#
# Stages the build's installation in a private directory, starts a virtual key service
# with a key enrolled by kavra-enrol, the pinpad daemon, and a local HTTPS server
# (127.0.0.1, TLS 1.2) that requires a client certificate from the demo authority. Firefox
# ESR, with the module in a fresh profile, opens the page; the module reports a protected
# authentication path, so the browser asks no PIN itself: the PIN is typed (xdotool) into
# the daemon's dialog. The page the server returns names the certificate's subject.
# Screenshots of the dialog and the page go to SCREENSHOT_DIR when given.
# Exit 77 (skipped) when no browser, Xvfb or xdotool is installed.
set -euo pipefail
build=$(cd "${1:?usage: browser_login.sh BUILD_DIR [SCREENSHOT_DIR]}" && pwd)
shots=${2:-}
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
command -v firefox-esr >/dev/null || skip "firefox-esr is not installed"
command -v xdotool >/dev/null || skip "xdotool is not installed"
command -v certutil >/dev/null && command -v modutil >/dev/null || skip "NSS tools are not installed"

tmp=$(mktemp -d /tmp/kavra-browser.XXXXXX)
chmod 700 "$tmp"
pids=()
xvfb_pid=
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${inst:-}" ] && "$inst/kavra-keysim" --runtime-dir "$tmp/run" stop >/dev/null 2>&1 || true
  sleep 0.3
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -f "$tmp/firefox.log" ]; then
    echo "--- firefox log (tail)"; tail -20 "$tmp/firefox.log"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || skip "no display and no Xvfb"
  for n in $(seq 140 160); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!; export DISPLAY=":$n"; sleep 1; break
    fi
  done
fi

echo "== staging the installation"
DESTDIR="$tmp/stage" cmake --install "$build" >/dev/null
inst="$tmp/stage/opt/apps/com.crv.orba/files/bin"
for f in libV8P11_ORBA_XJ.so kavra-keysim kavra-enrol KavraPinpadDaemon_ORBA_XJ libV8Pinpad_ORBA_XJ.so; do
  [ -e "$inst/$f" ] || { echo "FAIL: $f is not part of the installation"; exit 1; }
done
export KAVRA_INSTALL_DIR="$inst/"
export KAVRA_RUNTIME_DIR="$tmp/run"
mkdir -m 700 "$KAVRA_RUNTIME_DIR"

echo "== virtual key with an enrolled certificate"
"$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" serve >/dev/null
"$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" key create "$tmp/bank.db" --label "BANKKEY" >/dev/null
slot=$("$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" insert "$tmp/bank.db")
pin=${KAVRA_DEFAULT_USER_PIN:-271828}
KAVRA_PIN=$pin "$inst/kavra-enrol" --module "$inst/libV8P11_ORBA_XJ.so" --slot "$slot" enrol \
  --label "Online banking" --id 01 --cn "Zhang San" --ca-dir "$tmp/ca" --out "$tmp/user.pem" >/dev/null
echo "   $(openssl x509 -in "$tmp/user.pem" -noout -subject)"
# The enrolment logged the key in; a fresh insertion makes the browser's login ask again.
"$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" remove "$slot" >/dev/null
slot=$("$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" insert "$tmp/bank.db")

echo "== HTTPS server on 127.0.0.1 requiring a client certificate"
openssl req -new -newkey rsa:2048 -nodes -keyout "$tmp/srv.key" -subj "/CN=127.0.0.1" -out "$tmp/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tmp/srv.ext"
openssl x509 -req -in "$tmp/srv.csr" -CA "$tmp/ca/ca.crt" -CAkey "$tmp/ca/ca.key" -CAcreateserial \
  -days 2 -sha256 -extfile "$tmp/srv.ext" -out "$tmp/srv.pem" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 "$here/https_server.py" --port "$port" --cert "$tmp/srv.pem" --key "$tmp/srv.key" \
  --ca "$tmp/ca/ca.crt" --log "$tmp/server.log" >"$tmp/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q ready "$tmp/server.out" 2>/dev/null && break; sleep 0.1; done

echo "== pinpad daemon"
"$inst/KavraPinpadDaemon_ORBA_XJ" >"$tmp/daemon.log" 2>&1 &
daemon=$!
pids+=($daemon)
for _ in $(seq 100); do [ -S "$KAVRA_RUNTIME_DIR/.KavraPinPad_ORBA_XJ.sock" ] && break; sleep 0.1; done
[ -S "$KAVRA_RUNTIME_DIR/.KavraPinPad_ORBA_XJ.sock" ] || { cat "$tmp/daemon.log"; echo "FAIL: daemon did not start"; exit 1; }

echo "== Firefox ESR profile with the module"
prof="$tmp/profile"; mkdir "$prof"
certutil -N -d "sql:$prof" --empty-password
certutil -A -n democa -t "CT,C,C" -i "$tmp/ca/ca.crt" -d "sql:$prof"
modutil -dbdir "sql:$prof" -add "Kavra UKey" -libfile "$inst/libV8P11_ORBA_XJ.so" -force >/dev/null
cat >"$prof/user.js" <<'JS'
user_pref("security.default_personal_cert", "Select Automatically");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("browser.sessionstore.resume_from_crash", false);
JS

echo "== opening https://127.0.0.1:$port/"
firefox-esr --no-remote --profile "$prof" --width 1024 --height 768 \
  "https://127.0.0.1:$port/" >"$tmp/firefox.log" 2>&1 &
pids+=($!)

# The PIN dialog is a window of the daemon's process.
win=
for _ in $(seq 600); do
  win=$(xdotool search --onlyvisible --pid "$daemon" 2>/dev/null | head -1 || true)
  [ -n "$win" ] && break
  sleep 0.1
done
if [ -z "$win" ]; then
  [ -n "$shots" ] && mkdir -p "$shots" && import -window root "$shots/browser-failure.png"
  echo "FAIL: no PIN dialog of the pinpad daemon appeared"; cat "$tmp/server.log" 2>/dev/null; exit 1
fi
echo "   the daemon shows its PIN dialog (window $win: $(xdotool getwindowname "$win" 2>/dev/null || true))"
sleep 0.5
[ -n "$shots" ] && mkdir -p "$shots" && import -window root "$shots/browser-pin-dialog.png"
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool type --delay 60 --window "$win" "$pin"
xdotool key --window "$win" Return

for _ in $(seq 300); do grep -q 'subject:' "$tmp/server.log" 2>/dev/null && break; sleep 0.1; done
grep -q 'subject:.*commonName=Zhang San' "$tmp/server.log" \
  || { echo "FAIL: the server saw no client certificate login"; cat "$tmp/server.log" 2>/dev/null; exit 1; }
echo "   server: $(head -1 "$tmp/server.log")"
sleep 2
[ -n "$shots" ] && import -window root "$shots/browser-login-page.png" && echo "   screenshots in $shots"
echo "browser login: OK"
