#include "file_dialog.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "wm_protocols.hpp"

namespace vx40b::factory::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Windows come and go while they are looked at; such errors are expected.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    previous_handler_ = XSetErrorHandler(ignore_x_error);
    // Unmapped: it only owns and receives the selection.
    own_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    net_wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
    wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    net_wm_ping_ = XInternAtom(display_, "_NET_WM_PING", False);
  }
  ~XClient() {
    if (!display_) return;
    XDestroyWindow(display_, own_);
    XCloseDisplay(display_);
    XSetErrorHandler(previous_handler_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  explicit operator bool() const { return display_ != nullptr; }

  // The window manager's name for `window` (GTK sets both properties).
  std::string name(Window window) {
    std::string out;
    XTextProperty text{};
    if (XGetTextProperty(display_, window, &text, net_wm_name_) && text.value) {
      out.assign(reinterpret_cast<const char*>(text.value), text.nitems);
      XFree(text.value);
    } else if (char* plain = nullptr; XFetchName(display_, window, &plain) && plain) {
      out = plain;
      XFree(plain);
    }
    return out;
  }

  bool viewable(Window window) {
    XWindowAttributes attributes{};
    // A window that is already destroyed makes the call return 0, so it counts as not viewable,
    // just like an unmapped one.
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }

  // The viewable windows with a name, at any depth (a window manager, if
  // any, puts frames around them).
  std::vector<std::pair<Window, std::string>> named_windows() {
    std::vector<std::pair<Window, std::string>> out;
    collect(DefaultRootWindow(display_), out);
    return out;
  }

  std::optional<Window> find(const std::string& title) {
    for (const auto& [window, name] : named_windows())
      if (name == title) return window;
    return std::nullopt;
  }

  // Gives `window` the keyboard. Without a window manager nobody else does.
  bool focus(Window window, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    do {
      // The server rejects this while the window isn't viewable and the error is ignored, so
      // success is judged by asking for the focus afterwards. The loop body runs at least once,
      // even with a zero limit.
      XSetInputFocus(display_, window, RevertToParent, CurrentTime);
      XSync(display_, False);
      Window focused = 0;
      int revert = 0;
      XGetInputFocus(display_, &focused, &revert);
      // A toolkit may hand the focus on to a child window, which serves as well.
      if (focused == window || is_inside(focused, window)) return true;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return false;
  }

  // Waits until the program behind `window` has handled every event sent to
  // it before this call (the keys typed into it among them), however far
  // behind a busy machine leaves it: GDK answers a window manager's ping
  // only once it has dispatched what came before. False when no answer came
  // within `limit`; a window that has left one ping unanswered (one that
  // GDK does not own) is not asked again.
  bool caught_up(Window window, std::chrono::milliseconds limit) {
    if (window == unanswered_) return false;
    const Window root = DefaultRootWindow(display_);
    // GDK sends its answer to the root window, to whoever watches what
    // happens to the root's children.
    XSelectInput(display_, root, SubstructureNotifyMask);
    const long marker = static_cast<long>(++pings_);
    send_wm_protocol(display_, window, wm_protocols_, net_wm_ping_, marker, static_cast<long>(window));
    XFlush(display_);
    bool answered = false;
    const auto deadline = Clock::now() + limit;
    while (!answered && Clock::now() < deadline) {
      while (!answered && XPending(display_)) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) refuse(event.xselectionrequest);
        answered = event.type == ClientMessage && event.xclient.message_type == wm_protocols_ &&
                   event.xclient.data.l[0] == static_cast<long>(net_wm_ping_) && event.xclient.data.l[1] == marker;
      }
      if (!answered) std::this_thread::sleep_for(20ms);
    }
    XSelectInput(display_, root, NoEventMask);
    XSync(display_, False);
    if (!answered) unanswered_ = window;
    return answered;
  }

  // Takes the primary selection, so that a text read from it later comes
  // from whoever selected something after this.
  void own_selection() {
    XSetSelectionOwner(display_, XA_PRIMARY, own_, CurrentTime);
    // The keys travel over xdotool's own connection, so the claim has to reach the server before
    // they are sent.
    XSync(display_, False);
  }

  // The primary selection's text when someone else holds it. Each request
  // names its own property, so the answer to an earlier one that came after
  // its wait still finds its text there (one property for all let the next
  // request delete it, and every later read came back empty); any answer
  // tells what was selected once this client had taken the selection.
  std::optional<std::string> selection(std::chrono::milliseconds limit) {
    const Window owner = XGetSelectionOwner(display_, XA_PRIMARY);
    if (owner == None || owner == own_) return std::nullopt;
    const std::string name = "VX40B_TEST_SELECTION_" + std::to_string(++requests_);
    const Atom property = XInternAtom(display_, name.c_str(), False);
    XConvertSelection(display_, XA_PRIMARY, utf8_, property, own_, CurrentTime);
    XFlush(display_);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      while (XPending(display_)) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) refuse(event.xselectionrequest);
        if (event.type != SelectionNotify || event.xselection.requestor != own_) continue;
        if (event.xselection.property == None) return std::nullopt;  // refused: nothing selected
        const Atom answered = event.xselection.property;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> text;
        if (XGetWindowProperty(display_, own_, answered, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
          text = std::string(reinterpret_cast<const char*>(data), count);
        }
        if (data) XFree(data);
        return text;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  void collect(Window parent, std::vector<std::pair<Window, std::string>>& out) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
      // Skipping the whole subtree loses nothing, since a window is viewable only if all its
      // ancestors are mapped.
      if (!viewable(children[i])) continue;
      if (auto text = name(children[i]); !text.empty()) out.emplace_back(children[i], text);
      collect(children[i], out);
    }
    if (children) XFree(children);
  }

  bool is_inside(Window window, Window ancestor) {
    // Climbs from the window towards the root, at most 16 levels. None and PointerRoot are focus
    // states and not windows that could be queried.
    for (int depth = 0; window != None && window != PointerRoot && depth < 16; ++depth) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      if (parent == ancestor) return true;
      if (parent == root) return false;
      window = parent;
    }
    return false;
  }

  // Nobody should ask this window for the selection; if one does, it gets nothing.
  void refuse(const XSelectionRequestEvent& request) {
    XEvent answer{};
    answer.xselection.type = SelectionNotify;
    answer.xselection.requestor = request.requestor;
    answer.xselection.selection = request.selection;
    answer.xselection.target = request.target;
    // A property of None tells the requestor that the conversion was refused, so it need not wait
    // for data.
    answer.xselection.property = None;
    answer.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, &answer);
    XFlush(display_);
  }

  Display* display_ = nullptr;
  XErrorHandler previous_handler_ = nullptr;
  Window own_ = 0;
  Atom utf8_ = 0, net_wm_name_ = 0, wm_protocols_ = 0, net_wm_ping_ = 0;
  unsigned long requests_ = 0;
  unsigned long pings_ = 0;
  Window unanswered_ = None;
};

