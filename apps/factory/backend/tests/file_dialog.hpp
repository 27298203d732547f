// GTK's file chooser dialogs in the window tests, answered the way an
// operator types a path. Apart from the tests, like frame_close.hpp, since
// Xlib's macros clash with GoogleTest's names.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace vx40b::factory::testing {

enum class FileDialog { Open, Save };

struct DialogAnswer {
  bool answered = false;
  std::string problem;  // what went wrong, with what the screen showed
};

// Waits for the dialog titled `title`, gives it the keyboard, types `path`
// (the open dialog's location field, the save dialog's name field), checks
// that the field holds exactly `path`, confirms, and waits until the dialog
// has gone. A busy program may drop keys that arrive while it is still
// building the dialog, so each try is checked and repeated until `limit`.
DialogAnswer answer_file_dialog_within(const std::string& title, const std::filesystem::path& path, FileDialog kind,
                                       std::chrono::seconds limit, const char* xdotool);

// The same as an assertion; the screen goes to `screenshot` when it fails.
inline ::testing::AssertionResult answer_file_dialog(const std::string& title, const std::filesystem::path& path,
                                                     FileDialog kind, const std::string& screenshot = {},
                                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto answer = answer_file_dialog_within(title, path, kind, limit, XDOTOOL_BINARY);
  if (answer.answered) return ::testing::AssertionSuccess();
  if (!screenshot.empty()) {
    std::filesystem::create_directories(std::filesystem::path(screenshot).parent_path());
    std::system(("import -window root '" + screenshot + "' 2>/dev/null").c_str());
  }
  return ::testing::AssertionFailure() << "the dialog \"" << title << "\" was not answered with " << path << ": "
                                       << answer.problem;
}

}  // namespace vx40b::factory::testing
