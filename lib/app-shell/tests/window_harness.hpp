// Runs the real shell with one fixture page in a window and collects what
// the page reports.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appshell/app.hpp"

appshell::AssetTable window_assets();

namespace appshell::testing {

struct WindowRun {
  std::vector<Json> reports;  // the args of every "report" call
  std::vector<WindowEvent> events;
  int exit_code = -1;
  std::string error;
  bool timed_out = false;
};

struct RunOptions {
  std::string page;
  std::function<void(Builder&)> plugins = {};         // extra registrations
  std::function<void(Config&)> config = {};           // changes to the test configuration
  std::function<void(const AppHandle&)> started = {}; // main thread, after the window exists
  std::function<bool(Invoke&)> commands = {};         // extra commands; true when handled
  std::filesystem::path log_folder = {};              // where the log file goes; none when empty
};

// Commands the page may call: report {done?}, echo, fail, late (answered
// from another thread), ticks {threads, count} (events from worker threads),
// flood ("tick" events from a worker as fast as it can emit them) and stop
// (ends the flood, answers how many were emitted), shrink (asks the window
// for 500 x 300). A report with done:true ends the
// run; a run that takes longer than 60 s is ended and marked timed out.
WindowRun run_page(const RunOptions& options);

// Skips the test when no X server can be had.
#define APPSHELL_REQUIRE_DISPLAY()                                         \
  do {                                                                     \
    if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed"; \
  } while (0)

}  // namespace appshell::testing
