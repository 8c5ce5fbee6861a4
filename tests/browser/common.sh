# Shared part of the browser login tests (sourced): the staged installation, a virtual key
# with a certificate enrolled by kavra-enrol, the pinpad daemon and a local HTTPS server
# (127.0.0.1, TLS 1.2) that requires a client certificate from the demo authority.
#
# The caller sets `browser_log` (the browser's output, shown on failure) and calls, in order:
#   start_display; stage_installation; start_key; start_server; start_daemon
# and may add clean-up commands with `on_exit 'command'`. Sets: build, shots, here, tmp,
# inst, slot, pin, port, daemon.
build=$(cd "${1:?usage: $0 BUILD_DIR [SCREENSHOT_DIR]}" && pwd)
shots=${2:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
  echo "FAIL: $*"
  [ -n "$shots" ] && mkdir -p "$shots" && import -window root "$shots/browser-failure.png" 2>/dev/null
  [ -f "${tmp:-}/server.log" ] && cat "$tmp/server.log"
  exit 1
}
command -v xdotool >/dev/null || skip "xdotool is not installed"
command -v certutil >/dev/null && command -v modutil >/dev/null || skip "NSS tools are not installed"

tmp=$(mktemp -d /tmp/kavra-browser.XXXXXX)
chmod 700 "$tmp"
pids=()
exit_hooks=()
xvfb_pid=
on_exit() { exit_hooks+=("$1"); }
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${inst:-}" ] && "$inst/kavra-keysim" --runtime-dir "$tmp/run" stop >/dev/null 2>&1 || true
  sleep 0.3
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  local h
  for h in "${exit_hooks[@]}"; do eval "$h" || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -f "${browser_log:-/nonexistent}" ]; then
    echo "--- browser log (tail)"; tail -20 "$browser_log"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

start_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  command -v Xvfb >/dev/null || skip "no display and no Xvfb"
  local n
  for n in $(seq 140 160); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!; export DISPLAY=":$n"; sleep 1; return 0
    fi
  done
  skip "no free display number"
}

stage_installation() {
  echo "== staging the installation"
  DESTDIR="$tmp/stage" cmake --install "$build" >/dev/null
  inst="$tmp/stage/opt/apps/com.crv.orba/files/bin"
  local f
  for f in libV8P11_ORBA_XJ.so kavra-keysim kavra-enrol KavraPinpadDaemon_ORBA_XJ libV8Pinpad_ORBA_XJ.so \
           kavra-firefox-policy kavra-nssdb-register; do
    [ -e "$inst/$f" ] || fail "$f is not part of the installation"
  done
  export KAVRA_INSTALL_DIR="$inst/"
  export KAVRA_RUNTIME_DIR="$tmp/run"
  mkdir -m 700 "$KAVRA_RUNTIME_DIR"
}

start_key() {
  echo "== virtual key with an enrolled certificate"
  local sim=("$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR")
  "${sim[@]}" serve >/dev/null
  "${sim[@]}" key create "$tmp/bank.db" --label "BANKKEY" >/dev/null
  slot=$("${sim[@]}" insert "$tmp/bank.db")
  pin=${KAVRA_DEFAULT_USER_PIN:-271828}
  KAVRA_PIN=$pin "$inst/kavra-enrol" --module "$inst/libV8P11_ORBA_XJ.so" --slot "$slot" enrol \
    --label "Online banking" --id 01 --cn "Zhang San" --ca-dir "$tmp/ca" --out "$tmp/user.pem" >/dev/null
  echo "   $(openssl x509 -in "$tmp/user.pem" -noout -subject)"
  # The enrolment logged the key in; a fresh insertion makes the browser's login ask again.
  "${sim[@]}" remove "$slot" >/dev/null
  slot=$("${sim[@]}" insert "$tmp/bank.db")
}