std::string quoted_names(XClient& x) {
  std::string out;
  for (const auto& [window, name] : x.named_windows()) out += (out.empty() ? "\"" : ", \"") + name + "\"";
  return out.empty() ? "none" : out;
}

bool keys(const char* xdotool, std::vector<std::string> args, std::string& problem) {
  // The program goes first, so args[1] is the xdotool subcommand named in the message; callers
  // must pass at least that.
  args.insert(args.begin(), xdotool);
  auto result = run(args, environment({}, {}), 30s);
  if (result.exit_code == 0) return true;
  problem = "xdotool " + args[1] + " failed" + (result.timed_out ? " (timed out)" : "") + ": " + result.err;
  return false;
}

// Sends `before`, types `text`, then selects the field's text: it becomes
// the primary selection, which shows what the program really got. True when
// that is `expected`; `seen` tells what it was otherwise.
bool type_checked(XClient& x, Window dialog, const char* xdotool, std::vector<std::string> before,
                  const std::string& text, const std::string& expected, Clock::time_point deadline, std::string& seen,
                  std::string& problem) {
  x.own_selection();
  if (!keys(xdotool, std::move(before), problem) ||
      !keys(xdotool, {"type", "--clearmodifiers", "--delay", "15", "--", text}, problem) ||
      !keys(xdotool, {"key", "--clearmodifiers", "ctrl+a"}, problem)) {
    return false;
  }
  // The keys reach the field only as fast as the program takes them; keys
  // sent again while it is still behind would land among them.
  x.caught_up(dialog, std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::max(Clock::duration::zero(), std::min(deadline, Clock::now() + 30s) - Clock::now())));
  std::optional<std::string> held;
  const auto typed_by = std::min(deadline, Clock::now() + 10s);
  for (auto reselect = Clock::now() + 1s;; std::this_thread::sleep_for(100ms)) {
    held = x.selection(2s);
    if (held == expected) return true;
    if (Clock::now() >= typed_by) break;
    // The selecting key itself may have come too early.
    if (Clock::now() >= reselect && !held) {
      if (!keys(xdotool, {"key", "--clearmodifiers", "ctrl+a"}, problem)) return false;
      reselect = Clock::now() + 1s;
    }
  }
  seen = held ? "\"" + *held + "\"" : "no selected text";
  problem = "it held " + seen;
  return false;
}

}  // namespace

