// The URL opener: hands mailto:, tel:, http: and https: URLs to the desktop's
// handler and shows files in their folder. The launcher is replaceable so
// that tests never start anything.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "appshell/plugin.hpp"

namespace appshell::opener {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Open `uri` with the desktop's default handler.
  virtual tl::expected<void, std::string> open_uri(const std::string& uri) = 0;
  // Show `path` selected in the file manager (or open its folder).
  virtual tl::expected<void, std::string> reveal(const std::string& path) = 0;
};

// The platform's launcher (GIO on Linux).
std::shared_ptr<Launcher> system_launcher();

// Schemes the opener hands out at all.
inline constexpr std::string_view OPENABLE_SCHEMES[] = {"mailto", "tel", "http", "https"};

// The lower-cased scheme of `url`, empty when it has none.
std::string scheme_of(std::string_view url);

// Glob match with '*' only ("https://*").
bool matches(std::string_view pattern, std::string_view text);

// Checks `url` against the openable schemes and, when `scope` is not empty,
// against its patterns; the error says why it was refused.
tl::expected<void, std::string> check_url(std::string_view url, std::span<const std::string> scope);

// Checks and opens; used by the plugin and by the window for external links.
tl::expected<void, std::string> open_url(Launcher& launcher, std::string_view url,
                                         std::span<const std::string> scope);

// Plugin "opener"; without a launcher it uses the platform's.
std::unique_ptr<Plugin> plugin(std::shared_ptr<Launcher> launcher = nullptr);

}  // namespace appshell::opener
