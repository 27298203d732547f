#include "frame_close.hpp"

#include <X11/Xlib.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "wm_protocols.hpp"

namespace vx40b::factory::testing {
namespace {

// Empty when the command cannot start or prints no number; parsing stops at the first word that
// isn't one.
std::vector<unsigned long> windows_of(pid_t pid, const char* xdotool) {
  std::string out;
  const std::string command = std::string(xdotool) + " search --pid " + std::to_string(pid) + " 2>/dev/null";
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  std::vector<unsigned long> ids;
  std::istringstream lines(out);
  for (unsigned long id; lines >> id;) ids.push_back(id);
  return ids;
}

}  // namespace

bool press_close_button(pid_t pid, const char* xdotool) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  bool sent = false;
  for (unsigned long id : windows_of(pid, xdotool)) {
    sent |= send_wm_protocol(display, id, protocols, delete_window, CurrentTime, 0);
  }
  XCloseDisplay(display);
  return sent;
}

}  // namespace vx40b::factory::testing