DialogAnswer answer_file_dialog_within(const std::string& title, const std::filesystem::path& path, FileDialog kind,
                                       std::chrono::seconds limit, const char* xdotool) {
  DialogAnswer answer;
  XClient x;
  if (!x) {
    answer.problem = "no X display";
    return answer;
  }
  const auto deadline = Clock::now() + limit;
  std::optional<Window> dialog;
  while (!(dialog = x.find(title)) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  if (!dialog) {
    answer.problem = "it never appeared within " + std::to_string(limit.count()) + " s; the windows shown: " + quoted_names(x);
    return answer;
  }

  const std::string wanted = path.string();
  std::string last_text = "nothing";
  int tries = 0;
  bool confirmed = false;
  // What each try before the last ran into, for the failure's message.
  std::string earlier;
  while (Clock::now() < deadline) {
    if (tries > 0) earlier += (earlier.empty() ? "" : "; ") + std::to_string(tries) + ": " + answer.problem;
    ++tries;
    if (!x.focus(*dialog, 5s)) {
      if (!x.viewable(*dialog)) break;  // an earlier Return came through late
      answer.problem = "it did not take the keyboard";
      continue;
    }
    const std::string field = kind == FileDialog::Save ? "the name field" : "the location field";
    // The open dialog's location field opens on the path's leading slash,
    // with the slash in it. GTK drops keys that reach the new field before it
    // is realized, so the rest is typed only once the field has answered.
    std::string rest = wanted;
    if (kind == FileDialog::Open && rest.starts_with('/')) {
      if (!type_checked(x, *dialog, xdotool, {"key", "--clearmodifiers", "ctrl+a"}, "/", "/", deadline, last_text,
                        answer.problem)) {
        answer.problem = field + " never opened: " + answer.problem;
        continue;
      }
      rest.erase(0, 1);
    }
    if (!type_checked(x, *dialog, xdotool, {"key", "--clearmodifiers", rest.size() < wanted.size() ? "End" : "ctrl+a"},
                      rest, wanted, deadline, last_text, answer.problem)) {
      answer.problem = field + " held " + last_text + " after " + std::to_string(tries) + " tries";
      continue;
    }
    if (!keys(xdotool, {"key", "--clearmodifiers", "Return"}, answer.problem)) continue;
    confirmed = true;
    // GTK looks the file up before it answers, off its main loop; on a busy
    // machine that takes a while, and keys of a new try would cut it short.
    const auto closed_by = std::min(deadline, Clock::now() + 30s);
    while (x.viewable(*dialog) && Clock::now() < closed_by) std::this_thread::sleep_for(100ms);
    if (!x.viewable(*dialog)) break;
    answer.problem = "it stayed open after Return with " + field + " holding the path (" + std::to_string(tries) +
                     " tries); the windows shown: " + quoted_names(x);
  }
  if (!x.viewable(*dialog)) {
    answer.answered = confirmed;
    answer.problem = confirmed ? "" : "it closed before it was answered";
  } else if (!earlier.empty()) {
    answer.problem += " (the tries before: " + earlier + ")";
  }
  return answer;
}

}  // namespace vx40b::factory::testing
