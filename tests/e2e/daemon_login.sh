#!/usr/bin/env bash
# pkcs11-tool logs in without a PIN: the module reports a protected authentication path,
# asks the pinpad daemon, and the PIN is typed (xdotool) into the daemon's dialog. OpenSC's
# PKCS#11 spy sits between pkcs11-tool and the module and records every call with its
# arguments: C_Login must carry no PIN, and the PIN's digits appear nowhere in the record.
#
#   daemon_login.sh BUILD_DIR
#
# Exit 77 (skipped) without X (DISPLAY), xdotool or the spy module.
set -euo pipefail
. "$(dirname "$0")/../support/dialog_window.sh"
build=$(cd "${1:?usage: daemon_login.sh BUILD_DIR}" && pwd)
spy=/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so
skip() { echo "SKIPPED: $*"; exit 77; }
[ -n "${DISPLAY:-}" ] || skip "no X display"
command -v xdotool >/dev/null || skip "no xdotool"
command -v pkcs11-tool >/dev/null || skip "no pkcs11-tool"
[ -e "$spy" ] || skip "no PKCS#11 spy module ($spy)"

tmp=$(mktemp -d /tmp/kavra-daemon-login.XXXXXX)
chmod 700 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${inst:-}" ] && "$inst/kavra-keysim" --runtime-dir "$tmp/run" stop >/dev/null 2>&1 || true
  sleep 0.3
  rm -rf "$tmp"
}
trap cleanup EXIT

DESTDIR="$tmp/stage" cmake --install "$build" >/dev/null
inst="$tmp/stage/opt/apps/com.crv.orba/files/bin"
export KAVRA_INSTALL_DIR="$inst/" KAVRA_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config"
mkdir -m 700 "$KAVRA_RUNTIME_DIR"
[ -f "$inst/fonts/conf.d/65-kavra-cjk-alias.conf" ] || true

"$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" serve >/dev/null
"$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" key create "$tmp/k.db" --label "SPYKEY" >/dev/null
slot=$("$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" insert "$tmp/k.db")
pin=${KAVRA_DEFAULT_USER_PIN:-271828}
KAVRA_PIN=$pin "$inst/kavra-enrol" --module "$inst/libV8P11_ORBA_XJ.so" --slot "$slot" enrol \
  --label "Spy test" --id 01 --cn "Li Si" --ca-dir "$tmp/ca" --out "$tmp/me.pem" >/dev/null
# The enrolment logged the key in; a fresh login must be asked for.
"$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" remove "$slot" >/dev/null
slot=$("$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR" insert "$tmp/k.db")

"$inst/KavraPinpadDaemon_ORBA_XJ" >"$tmp/daemon.log" 2>&1 &
daemon=$!; pids+=($daemon)
for _ in $(seq 100); do [ -S "$KAVRA_RUNTIME_DIR/.KavraPinPad_ORBA_XJ.sock" ] && break; sleep 0.1; done
[ -S "$KAVRA_RUNTIME_DIR/.KavraPinPad_ORBA_XJ.sock" ] || { cat "$tmp/daemon.log"; echo "FAIL: no daemon"; exit 1; }

printf 'pay 100 CNY\n' >"$tmp/data"
PKCS11SPY="$inst/libV8P11_ORBA_XJ.so" PKCS11SPY_OUTPUT="$tmp/spy.log" \
  pkcs11-tool --module "$spy" --slot "$slot" --login --sign --mechanism SHA256-RSA-PKCS --id 01 \
  -i "$tmp/data" -o "$tmp/data.sig" >"$tmp/tool.log" 2>&1 </dev/null &
tool=$!; pids+=($tool)

win=$(dialog_window "$daemon" "$tool")
[ -n "$win" ] || { cat "$tmp/tool.log"; echo "FAIL: the daemon showed no PIN dialog"; exit 1; }
echo "PASS: the daemon shows its PIN dialog"
sleep 0.3
answer() {
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  xdotool type --delay 50 --window "$win" "$pin"
  xdotool key --window "$win" Return
}
answer
# Digits that came before the dialog could take them are lost, and it takes no short PIN:
# still open 10 s later, the dialog is cleared and answered again (twice at most).
answers=1
for i in $(seq 300); do
  kill -0 "$tool" 2>/dev/null || break
  if [ $((i % 100)) -eq 0 ] && [ "$answers" -lt 3 ] && [ "$i" -lt 300 ] &&
     xdotool search --onlyvisible --pid "$daemon" 2>/dev/null | grep -qx "$win"; then
    xdotool key --window "$win" $(printf 'BackSpace %.0s' $(seq 16))
    answer
    answers=$((answers + 1))
  fi
  sleep 0.1
done
if kill -0 "$tool" 2>/dev/null; then
  kill "$tool" 2>/dev/null || true
  cat "$tmp/tool.log"; echo "FAIL: pkcs11-tool still waits after $answers answers to the PIN dialog"; exit 1
fi
if ! wait "$tool"; then cat "$tmp/tool.log"; echo "FAIL: pkcs11-tool did not sign"; exit 1; fi
echo "PASS: pkcs11-tool logged in through the daemon's dialog and signed"
openssl x509 -in "$tmp/me.pem" -pubkey -noout >"$tmp/me.pub"
openssl dgst -sha256 -verify "$tmp/me.pub" -signature "$tmp/data.sig" "$tmp/data" >/dev/null \
  || { echo "FAIL: the signature does not verify"; exit 1; }
echo "PASS: openssl verifies the signature"

grep -q 'C_Login' "$tmp/spy.log" || { echo "FAIL: the spy recorded no C_Login"; exit 1; }
login=$(awk '/C_Login/{p=1} p{print} /Returned/{if(p) exit}' "$tmp/spy.log")
echo "$login" | sed 's/^/    /'
if echo "$login" | grep -q 'pPin' && ! echo "$login" | grep -Eq 'pPin.*(NULL|0x0\b|\(nil\))|ulPinLen[^0-9]*0\b'; then
  echo "FAIL: C_Login carried a PIN"; exit 1
fi
if grep -q "$pin" "$tmp/spy.log" || grep -q "$(printf '%s' "$pin" | od -An -tx1 | tr -d ' \n')" "$tmp/spy.log"; then
  echo "FAIL: the PIN appears in what the module received"; exit 1
fi
echo "PASS: C_Login carried no PIN and the PIN's bytes never reached the module"
echo "3 passed, 0 failed"
