#include "appshell/config.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/core.hpp"

namespace appshell {

bool is_on_origin(std::string_view origin, std::string_view uri) {
  if (origin.empty() || !uri.starts_with(origin)) {
    return false;
  }
  auto rest = uri.substr(origin.size());
  // "vx40b://app.evil" or "vx40b://app:1" are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_app_origin(std::string_view uri) { return is_on_origin(PAGE_ORIGIN, uri); }

bool Context::trusts(std::string_view uri) const {
  const auto& origins = config.trusted_origins;
  return std::any_of(origins.begin(), origins.end(),
                     [uri](const std::string& origin) { return is_on_origin(origin, uri); });
}

std::string Context::window_url(const WindowConfig& window) const {
  return config.content_origin + "/" + window.url;
}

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
  if (rest.empty() || rest.size() > 5 || rest.front() == '0' ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(rest)) <= 65535;
}

std::optional<std::string> check_origins(const Config& config) {
  for (const auto& origin : config.trusted_origins) {
    if (origin != PAGE_ORIGIN && !is_loopback_http_origin(origin)) {
      return "trusted origin " + origin + " is neither the page origin nor an http origin on the loopback address";
    }
  }
  const auto& origins = config.trusted_origins;
  if (std::find(origins.begin(), origins.end(), config.content_origin) == origins.end()) {
    return "the windows load their pages from " + config.content_origin + ", which is not a trusted origin";
  }
  return std::nullopt;
}

}  // namespace

std::string Context::csp_for(std::string_view path) const {
  const Asset* asset = assets.find(path);
  auto exempt = [this](const std::string& name) {
    const auto& list = config.csp_hash_exempt;
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::string text;
  for (const auto& directive : config.csp) {
    std::vector<std::string> sources = directive.sources;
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

tl::expected<Context, std::string> detail::make_context_for(Config config, AssetTable assets,
                                                            std::string_view transport) {
  if (config.windows.empty()) {
    return tl::unexpected(std::string("the configuration has no window"));
  }
  if (auto problem = check_origins(config)) {
    return tl::unexpected(*problem);
  }
  // A development server serves the page itself; only the embedded assets
  // can be checked here.
  const bool embedded = config.content_origin == PAGE_ORIGIN;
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
  Context context{std::move(config), assets, {}, {}};
  context.bridge_script = detail::bridge_script(transport, context.config.version);
  context.bridge_hash = sha256_source(context.bridge_script);
  return context;
}

namespace detail {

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
  if (!is_app_origin(uri)) {
    return not_found(context);
  }
  std::string_view rest = uri.substr(PAGE_ORIGIN.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = percent_decode(rest);
  if (!path) {
    return not_found(context);
  }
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
  return {200,
          std::string(asset->mime),
          std::move(*body),
          {{"Content-Security-Policy", context.csp_for(*path)}, {"X-Content-Type-Options", "nosniff"}}};
}

}  // namespace detail
}  // namespace appshell
