// The compiled-in configuration an application hands to the shell, and the
// context the shell derives from it (policy text, hashes, assets).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "appshell/assets.hpp"

namespace appshell {

// The page is served from this scheme and origin; normally the only origin
// the bridge answers.
inline constexpr std::string_view PAGE_SCHEME = "vx40b";
inline constexpr std::string_view PAGE_HOST = "app";
inline constexpr std::string_view PAGE_ORIGIN = "vx40b://app";
// Embedded assets are served by the page scheme itself.
inline constexpr std::string_view ASSET_SCHEME = "vx40b";
inline constexpr std::string_view ASSET_ORIGIN = "vx40b://app";
// Reserved for a fetch-based command transport; registered so that nothing
// else can claim it, and it answers every request with 404 today.
inline constexpr std::string_view IPC_SCHEME = "vx40b-ipc";
inline constexpr std::string_view IPC_ORIGIN = "vx40b-ipc://localhost";

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url = "index.html";  // path below the content origin (an embedded asset)
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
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
  std::string windows_install_mode;
};

struct Config {
  std::string product_name;
  std::string package_name;  // also names the data, cache and log folders
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<std::string> authors;
  std::vector<WindowConfig> windows;
  std::vector<CspDirective> csp;
  // Directives that receive no generated hashes (a hash in style-src would
  // switch off its 'unsafe-inline').
  std::vector<std::string> csp_hash_exempt;
  std::vector<Capability> capabilities;
  UpdaterSettings updater;
  // PNG bytes of the default window icon; empty: the icon theme's icon
  // named after the package.
  std::string window_icon_png;
  // No persistent web storage (tests).
  bool ephemeral_storage = false;
  // The origins whose pages may call the bridge and receive events, and
  // within which the windows navigate. Besides the page origin only a plain
  // http origin on the loopback address with an explicit port is accepted:
  // a development server, never a remote host.
  std::vector<std::string> trusted_origins{std::string(PAGE_ORIGIN)};
  // Where the windows load their pages: the embedded assets on the page
  // origin, or a development server (one of the trusted origins).
  std::string content_origin{PAGE_ORIGIN};
};

struct Context {
  Config config;
  AssetTable assets;
  std::string bridge_script;  // injected at document start
  std::string bridge_hash;    // its CSP source expression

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

// True for `origin` itself and any URL below it; "vx40b://app.evil" or
// "http://127.0.0.1:14301" are other origins.
bool is_on_origin(std::string_view origin, std::string_view uri);
// True for the page origin itself and any URL below it.
bool is_app_origin(std::string_view uri);

}  // namespace appshell
