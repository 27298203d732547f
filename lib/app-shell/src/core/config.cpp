/*
 * Turns a configuration and its embedded assets into a checked Context, then answers from it which
 * addresses are trusted, where a navigation may go, and which bytes and policy a page request
 * gets. make_context_for is the gate: it checks names, origins, windows and policy, and then draws
 * the key, builds the bridge script around it and hashes that script. The later functions lean on
 * those checks; serve_asset, for one, takes the first window without asking whether there is one.
 */
#include "appshell/config.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include <sodium.h>

#include "core/core.hpp"

namespace appshell {

bool is_on_origin(std::string_view origin, std::string_view uri) {
  if (origin.empty() || !uri.starts_with(origin)) {
    return false;
  }
  auto rest = uri.substr(origin.size());
  // "myapp://app.evil" or "myapp://app:1" are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string Context::page_origin() const { return config.page_scheme + "://" + config.page_host; }

std::string Context::ipc_origin() const { return config.ipc_scheme + "://localhost"; }

// The page origin comes first, whether or not it is configured; check_origins accepts it in the
// configured list as well, so it can occur twice.
std::vector<std::string> Context::trusted() const {
  std::vector<std::string> origins{page_origin()};
  origins.insert(origins.end(), config.trusted_origins.begin(), config.trusted_origins.end());
  return origins;
}

std::string Context::pages_from() const {
  return config.content_origin.empty() ? page_origin() : config.content_origin;
}

bool Context::is_page_uri(std::string_view uri) const { return is_on_origin(page_origin(), uri); }

bool Context::trusts(std::string_view uri) const {
  if (is_page_uri(uri)) {
    return true;
  }
  const auto& origins = config.trusted_origins;
  return std::any_of(origins.begin(), origins.end(),
                     [uri](const std::string& origin) { return is_on_origin(origin, uri); });
}

std::string Context::window_url(const WindowConfig& window) const { return pages_from() + "/" + window.url; }

namespace {

// "http://127.0.0.1:<port>" or "http://[::1]:<port>", nothing more. A name
// such as localhost is left out: what it resolves to is not ours to decide.
bool is_loopback_http_origin(std::string_view origin) {
  std::string_view rest;
  for (std::string_view prefix : {"http://127.0.0.1:", "http://[::1]:"}) {
    if (origin.starts_with(prefix)) {
      rest = origin.substr(prefix.size());
      break;
    }
  }
  // rest is still empty when neither prefix matched, so one test covers a foreign origin and a
  // missing port. Five digits at most keep std::stoi in range: "99999" converts and then fails the
  // comparison below. Refusing a leading zero also rules out port 0.
  if (rest.empty() || rest.size() > 5 || rest.front() == '0' ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(rest)) <= 65535;
}

// Non-empty; the first character a letter or one of `first`, the others
// letters, digits or one of `rest`.
bool plain_name(std::string_view text, std::string_view first, std::string_view rest) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || !(letter(text[0]) || first.find(text[0]) != std::string_view::npos)) {
    return false;
  }
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return letter(c) || digit(c) || rest.find(c) != std::string_view::npos; });
}

bool lower_case(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The shell's names end up in URLs, a signal name and page scripts: only
// plain forms, and no scheme that already means something to the engine.
std::optional<std::string> check_names(const Config& config) {
  for (const auto* scheme : {&config.page_scheme, &config.ipc_scheme}) {
    static const std::set<std::string, std::less<>> taken{"http",  "https", "file", "data", "about", "blob",
                                                         "javascript", "ws", "wss", "ftp", "mailto", "tel"};
    // The set holds lower-case names; "HTTP" is not found in it and is refused by the case test
    // alone.
    if (!plain_name(*scheme, "", "+-.") || !lower_case(*scheme) || taken.contains(*scheme)) {
      return "\"" + *scheme + "\" cannot serve as a URI scheme of the shell";
    }
  }
  if (config.page_scheme == config.ipc_scheme) {
    return "the page scheme and the IPC scheme must differ";
  }
  if (!plain_name(config.page_host, "0123456789", "-") || !lower_case(config.page_host)) {
    return "\"" + config.page_host + "\" cannot serve as the page host";
  }
  if (!plain_name(config.bridge_global, "_$", "_$")) {
    return "\"" + config.bridge_global + "\" cannot serve as the bridge's global name";
  }
  if (!plain_name(config.message_handler, "_", "_")) {
    return "\"" + config.message_handler + "\" cannot serve as the message handler's name";
  }
  return std::nullopt;
}

std::optional<std::string> check_origins(const Config& config, const std::string& page_origin) {
  for (const auto& origin : config.trusted_origins) {
    if (origin != page_origin && !is_loopback_http_origin(origin)) {
      return "trusted origin " + origin + " is neither the page origin nor an http origin on the loopback address";
    }
  }
  const auto& origins = config.trusted_origins;
  // The page origin needs no entry in the list. Any other content origin does, or on_message would
  // refuse the commands of the very pages the windows show.
  if (!config.content_origin.empty() && config.content_origin != page_origin &&
      std::find(origins.begin(), origins.end(), config.content_origin) == origins.end()) {
    return "the windows load their pages from " + config.content_origin + ", which is not a trusted origin";
  }
  return std::nullopt;
}

// 128 random bits as hex.
std::string random_key() {
  // A return of 1 means that the library was initialised before, which is fine; failure is
  // negative.
  if (sodium_init() < 0) {
    throw std::runtime_error("no random source for the bridge key");
  }
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 gives "a7", so 16 bytes make 32 characters.
    key.push_back(digits[b >> 4]);
    key.push_back(digits[b & 15]);
  }
  return key;
}

}  // namespace

