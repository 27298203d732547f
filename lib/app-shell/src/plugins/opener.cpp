/*
 * Opens URLs and reveals files through a Launcher, for script commands and for native callers of
 * open_url. A URL must have an openable scheme, contain no line break and match the scope if there
 * is one; a refusal comes back as text and the launcher is not called. The plugin turns the
 * launcher's result into a resolve or a reject. setup has to run before the commands, because it
 * may be what supplies the launcher.
 */
#include "appshell/opener.hpp"

#include <algorithm>
#include <cctype>

namespace appshell::opener {

std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return {};
  }
  std::string scheme(url.substr(0, colon));
  // The casts to unsigned char matter: passing a negative char to isalpha or isalnum is undefined.
  bool valid = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
               std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                 return std::isalnum(c) || c == '+' || c == '-' || c == '.';
               });
  if (!valid) {
    return {};
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

// The star is the one special character; it matches a run of characters, slashes included, or
// nothing. The whole text must match, and case counts.
bool matches(std::string_view pattern, std::string_view text) {
  // Iterative glob with backtracking to the last star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers where the star is and lets it match nothing at first.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. For
      // "a*c" on "abcc" the star first takes "b", then "bc", and the final "c" matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // The text is used up, so what remains of the pattern must be stars, which can match nothing.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

tl::expected<void, std::string> check_url(std::string_view url, std::span<const std::string> scope) {
  const std::string scheme = scheme_of(url);
  if (scheme.empty()) {
    return tl::unexpected("refused to open " + std::string(url) + ": not a URL");
  }
  // The message below spells out the schemes by hand and has to be kept in step with
  // OPENABLE_SCHEMES.
  if (std::find(std::begin(OPENABLE_SCHEMES), std::end(OPENABLE_SCHEMES), scheme) == std::end(OPENABLE_SCHEMES)) {
    return tl::unexpected("refused to open " + std::string(url) + ": " + scheme +
                          " URLs are not opened (only mailto:, tel:, http: and https:)");
  }
  if (url.find_first_of("\r\n") != std::string_view::npos) {
    return tl::unexpected("refused to open " + std::string(url) + ": line breaks in a URL");
  }
  if (!scope.empty() &&
      std::none_of(scope.begin(), scope.end(), [url](const std::string& pattern) { return matches(pattern, url); })) {
    return tl::unexpected("refused to open " + std::string(url) + ": not allowed by the opener scope");
  }
  return {};
}

tl::expected<void, std::string> open_url(Launcher& launcher, std::string_view url, std::span<const std::string> scope) {
  if (auto ok = check_url(url, scope); !ok) {
    return ok;
  }
  return launcher.open_uri(std::string(url));
}

namespace {

class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(std::shared_ptr<Launcher> launcher) : launcher_(std::move(launcher)) {}

  std::string name() const override { return "opener"; }

  std::vector<Command> commands() override {
    return {
        {"open_url", "opener:allow-open-url",
         [this](CommandCall& call) {
           auto url = argument<std::string>(call.args, call.command, "url");
           auto ok = open_url(*launcher_, url, call.scope);
           ok ? (void)call.resolver.resolve(nullptr) : (void)call.resolver.reject(ok.error());
         }},
        {"reveal_item_in_dir", "opener:allow-reveal-item-in-dir",
         [this](CommandCall& call) {
           auto path = argument<std::string>(call.args, call.command, "path");
           auto ok = launcher_->reveal(path);
           ok ? (void)call.resolver.resolve(nullptr) : (void)call.resolver.reject(ok.error());
         }},
    };
  }

  std::vector<std::string> permissions() const override {
    return {"opener:allow-open-url", "opener:allow-reveal-item-in-dir"};
  }
  std::vector<PermissionSet> permission_sets() const override {
    return {{"opener:default", {"opener:allow-open-url", "opener:allow-reveal-item-in-dir"}}};
  }

  // A launcher given to the constructor becomes the shared one; without it the plugin adopts the
  // shared one.
  void setup(const AppHandle&, Services& services) override {
    // The window's own link handling uses the same launcher.
    if (launcher_) {
      services.launcher = launcher_;
    } else {
      launcher_ = services.launcher;
    }
  }

 private:
  std::shared_ptr<Launcher> launcher_;
};

}  // namespace

std::unique_ptr<Plugin> plugin(std::shared_ptr<Launcher> launcher) {
  return std::make_unique<OpenerPlugin>(std::move(launcher));
}

}  // namespace appshell::opener
