#!/usr/bin/env bash
# run-tests.sh BUILD KIND [ctest options...]
# Runs the tests of a sanitizer build (KIND: address or thread) with the
# options below and the leak suppressions of this folder (no other report
# has needed one). Every process writes its reports to
# BUILD/sanitizer-reports, so a report fails the run even where a test would
# not notice it (a child program's exit status it does not check).
set -euo pipefail
build=$1
kind=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
reports=$(cd "$build" && pwd)/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"

case $kind in
  address)
    # Whole stacks for every allocation (fast_unwind_on_malloc=0): the
    # suppressions name functions inside system libraries.
    export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$reports/asan"
    export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    ;;
  thread)
    export TSAN_OPTIONS="second_deadlock_stack=1:log_path=$reports/tsan"
    ;;
  *)
    echo "run-tests.sh: unknown sanitizer '$kind' (address or thread)" >&2
    exit 2
    ;;
esac

status=0
ctest --test-dir "$build" --output-on-failure "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "== $kind sanitizer reports in $reports:" >&2
  for report in "$reports"/*; do
    echo "-- $(basename "$report")" >&2
    cat "$report" >&2
  done
  status=1
fi
exit $status
