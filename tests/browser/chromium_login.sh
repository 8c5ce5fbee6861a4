#!/usr/bin/env bash
# Online-banking login in Chromium with the certificate on a virtual key, the module
# brought in the way the package does it: the session's autostart command registers it in
# the user's own NSS database (a fresh HOME here). Chromium shows its own unlock prompt for
# a token that needs a login and does not pass what is typed there to a token with a
# protected authentication path, so the module reports no such path to Chromium: the PIN is
# typed once, into Chromium's prompt, and the pinpad daemon (running) never shows a dialog.
# The certificate is chosen by the AutoSelectCertificateForUrls policy; the page the server
# returns names the certificate's subject.
#
#   chromium_login.sh BUILD_DIR [SCREENSHOT_DIR]
#
# Exit 77 (skipped) without Chromium, Xvfb, xdotool or NSS's tools, or when not root
# (the certificate policy lives in /etc/chromium/policies/managed).
set -euo pipefail
source "$(dirname "$0")/common.sh"
chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || skip "chromium is not installed"
[ "$(id -u)" -eq 0 ] || skip "the certificate policy goes to /etc/chromium/policies/managed: needs root"

start_display
stage_installation
start_key
start_server
start_daemon

echo "== session start: the autostart command registers the module"
export HOME="$tmp/home"
mkdir -m 700 "$HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
entry="$tmp/stage/etc/xdg/autostart/kavra-nssdb-register.desktop"
[ -f "$entry" ] || fail "no autostart entry for the registration"
command=$(sed -n 's/^Exec=//p' "$entry")
# The staged installation stands where the package installs.
command=${command/\/opt\/apps\/com.crv.orba\/files\/bin\//$inst/}
sh -c "$command" || fail "the autostart command failed"
db="$HOME/.local/share/pki/nssdb"
modutil -rawlist -dbdir "sql:$db" | grep -qF "library=\"$inst/libV8P11_ORBA_XJ.so\" name=\"Kavra UKey\"" \
  || fail "the module is not registered in $db"
echo "   registered in $db"
# The test server's certificate comes from the demo authority.
certutil -A -n democa -t "CT,C,C" -i "$tmp/ca/ca.crt" -d "sql:$db"

echo "== certificate chosen by policy"
policy_dir=/etc/chromium/policies/managed
made_dirs=()
for d in /etc/chromium /etc/chromium/policies "$policy_dir"; do [ -d "$d" ] || made_dirs=("$d" "${made_dirs[@]}"); done
mkdir -p "$policy_dir"
policy="$policy_dir/kavra-browser-test-$$.json"
remove_policy() {
  rm -f "$policy"
  local d
  for d in "${made_dirs[@]}"; do rmdir "$d" 2>/dev/null || true; done
}
on_exit remove_policy
printf '{"AutoSelectCertificateForUrls": ["{\\"pattern\\":\\"https://127.0.0.1:%s\\",\\"filter\\":{}}"]}\n' \
  "$port" >"$policy"

# Any window the daemon shows during the login is noted.
(while :; do w=$(daemon_window); [ -n "$w" ] && echo "$w" >>"$tmp/daemon-windows"; sleep 0.2; done) &
pids+=($!)

echo "== opening https://127.0.0.1:$port/ in a fresh profile"
browser_log="$tmp/chromium.log"
"$chromium" --no-sandbox --test-type --disable-background-networking --disable-component-update \
  --disable-sync --no-first-run --no-default-browser-check --password-store=basic \
  --user-data-dir="$tmp/chromium-profile" --window-size=1024,768 --window-position=0,0 \
  "https://127.0.0.1:$port/" >"$browser_log" 2>&1 &
pids+=($!)

# Chromium's unlock prompt is a window of its own.
prompt_title="Unlock Security Device"
prompt_windows() { xdotool search --onlyvisible --name "$prompt_title" 2>/dev/null || true; }
win=
for _ in $(seq 600); do
  win=$(prompt_windows | head -1)
  [ -n "$win" ] && break
  grep -q 'subject:' "$tmp/server.log" 2>/dev/null && fail "logged in without asking for the PIN"
  sleep 0.1
done
[ -n "$win" ] || fail "Chromium showed no unlock prompt"
echo "   Chromium asks for the PIN (window $win)"
sleep 0.5
screenshot chromium-pin-prompt.png
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool type --delay 60 "$pin"
xdotool key Return

for _ in $(seq 300); do
  grep -q 'subject:' "$tmp/server.log" 2>/dev/null && break
  [ -s "$tmp/daemon-windows" ] && fail "the pinpad daemon asks for the PIN a second time"
  sleep 0.1
done
expect_login
sleep 2
[ -z "$(prompt_windows)" ] || fail "Chromium asks for the PIN again"
[ ! -s "$tmp/daemon-windows" ] || fail "the pinpad daemon showed a dialog as well"
echo "   one PIN entry, in Chromium's prompt; no dialog of the daemon"
screenshot chromium-login-page.png
[ -n "$shots" ] && echo "   screenshots in $shots"
echo "chromium login: OK"
