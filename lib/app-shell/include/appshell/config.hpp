// The compiled-in configuration an application hands to the shell, and the
// context the shell derives from it (policy text, hashes, assets).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "appshell/assets.hpp"

namespace appshell {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url = "index.html";  // path below the content origin (an embedded asset)
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  // A close request of the window's frame (its close button, Alt+F4, the
  // window manager) goes to the page as the event "close-requested" while the
  // page listens to it. The window then stays open only if the page holds the
  // request ("plugin:window|hold_close") within `close_hold_timeout`, and closes
  // when the page closes it ("plugin:window|close"), without asking again.
  bool page_confirms_close = false;
  std::chrono::milliseconds close_hold_timeout{3000};
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// One granted permission (or permission set) with its optional scope, for
// example the URL patterns the opener may open.
struct PermissionGrant {
  std::string identifier;
  std::vector<std::string> allow;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window labels
  std::vector<PermissionGrant> permissions;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// How events travel to the web views. Each view has its own queue, filled
// only with the events its page listens to, and one batch in flight: the
// next batch goes when the page has run the last one.
struct EventSettings {
  // Names that may be dropped when a page falls behind (a frame log, say):
  // they go first when a queue is full, and are the only ones dropped while
  // the page keeps up on average.
  std::vector<std::string> droppable;
  std::size_t max_queued_events = 50'000;        // per view
  std::size_t max_queued_bytes = 16 * 1024 * 1024;  // per view, event texts
  std::size_t max_batch_events = 1'000;
  std::size_t max_batch_bytes = 512 * 1024;
  // Losses and drops are logged, and losses reported to the page, at most
  // this often per view.
  std::chrono::milliseconds report_interval{1000};
  // What the report interval is measured on; empty: the steady clock. Tests
  // give a clock they move themselves. Called from any thread.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct Config {
  // The names a page or the system sees, all the application's own: pages
  // are served from <page_scheme>://<page_host>/, <ipc_scheme>: is reserved
  // for a fetch-based command transport, the page reaches native code
  // through window.<bridge_global>, and the bridge posts to the message
  // handler <message_handler>. make_context checks their form.
  std::string page_scheme;
  std::string page_host = "app";
  std::string ipc_scheme;
  std::string bridge_global;
  std::string message_handler;

  std::string product_name;
  std::string package_name;  // also names the data, cache and log folders
  std::string version;
  std::string identifier;  // reverse-DNS; the application id of a single instance
  // One instance per user session, found on the D-Bus session bus by
  // `identifier`: a second start raises the first one's window and ends. A
  // program started for automation runs beside any other; without a
  // session bus every start runs on its own (a note in the log says so).
  bool single_instance = false;
  std::string description;
  std::vector<std::string> authors;
  std::vector<WindowConfig> windows;
  std::vector<CspDirective> csp;
  // Directives that receive no generated hashes (a hash in style-src would
  // switch off its 'unsafe-inline').
  std::vector<std::string> csp_hash_exempt;
  std::vector<Capability> capabilities;
  UpdaterSettings updater;
  EventSettings events;
  // PNG bytes of the default window icon; empty: the icon theme's icon
  // named after the package.
  std::string window_icon_png;
  // No persistent web storage (tests).
  bool ephemeral_storage = false;
  // Whether the web views composite their layers with GL (WebKit's hardware
  // acceleration policy). Off, a page is painted by the processor into one
  // backing store: where the GL is Mesa's software renderer, each layer's
  // tiles and the renderer's caches otherwise live in the web process's
  // memory (over a hundred MiB for a page of dialogs, tabs and scrolling
  // lists). A view under automation composites all the same (a driver's
  // screenshots need it).
  bool accelerated_compositing = true;
  // Origins trusted besides the page origin: their pages may call the
  // bridge and receive events, and the windows navigate within them. Only a
  // plain http origin on the loopback address with an explicit port is
  // accepted: a development server, never a remote host.
  std::vector<std::string> trusted_origins;
  // Where the windows load their pages: empty for the embedded assets on
  // the page origin, or a development server (one of the trusted origins).
  std::string content_origin;
};

struct Context {
  Config config;
  AssetTable assets;
  std::string bridge_script;  // injected at document start
  std::string bridge_hash;    // its CSP source expression
  // Carried by every message of the top-level page's bridge: the script is
  // injected into the top frame only, so a message without it comes from
  // another frame.
  std::string bridge_key;

  // "<page_scheme>://<page_host>" and "<ipc_scheme>://localhost".
  std::string page_origin() const;
  std::string ipc_origin() const;
  // The page origin followed by the configured trusted origins.
  std::vector<std::string> trusted() const;
  // The origin the windows load their pages from.
  std::string pages_from() const;
  // True for the page origin itself and any URL below it.
  bool is_page_uri(std::string_view uri) const;

  // The policy sent with the asset at `path` (its own inline hashes added).
  std::string csp_for(std::string_view path) const;
  // True when `uri` lies on one of the trusted origins: the one check behind
  // the bridge, event delivery and navigation.
  bool trusts(std::string_view uri) const;
  // The address window `window` loads.
  std::string window_url(const WindowConfig& window) const;
};

// Checks the configuration against the assets and computes the bridge
// script and its hash.
tl::expected<Context, std::string> make_context(Config config, AssetTable assets);

// "'sha256-<base64>'" of `text`.
std::string sha256_source(std::string_view text);

// True for `origin` itself and any URL below it; "myapp://app.evil" or
// "http://127.0.0.1:14301" are other origins.
bool is_on_origin(std::string_view origin, std::string_view uri);

}  // namespace appshell