// Writes the configured directives in order, adding hashes to script-src and style-src where these
// are configured. A path without an asset still gets a policy, with the bridge's hash alone:
// "default-src 'self'" and "script-src 'self'" become "default-src 'self'; script-src 'self' H",
// where H is bridge_hash.
std::string Context::csp_for(std::string_view path) const {
  const Asset* asset = assets.find(path);
  auto exempt = [this](const std::string& name) {
    const auto& list = config.csp_hash_exempt;
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::string text;
  for (const auto& directive : config.csp) {
    std::vector<std::string> sources = directive.sources;
    // Browsers ignore 'unsafe-inline' in a directive that also holds a hash, so a policy that
    // relies on it has to list the directive as exempt.
    if (directive.name == "script-src" && !exempt(directive.name)) {
      sources.push_back(bridge_hash);
      if (asset) {
        sources.insert(sources.end(), asset->script_hashes.begin(), asset->script_hashes.end());
      }
    }
    if (directive.name == "style-src" && !exempt(directive.name) && asset) {
      sources.insert(sources.end(), asset->style_hashes.begin(), asset->style_hashes.end());
    }
    if (!text.empty()) {
      text += "; ";
    }
    text += directive.name;
    for (const auto& source : sources) {
      text += " " + source;
    }
  }
  return text;
}

// Returns the first problem found. Labels must be unique because capabilities are matched to
// windows by label. A directive given twice is refused because browsers heed the first and ignore
// the second.
tl::expected<Context, std::string> detail::make_context_for(Config config, AssetTable assets,
                                                            std::string_view transport) {
  if (config.windows.empty()) {
    return tl::unexpected(std::string("the configuration has no window"));
  }
  if (auto problem = check_names(config)) {
    return tl::unexpected(*problem);
  }
  const std::string page_origin = config.page_scheme + "://" + config.page_host;
  if (auto problem = check_origins(config, page_origin)) {
    return tl::unexpected(*problem);
  }
  // A development server serves the page itself; only the embedded assets
  // can be checked here.
  const bool embedded = config.content_origin.empty() || config.content_origin == page_origin;
  std::set<std::string> labels;
  for (const auto& window : config.windows) {
    if (!labels.insert(window.label).second) {
      return tl::unexpected("window label " + window.label + " is used twice");
    }
    if (embedded && !assets.find("/" + window.url)) {
      return tl::unexpected("window " + window.label + " shows " + window.url + ", which is not an embedded asset");
    }
    if (window.width < window.min_width || window.height < window.min_height) {
      return tl::unexpected("window " + window.label + " is smaller than its minimum size");
    }
  }
  std::set<std::string> names;
  for (const auto& directive : config.csp) {
    if (!names.insert(directive.name).second) {
      return tl::unexpected("policy directive " + directive.name + " is given twice");
    }
  }
  if (config.csp.empty()) {
    return tl::unexpected(std::string("the configuration has no content-security policy"));
  }
  // config is moved from here, so the lines below read context.config. The script and its hash
  // start empty and are filled in this order: the script contains the key, and the hash covers the
  // finished script.
  Context context{std::move(config), assets, {}, {}, random_key()};
  context.bridge_script = detail::bridge_script(transport, context.config.bridge_global, context.bridge_key,
                                                context.config.version);
  context.bridge_hash = sha256_source(context.bridge_script);
  return context;
}

namespace detail {

// A trusted address stays in its own window; a request to open it in a new one is blocked. For the
// others the scheme decides: "MAILTO:x" is cut at the colon and lowered to "mailto", which goes to
// another program if the user clicked. Without a colon the scheme is empty and the address is
// blocked.
Navigation classify_navigation(const Context& context, std::string_view uri, bool new_window, bool user_gesture) {
  if (context.trusts(uri)) {
    return new_window ? Navigation::block : Navigation::allow;
  }
  auto colon = uri.find(':');
  std::string scheme(uri.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  bool openable = scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
  // Only a person's click may send them to another program; a script
  // redirect or an iframe may not.
  return openable && user_gesture ? Navigation::external : Navigation::block;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, and one broken escape fails the whole text. "%41" gives 4 * 16 + 1 = 65, "A";
// "%2541" gives "%41", as the decoded percent sign is not looked at again; "%4" ends too early and
// "%zz" has no hex value, so both give nothing.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

AssetResponse not_found(const Context& context) {
  return {404, "text/plain", "not found", {{"Content-Security-Policy", context.csp_for("")}}};
}

}  // namespace

AssetResponse serve_asset(const Context& context, std::string_view uri) {
  if (!context.is_page_uri(uri)) {
    return not_found(context);
  }
  std::string_view rest = uri.substr(context.page_origin().size());
  // The query and fragment are cut off before decoding, so an escaped question mark stays in the
  // path: "/a%3Fb?c" looks up "/a?b".
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = percent_decode(rest);
  if (!path) {
    return not_found(context);
  }
  // The bare origin and "/" both stand for the first window's page.
  if (path->empty() || *path == "/") {
    *path = "/" + context.config.windows.front().url;
  }
  const Asset* asset = context.assets.find(*path);
  if (!asset) {
    return not_found(context);
  }
  auto body = decompress(*asset);
  if (!body) {
    return {500, "text/plain", "damaged asset", {}};
  }
  // csp_for gets the same decoded path as the lookup, so the policy carries the hashes of the
  // asset being sent. nosniff holds the engine to the given type.
  return {200,
          std::string(asset->mime),
          std::move(*body),
          {{"Content-Security-Policy", context.csp_for(*path)}, {"X-Content-Type-Options", "nosniff"}}};
}

}  // namespace detail
}  // namespace appshell
