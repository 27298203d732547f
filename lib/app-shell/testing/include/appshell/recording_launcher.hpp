// A URL opener launcher for tests: records what it was asked to open and
// starts nothing.
#pragma once

#include <string>
#include <vector>

#include "appshell/opener.hpp"

namespace appshell::testing {

class RecordingLauncher : public opener::Launcher {
 public:
  tl::expected<void, std::string> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
  tl::expected<void, std::string> reveal(const std::string& path) override {
    revealed.push_back(path);
    return {};
  }
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
};

}  // namespace appshell::testing
