#!/bin/sh
# Starts the tester simulator from a build tree, with the sample keypad, so
# the application can be tried without a tester. Builds nothing.
#   tools/run-simulator.sh [--window] BUILD_DIR [more vx40b-sim options]
# With --window (make try) the application's window starts too, listing the
# simulator's port in its port selector: a pseudo-terminal is on no system
# list, so the window is told of it (VX40B_SIM_PORTS, which only test and
# development builds read). The simulator reads its commands here and is
# stopped when the window closes.
set -eu

window=
if [ "${1:-}" = --window ]; then
  window=1
  shift
fi
build=${1:?usage: tools/run-simulator.sh [--window] BUILD_DIR [vx40b-sim options]}
shift
here=$(cd "$(dirname "$0")" && pwd)
sim="$build/tools/vx40b-sim/vx40b-sim"
app="$build/apps/factory/backend/vx40b-factory"
keypad="$here/vx40b-sim/keypads/sample-keypad.json"

if [ ! -x "$sim" ]; then
  echo "The simulator is not built yet ($sim is missing). Run 'make sim' or 'make try'." >&2
  exit 1
fi
if [ -n "$window" ] && [ ! -x "$app" ]; then
  echo "The application is not built yet ($app is missing). Run 'make try'." >&2
  exit 1
fi
if [ -n "$window" ] && ! grep -Eqi '^VX40B_SIMULATOR_PORTS:BOOL=(on|1|true|yes|y)$' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "The window of $build would not list the simulator's port: that build has VX40B_SIMULATOR_PORTS off," >&2
  echo "as Release builds do. Use a test build of its own, e.g. make try BUILD=build-try." >&2
  exit 1
fi

commands() {
  cat <<'TEXT'
Type a command and press Enter:
  insert, remove          put the keypad into the tester, take it out
  press K1, release K1    hold a key down, let it go (any key name above)
  tap K1                  press and release a key
  status                  what the tester is doing right now
  hangup                  pull the tester's cable (the application sees it go)
  comeback                plug it back in (on a new port, shown again)
  firmware 1.3.0          report another firmware version
  noise, damage           line noise on/off, one damaged frame
  stream 100000           load test: while the application scans mechanical
                          keys, 100000 key reports as fast as the port takes
                          them (stream 10000 500: one every 500 us); counted,
                          not printed; stream stop ends it early
  help                    all commands
TEXT
}

if [ -z "$window" ]; then
  cat <<'TEXT'
== VX40B tester simulator ==
A pretend VX40B tester is starting, with the sample keypad in reach:
2 LEDs, 1 short, mechanical keys K1 K2 K3 and touch keys T1 T2.

The next line shows its serial port ("port: /dev/pts/N"). The system lists
no pseudo-terminal, so a window started by 'make run' does not offer it:
'make try' starts the simulator together with a window that does. A window
of a test or development build started by hand with
VX40B_SIM_PORTS=/dev/pts/N lists it too.

TEXT
  commands
  cat <<'TEXT'
  quit                    stop (Ctrl-C works too)

Every frame the tester receives (rx) and sends (tx) is shown as it happens.

TEXT
  exec "$sim" --keypad "$keypad" "$@"
fi

# ---- the simulator and the window ---------------------------------------------
log="$build/try-window.log"
work=$(mktemp -d "${TMPDIR:-/tmp}/vx40b-try-XXXXXX")
# The window is given the link, which the simulator keeps on its current
# port (after a comeback too).
link="$work/tester"
sim_pid=
app_pid=
finish() {
  [ -z "$app_pid" ] || kill -TERM "$app_pid" 2>/dev/null || true
  [ -z "$sim_pid" ] || kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
# Ctrl-C or the terminal's end stops both; the wait below returns at once.
interrupted=
trap 'interrupted=1' INT TERM HUP

cat <<TEXT
== VX40B Factory with the tester simulator ==
The application's window opens next to a pretend VX40B tester with the
sample keypad in reach: 2 LEDs, 1 short, mechanical keys K1 K2 K3 and touch
keys T1 T2.

1. In the window's status bar open the port list, choose the port marked
   "VX40B simulator" (or keep "Auto-detect VX40B") and press Connect.
2. Test a keypad: type the simulator's commands here (insert, tap K1, ...)
   while the window's Test or Discovery tab waits for them.
3. Close the window: the simulator stops with it.

The window's own messages go to $log.

TEXT
commands
cat <<'TEXT'
  quit                    stop the simulator (the window stays)

Every frame the tester receives (rx) and sends (tx) is shown as it happens.

TEXT

# A command started in the background of a script reads from /dev/null
# unless told otherwise: the simulator reads this terminal.
exec 3<&0
"$sim" --keypad "$keypad" --port-link "$link" "$@" <&3 3<&- &
sim_pid=$!
tries=0
until [ -L "$link" ]; do
  [ -z "$interrupted" ] || exit 130
  kill -0 "$sim_pid" 2>/dev/null || { echo "the simulator ended before its port was there" >&2; exit 1; }
  tries=$((tries + 1))
  [ $tries -lt 150 ] || { echo "the simulator's port did not appear" >&2; exit 1; }
  sleep 0.2
done

VX40B_SIM_PORTS="$link" "$app" </dev/null >"$log" 2>&1 3<&- &
app_pid=$!
status=0
wait "$app_pid" || status=$?
[ -z "$interrupted" ] || exit 130
app_pid=
if [ $status -ne 0 ]; then
  echo "The window ended with status $status; the end of $log:" >&2
  tail -n 5 "$log" >&2
  exit $status
fi
