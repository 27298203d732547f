#!/bin/sh
# run-fuzzer.sh FUZZER SECONDS ARTIFACTS CORPUS SEEDS
# A bounded libFuzzer run: new inputs go to CORPUS, the committed SEEDS are
# only read, a crashing input is written under ARTIFACTS. VX40B_FUZZ_SECONDS,
# when set, replaces SECONDS (make fuzz runs the same targets for longer).
set -eu
fuzzer=$1
seconds=${VX40B_FUZZ_SECONDS:-$2}
artifacts=$3
corpus=$4
seeds=$5
mkdir -p "$artifacts" "$corpus"
# -timeout: one input that takes this long is a hang, not a slow machine.
# The outer time-out only catches a fuzzer that stops honouring its own.
exec timeout -k 10 $((seconds + 300)) \
  "$fuzzer" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus" "$seeds"
