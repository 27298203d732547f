// Finds the inline scripts and styles of an HTML document, whose hashes the
// page's policy must list for them to run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace appshell::tools {

struct InlineBlocks {
  std::vector<std::string> scripts;  // bodies of <script> elements without src
  std::vector<std::string> styles;   // bodies of <style> elements
};

InlineBlocks find_inline_blocks(std::string_view html);

}  // namespace appshell::tools
