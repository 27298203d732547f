/*
 * Picks a MIME type from a path's extension, ignoring case, with a generic binary type as the
 * fallback.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "appshell/assets.hpp"

namespace appshell {

std::string_view mime_type_for(std::string_view path) {
  // The size must equal the number of pairs: a spare slot would have an empty key and match a path
  // that ends in a dot.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
      {"html", "text/html"},          {"htm", "text/html"},
      {"js", "text/javascript"},      {"mjs", "text/javascript"},
      {"css", "text/css"},            {"json", "application/json"},
      {"map", "application/json"},    {"png", "image/png"},
      {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},           {"webp", "image/webp"},
      {"svg", "image/svg+xml"},       {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},          {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},            {"otf", "font/otf"},
      {"wasm", "application/wasm"},   {"txt", "text/plain"},
      {"csv", "text/csv"},            {"xml", "application/xml"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "a.b/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  // Taking unsigned char matters, because tolower is undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [key, type] : types) {
    if (key == ext) {
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace appshell
