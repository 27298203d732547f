#!/bin/sh
# Starts the tester simulator from a build tree, with the sample keypad, so
# the application can be tried without a tester. Builds nothing.
#   tools/run-simulator.sh BUILD_DIR [more vx40b-sim options]
set -eu

build=${1:?usage: tools/run-simulator.sh BUILD_DIR [vx40b-sim options]}
shift
here=$(cd "$(dirname "$0")" && pwd)
sim="$build/tools/vx40b-sim/vx40b-sim"
keypad="$here/vx40b-sim/keypads/sample-keypad.json"

if [ ! -x "$sim" ]; then
  echo "The simulator is not built yet ($sim is missing). Run 'make build' first." >&2
  exit 1
fi

cat <<'TEXT'
== VX40B tester simulator ==
A pretend VX40B tester is starting, with the sample keypad in reach:
2 LEDs, 1 short, mechanical keys K1 K2 K3 and touch keys T1 T2.

The next line shows its serial port ("port: /dev/pts/N"). Connect the
application to that port as you would to a real tester.

Then type a command and press Enter:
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
  quit                    stop (Ctrl-C works too)

Every frame the tester receives (rx) and sends (tx) is shown as it happens.

TEXT
exec "$sim" --keypad "$keypad" "$@"
