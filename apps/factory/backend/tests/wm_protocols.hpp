// A message of the window manager's protocols (WM_PROTOCOLS), sent to a
// client's window the way a window manager sends it: a close request, a
// ping. Only for the files that speak Xlib, apart from the tests, since
// Xlib's macros clash with GoogleTest's names.
#pragma once

#include <X11/Xlib.h>

namespace vx40b::factory::testing {

// Sends `protocol` with its two arguments to the client that made `window`;
// false when Xlib did not send it.
inline bool send_wm_protocol(Display* display, Window window, Atom protocols, Atom protocol, long first, long second) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(protocol);
  event.xclient.data.l[1] = first;
  event.xclient.data.l[2] = second;
  return XSendEvent(display, window, False, NoEventMask, &event) != 0;
}

}  // namespace vx40b::factory::testing
