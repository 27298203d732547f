/*
 * Picks the user's cache folder from XDG_CACHE_HOME, then HOME, then the password database, and
 * appends the package's own subfolder without creating it.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "updater/paths.hpp"

namespace appshell::updater {

std::filesystem::path default_download_dir(const std::string& package) {
  std::filesystem::path cache;
  // An unset, empty or relative value is skipped; a relative one would depend on the working
  // directory.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    cache = std::filesystem::path(pw->pw_dir) / ".cache";
  } else {
    return {};  // no shared fallback: another user could own it
  }
  return cache / package / "updates";
}

}  // namespace appshell::updater
