/*
 * Picks the last line with content from a program's output: "a\nfailed \n\n" gives "failed", and
 * text of only spaces and line ends gives an empty string.
 */
#include "appshell/updater/program.hpp"

namespace appshell::updater {

std::string last_line(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
  if (end == 0) return {};
  const auto newline = text.rfind('\n', end - 1);
  const auto begin = newline == std::string::npos ? 0 : newline + 1;
  return text.substr(begin, end - begin);
}

}  // namespace appshell::updater
