#!/bin/sh
# Runs a window test on a private X server. Without xvfb-run the test is told
# so and skips itself; everything else about the test is the same.
# -noreset: a test that restarts its program drops the server's last client for
# a moment, and a resetting server refuses the restarted program.
# Paint with Skia on the processor: a view under automation composites, and
# WebKit's painting on the GPU then runs on Mesa's software renderer, whose
# painting threads crashed the page's process now and then on a loaded machine
# (segfaults in swrast_dri and libLLVM, the window left blank mid-test). The
# program paints on the processor anyway when no automation asks for layers.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 1600x1000x24 -nolisten tcp -noreset" "$@"
fi
APPSHELL_NO_XVFB=1 exec "$@"
