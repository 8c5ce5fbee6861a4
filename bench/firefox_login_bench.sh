#!/usr/bin/env bash
# Key commands and wall time of a TLS client-certificate login in Firefox ESR, with every
# key command delayed by 10 ms (as a real USB key answers). The key holds one RSA-2048 key
# pair with its certificate (kavra-enrol); a brand-new profile has the module registered
# (modutil); the module reports a protected authentication path to Firefox, so the PIN is
# typed (xdotool) into the pinpad daemon's dialog. Counted on the virtual key service
# ("commands" of its status):
#   before the PIN: from the browser's start until the PIN is typed;
#   after the PIN:  from the PIN's Return until the server has sent the page,
# and the time of the second. Prints the rows in economy_bench's table format.
#
#   firefox_login_bench BUILD_DIR            (build/<preset>/bin/firefox_login_bench needs none)
#
# Options (environment): KAVRA_BENCH_DELAY_MS (default 10); KAVRA_BENCH_RUNS (logins, each
# with a fresh profile and the key plugged in again; default 3; the median is shown);
# KAVRA_BENCH_TRACE=FILE: one extra traced login (every module call and key command) kept
# in FILE, and the commands after the PIN listed with the module call that sent each.
# Needs a release build (a browser cannot load a sanitized module), Firefox ESR, Xvfb (or a
# display), xdotool and NSS's tools; exits 77 without them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../tests/browser/common.sh"
command -v firefox-esr >/dev/null || skip "firefox-esr is not installed"
delay=${KAVRA_BENCH_DELAY_MS:-10}
runs=${KAVRA_BENCH_RUNS:-3}
trace_out=${KAVRA_BENCH_TRACE:-}
[ -n "$trace_out" ] && trace_out=$(cd "$(dirname "$trace_out")" && pwd)/$(basename "$trace_out")

start_display
stage_installation
start_key
start_server
start_daemon >/dev/null
sim=("$inst/kavra-keysim" --runtime-dir "$KAVRA_RUNTIME_DIR")
module="$inst/libV8P11_ORBA_XJ.so"
registered=$module
tracing=

# Firefox's files stay in the run's directory.
export HOME="$tmp/home"
mkdir -p "$HOME"

# One login; appends "before after ms trailing" to file $2 (trailing: the commands in the 2 s
# after the page).
login() {
  local n=$1 prof="$tmp/profile$1"
  firefox_profile "$prof"
  modutil -dbdir "sql:$prof" -add "Kavra UKey" -libfile "$registered" -force >/dev/null
  # Plugged in again: no login left from the last run, a count from 0.
  "${sim[@]}" remove "$slot" >/dev/null
  slot=$("${sim[@]}" insert "$tmp/bank.db")
  if [ "$delay" -gt 0 ]; then "${sim[@]}" fault "$slot" delay "$delay" --times 0 >/dev/null; fi
  : >"$tmp/server.log"
  browser_log="$tmp/firefox$n.log"

  local c0 c1 c2 c3 t0 t1
  c0=$(key_commands)
  if [ -n "$tracing" ]; then wc -c <"$KAVRA_RUNTIME_DIR/Kavra_ORBA_XJ.log" >"$tmp/trace.start"; fi
  firefox-esr --no-remote --profile "$prof" --width 1024 --height 768 \
    "https://127.0.0.1:$port/" >"$browser_log" 2>&1 &
  local ff=$!
  pids+=("$ff")
  wait_pin_dialog
  sleep 0.5
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  xdotool type --delay 30 --window "$win" "$pin"
  c1=$(key_commands)
  if [ -n "$tracing" ]; then wc -c <"$KAVRA_RUNTIME_DIR/Kavra_ORBA_XJ.log" >"$tmp/trace.pin"; fi
  press_return "$win" '[ -s "$tmp/server.log" ]' || fail "the server saw no client certificate login"
  t0=$return_ms
  t1=$(now_ms)
  if [ -n "$tracing" ]; then wc -c <"$KAVRA_RUNTIME_DIR/Kavra_ORBA_XJ.log" >"$tmp/trace.page"; fi
  c2=$(key_commands)
  grep -q 'subject:.*commonName=Zhang San' "$tmp/server.log" || fail "the server saw no client certificate login"
  sleep 2
  c3=$(key_commands)
  kill "$ff" 2>/dev/null || true
  wait "$ff" 2>/dev/null || true
  echo "$((c1 - c0)) $((c2 - c1)) $((t1 - t0)) $((c3 - c2))" >>"$2"
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# A column of the runs: the median, and the range when the runs differ.
column() {
  local values m lo hi
  values=$(cut -d' ' -f"$1" "$tmp/runs")
  m=$(echo "$values" | median)
  lo=$(echo "$values" | sort -n | head -1)
  hi=$(echo "$values" | sort -n | tail -1)
  if [ "$lo" = "$hi" ]; then echo "$m"; else echo "$m ($lo-$hi)"; fi
}

: >"$tmp/runs"
for i in $(seq "$runs"); do
  login "$i" "$tmp/runs"
done

printf '| operation | key commands | target | ms at %d ms per command |\n|---|---|---|---|\n' "$delay"
printf '| Firefox ESR login: browser start to the PIN prompt | %s | <= 15 | |\n' "$(column 1)"
printf '| Firefox ESR login: PIN typed to the page served | %s | <= 12 | %s |\n' "$(column 2)" "$(column 3)"
trailing=$(column 4)
if [ "$trailing" != 0 ]; then printf '| Firefox ESR login: in the 2 s after the page | %s | | |\n' "$trailing"; fi
echo "(median of $runs logins, range in brackets; each a fresh profile, the key plugged in again)"

if [ -n "$trace_out" ]; then
  # The daemon reads the trace level when it starts: a second one, traced, for this login.
  # The module is registered behind a wrapper that writes each call's name into the same
  # log, one call at a time (as the module runs them anyway).
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  export KAVRA_TRACE_LEVEL=3
  start_daemon >/dev/null
  export KAVRA_CALL_LOG_MODULE=$module KAVRA_CALL_LOG="$KAVRA_RUNTIME_DIR/Kavra_ORBA_XJ.log"
  registered="$build/lib/libp11_call_log.so"
  [ -f "$registered" ] || fail "$registered is not built"
  touch "$KAVRA_RUNTIME_DIR/Kavra_ORBA_XJ.log"
  tracing=1
  login traced "$tmp/traced"
  read -r before after ms _ <"$tmp/traced"
  cp "$KAVRA_RUNTIME_DIR/Kavra_ORBA_XJ.log" "$trace_out"
  echo
  echo "Traced login: $before commands before the PIN, $after after it ($ms ms); trace in $trace_out."
  calls="$(dirname "${BASH_SOURCE[0]}")/trace_calls.py"
  echo "Key commands before the PIN, each with the call that sent it:"
  python3 "$calls" "$trace_out" "$slot" "$(cat "$tmp/trace.start")" "$(cat "$tmp/trace.pin")"
  echo "Key commands after the PIN:"
  python3 "$calls" "$trace_out" "$slot" "$(cat "$tmp/trace.pin")" "$(cat "$tmp/trace.page")"
fi
