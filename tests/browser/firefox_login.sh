#!/usr/bin/env bash
# Online-banking login in Firefox ESR with the certificate on a virtual key, the module
# brought in the way the package does it: its entry merged into Firefox's system policy
# file (/etc/firefox/policies/policies.json) beside an administrator's policy. A brand-new
# profile gets the module from the policy; the module reports a protected authentication
# path, so Firefox asks no PIN itself: the PIN is typed (xdotool) into the daemon's dialog.
# The page the server returns names the certificate's subject. Afterwards the package's
# removal step gives back the administrator's file, and the original file is restored.
#
#   firefox_login.sh BUILD_DIR [SCREENSHOT_DIR]
#
# Exit 77 (skipped) without Firefox ESR, Xvfb, xdotool or NSS's tools, or when not root
# (Firefox reads system policies from /etc only).
set -euo pipefail
source "$(dirname "$0")/common.sh"
command -v firefox-esr >/dev/null || skip "firefox-esr is not installed"
[ "$(id -u)" -eq 0 ] || skip "Firefox reads its system policies from /etc/firefox/policies only: needs root"

start_display
stage_installation
start_key
start_server
start_daemon

echo "== Firefox's system policies: an administrator's file, then the package's entry"
policy=/etc/firefox/policies/policies.json
saved=; made_dirs=()
for d in /etc/firefox /etc/firefox/policies; do [ -d "$d" ] || made_dirs=("$d" "${made_dirs[@]}"); done
if [ -e "$policy" ]; then saved="$tmp/policies.json.saved"; cp -a "$policy" "$saved"; fi
restore_policy() {
  if [ -n "$saved" ]; then cp -a "$saved" "$policy"; else rm -f "$policy"; fi
  local d
  for d in "${made_dirs[@]}"; do rmdir "$d" 2>/dev/null || true; done
}
on_exit restore_policy
mkdir -p /etc/firefox/policies
admin='{"policies": {"DisableTelemetry": true, "OverrideFirstRunPage": "", "OverridePostUpdatePage": ""}}'
printf '%s\n' "$admin" >"$policy"
"$inst/kavra-firefox-policy" add "$inst/libV8P11_ORBA_XJ.so"
python3 - "$policy" "$inst/libV8P11_ORBA_XJ.so" <<'PY' || fail "the policy file does not hold both policies"
import json, sys
p = json.load(open(sys.argv[1]))["policies"]
assert p["DisableTelemetry"] is True and p["SecurityDevices"]["Add"]["Kavra UKey"] == sys.argv[2], p
PY

echo "== a brand-new Firefox profile"
# The module comes from the policy.
prof="$tmp/profile"
firefox_profile "$prof"

echo "== opening https://127.0.0.1:$port/"
browser_log="$tmp/firefox.log"
firefox-esr --no-remote --profile "$prof" --width 1024 --height 768 \
  "https://127.0.0.1:$port/" >"$browser_log" 2>&1 &
pids+=($!)

# The PIN dialog is a window of the daemon's process.
wait_pin_dialog
grep -qF "library=$inst/libV8P11_ORBA_XJ.so" "$prof/pkcs11.txt" || fail "the policy did not load the module"
echo "   the policy loaded the module into the profile"
echo "   the daemon shows its PIN dialog (window $win: $(xdotool getwindowname "$win" 2>/dev/null || true))"
sleep 0.5
screenshot firefox-pin-dialog.png
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool type --delay 60 --window "$win" "$pin"
press_return "$win" '[ -s "$tmp/server.log" ]' || true

expect_login
sleep 2
screenshot firefox-login-page.png

echo "== removal: the package's entry goes, the administrator's policies stay"
"$inst/kavra-firefox-policy" remove
python3 - "$policy" "$admin" <<'PY' || fail "removal did not give back the administrator's policies"
import json, sys
assert json.load(open(sys.argv[1])) == json.loads(sys.argv[2])
PY
[ -n "$shots" ] && echo "   screenshots in $shots"
echo "firefox login: OK"
