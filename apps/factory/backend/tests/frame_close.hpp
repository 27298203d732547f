// What a window manager sends when the operator presses a window's close
// button (or Alt+F4): WM_DELETE_WINDOW over X11. Apart from the tests, since
// Xlib's macros clash with GoogleTest's names.
#pragma once

#include <sys/types.h>

namespace vx40b::factory::testing {

// Sends the close request to every X window of process `pid` (found by the
// _NET_WM_PID GTK sets); false when there was none or no display.
bool press_close_button(pid_t pid, const char* xdotool);

}  // namespace vx40b::factory::testing
