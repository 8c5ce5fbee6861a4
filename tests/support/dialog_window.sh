# Shell helpers for tests that drive a dialog on an X display. Source this file.

# dialog_window PID WATCHED_PID: prints the first visible window of process PID, waiting
# up to 30 s while WATCHED_PID (the program that asked for the dialog) runs; prints
# nothing when no window appears.
dialog_window() {
  local pid=$1 watched=$2 win=
  for _ in $(seq 300); do
    win=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    kill -0 "$watched" 2>/dev/null || break
    sleep 0.1
  done
  echo "$win"
}
