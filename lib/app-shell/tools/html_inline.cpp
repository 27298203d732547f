/*
 * Scans HTML once from left to right and collects script and style bodies in document order. Tags
 * are searched in a lowercased copy, while attributes and bodies are cut from the original. An
 * unclosed comment, start tag or element ends the scan, and the blocks found so far are returned.
 */
#include "html_inline.hpp"

#include <algorithm>
#include <cctype>

namespace appshell::tools {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// True when the attribute list of a start tag names attribute `name`.
bool has_attribute(std::string_view attributes, std::string_view name) {
  std::string text = lower(attributes);
  std::size_t at = 0;
  while ((at = text.find(name, at)) != std::string::npos) {
    // For "src", "data-src" fails here because of the '-' before the match, and "srcset" fails the
    // end test below.
    bool starts = at == 0 || std::isspace(static_cast<unsigned char>(text[at - 1]));
    std::size_t after = at + name.size();
    bool ends = after == text.size() || text[after] == '=' || std::isspace(static_cast<unsigned char>(text[after])) ||
                text[after] == '/';
    if (starts && ends) {
      return true;
    }
    at = after;
  }
  return false;
}

}  // namespace

InlineBlocks find_inline_blocks(std::string_view html) {
  InlineBlocks blocks;
  // Lowercasing goes byte by byte and keeps the length, so offsets found here also fit html.
  const std::string text = lower(html);
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    if (text.compare(at, 4, "<!--") == 0) {
      auto end = text.find("-->", at + 4);
      if (end == std::string::npos) break;
      at = end + 3;
      continue;
    }
    const bool script = text.compare(at, 7, "<script") == 0;
    const bool style = text.compare(at, 6, "<style") == 0;
    const std::size_t name_end = at + (script ? 7 : 6);
    if ((!script && !style) || name_end >= text.size() ||
        !(std::isspace(static_cast<unsigned char>(text[name_end])) || text[name_end] == '>')) {
      ++at;
      continue;
    }
    auto open_end = text.find('>', name_end);
    if (open_end == std::string::npos) break;
    std::string_view attributes = html.substr(name_end, open_end - name_end);
    const std::string closing = script ? "</script" : "</style";
    auto close = text.find(closing, open_end + 1);
    if (close == std::string::npos) break;
    // The browser hashes the exact text between the tags.
    std::string body(html.substr(open_end + 1, close - open_end - 1));
    if (script && !has_attribute(attributes, "src")) {
      blocks.scripts.push_back(std::move(body));
    } else if (style) {
      blocks.styles.push_back(std::move(body));
    }
    // Scripts with src are also skipped whole, so a '<' inside any body never starts a match.
    at = close + closing.size();
  }
  return blocks;
}

}  // namespace appshell::tools