start_server() {
  echo "== HTTPS server on 127.0.0.1 requiring a client certificate"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$tmp/srv.key" -subj "/CN=127.0.0.1" -out "$tmp/srv.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tmp/srv.ext"
  openssl x509 -req -in "$tmp/srv.csr" -CA "$tmp/ca/ca.crt" -CAkey "$tmp/ca/ca.key" -CAcreateserial \
    -days 2 -sha256 -extfile "$tmp/srv.ext" -out "$tmp/srv.pem" 2>/dev/null
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  python3 "$here/https_server.py" --port "$port" --cert "$tmp/srv.pem" --key "$tmp/srv.key" \
    --ca "$tmp/ca/ca.crt" --log "$tmp/server.log" >"$tmp/server.out" 2>&1 &
  pids+=($!)
  local _
  for _ in $(seq 50); do grep -q ready "$tmp/server.out" 2>/dev/null && break; sleep 0.1; done
}

start_daemon() {
  echo "== pinpad daemon"
  "$inst/KavraPinpadDaemon_ORBA_XJ" >"$tmp/daemon.log" 2>&1 &
  daemon=$!
  pids+=($daemon)
  local sock="$KAVRA_RUNTIME_DIR/.KavraPinPad_ORBA_XJ.sock" _
  for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
  [ -S "$sock" ] || { cat "$tmp/daemon.log"; fail "daemon did not start"; }
}

# A brand-new Firefox profile in directory $1 that trusts the demo authority (for the test
# server's certificate), picks the client certificate itself and shows no first-run pages.
firefox_profile() {
  mkdir "$1"
  certutil -N -d "sql:$1" --empty-password
  certutil -A -n democa -t "CT,C,C" -i "$tmp/ca/ca.crt" -d "sql:$1"
  cat >"$1/user.js" <<'JS'
user_pref("security.default_personal_cert", "Select Automatically");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("app.update.enabled", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("browser.sessionstore.resume_from_crash", false);
JS
}

# A visible window of the daemon's process, or nothing.
daemon_window() { xdotool search --onlyvisible --pid "$daemon" 2>/dev/null | head -1 || true; }

# Waits up to 60 s for the daemon's PIN dialog; sets win to its window.
wait_pin_dialog() {
  local _
  win=
  for _ in $(seq 600); do
    win=$(daemon_window)
    [ -n "$win" ] && return 0
    sleep 0.1
  done
  fail "no PIN dialog of the pinpad daemon appeared"
}

# The commands the key in $slot has answered since it was inserted.
key_commands() {
  "$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" status "$slot" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["commands"])'
}

now_ms() { local t=${EPOCHREALTIME//[.,]/}; echo $((10#$t / 1000)); }

# Presses Return in the daemon's PIN dialog $1 (the PIN $pin typed) and waits up to 30 s
# until the shell condition $2 holds. A Return the dialog missed (seen on a loaded machine:
# 3 s later the dialog is still up and the key has answered nothing since) is pressed again,
# twice at most, after the field is cleared and the PIN typed again (digits that came before
# the dialog could take them are lost as well, and it takes no short PIN). Sets return_ms:
# the time of the last press (ms). Fails when $2 never held.
press_return() {
  local win=$1 condition=$2 before presses=0 _
  before=$(key_commands)
  while :; do
    return_ms=$(now_ms)
    xdotool key --window "$win" Return
    presses=$((presses + 1))
    for _ in $(seq 300); do
      eval "$condition" && return 0
      sleep 0.01
    done
    if [ "$presses" -lt 3 ] && [ -n "$(daemon_window)" ] && [ "$(key_commands)" = "$before" ]; then
      xdotool key --window "$win" $(printf 'BackSpace %.0s' $(seq 16))
      xdotool type --delay 60 --window "$win" "$pin"
      continue
    fi
    for _ in $(seq 2700); do
      eval "$condition" && return 0
      sleep 0.01
    done
    return 1
  done
}

# Waits until the server has seen the client certificate of the enrolled key.
expect_login() {
  local _
  for _ in $(seq 300); do grep -q 'subject:' "$tmp/server.log" 2>/dev/null && break; sleep 0.1; done
  grep -q 'subject:.*commonName=Zhang San' "$tmp/server.log" 2>/dev/null \
    || fail "the server saw no client certificate login"
  echo "   server: $(head -1 "$tmp/server.log")"
}

screenshot() {
  [ -n "$shots" ] || return 0
  mkdir -p "$shots" && import -window root "$shots/$1"
}
