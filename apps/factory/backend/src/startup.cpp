#include "startup.hpp"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "app_context.hpp"
#include "app_updater.hpp"
#include "app_state.hpp"
#include "appshell/dialog.hpp"
#include "appshell/log.hpp"
#include "appshell/opener.hpp"
#include "appshell/process.hpp"
#include "appshell/updater.hpp"
#include "commands.hpp"
#include "events.hpp"
#include "factory_config.hpp"

namespace vx40b::factory {

namespace {

[[noreturn]] void fail_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(STARTUP_FAILURE_EXIT);
}

appshell::log::Settings log_settings() {
  appshell::log::Settings settings;
  settings.level = appshell::log::Level::info;
  settings.to_stdout = true;
  settings.to_file = true;
  settings.max_file_size = 40000;
  return settings;
}

}  // namespace

// The package's check looks for the option's name in the program: a build
// without automation must not hold it.
#if VX40B_AUTOMATION
constexpr std::string_view AUTOMATION_OPTION = "--automation";
#endif

bool is_automation_option([[maybe_unused]] const std::string& arg) {
#if VX40B_AUTOMATION
  return arg == AUTOMATION_OPTION;
#else
  return false;
#endif
}

CommandLine parse_command_line(const std::vector<std::string>& args, bool automation_available) {
  CommandLine line;
  for (const auto& arg : args) {
    CommandLine::Action asked = CommandLine::Action::run;
    if (arg == "--help" || arg == "-h") {
      asked = CommandLine::Action::help;
    } else if (arg == "--version" || arg == "-V") {
      asked = CommandLine::Action::version;
    } else if (automation_available && is_automation_option(arg)) {
      continue;  // the shell reads it
    } else {
      const bool option = arg.size() > 1 && arg[0] == '-';
      return {CommandLine::Action::refuse,
              option ? "unrecognised option '" + arg + "'" : "unexpected argument '" + arg + "'"};
    }
    // The first of --help and --version wins, as with the GNU tools.
    if (line.action == CommandLine::Action::run) line.action = asked;
  }
  return line;
}

std::string usage_text(bool automation_available) {
  std::string text = std::string("Usage: ") + build::PACKAGE_NAME +
                     " [OPTION]\n"
                     "Opens the VX40B Factory window, the production test application for the\n"
                     "QUORVANE VX40B keypad/LED tester. A second start raises the window that is\n"
                     "open already.\n"
                     "\n"
                     "  -h, --help        print this help and exit\n"
                     "  -V, --version     print the version and exit\n";
#if VX40B_AUTOMATION
  if (automation_available) {
    text += "      --automation  open no window until WebKitWebDriver asks for one, and let it\n"
            "                    drive it (test and development builds only)\n";
  }
#endif
  return text;
}

std::string version_text() { return std::string(build::PACKAGE_NAME) + " " + build::VERSION + "\n"; }

tl::expected<void, std::string> setup_hook(const appshell::AppHandle&) { return {}; }

void on_window_destroyed(const appshell::Window& window, const appshell::WindowEvent& event) {
  // Both conditions matter: closing a secondary window must not cut the tester connection.
  if (event.kind != appshell::WindowEvent::Kind::destroyed || window.label() != MAIN_WINDOW) {
    return;
  }
  auto state = window.app().state<AppState>();
  if (auto session = state->take()) {
    session->close();
  }
}

appshell::Builder make_builder(std::shared_ptr<appshell::opener::Launcher> launcher) {
  appshell::Builder builder;
  builder.plugin(appshell::log::plugin(log_settings()))
      .plugin(appshell::opener::plugin(std::move(launcher)))
      .plugin(appshell::dialog::plugin())
      .plugin(appshell::updater::plugin(updater_options()))
      .plugin(appshell::process::plugin())
      .manage(std::make_shared<AppState>())
      .setup(setup_hook)
      .invoke_handler(dispatch)
      .on_window_event(on_window_destroyed)
      .on_events_lost(report_lost_events);
  return builder;
}

void end_process(int code) {
  // The log writes through at every line; standard output may hold some.
  std::fflush(stdout);
  std::fflush(stderr);
  // Skips exit handlers and static destructors, so tasks still running do not see globals
  // destroyed under them. It need not flush the standard streams either, hence the explicit
  // flushes before it.
  std::_Exit(code);
}

void run(int argc, char** argv) {
  // Answered before anything else starts: no display, no window, no log file.
  const bool automation = appshell::automation_available();
  const CommandLine line =
      parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 1)), automation);
  switch (line.action) {
    case CommandLine::Action::help:
      std::fputs(usage_text(automation).c_str(), stdout);
      end_process(0);
    case CommandLine::Action::version:
      std::fputs(version_text().c_str(), stdout);
      end_process(0);
    case CommandLine::Action::refuse:
      std::fprintf(stderr, "%s: %s\n%s", build::PACKAGE_NAME, line.problem.c_str(), usage_text(automation).c_str());
      end_process(USAGE_EXIT);
    case CommandLine::Action::run:
      break;
  }

  appshell::Builder builder = make_builder();

  tl::expected<appshell::Context, std::string> context = tl::unexpected(std::string("no context"));
  try {
    context = build_app_context();
  } catch (const std::exception& e) {
    context = tl::unexpected(std::string(e.what()));
  }
  if (!context) {
    fail_startup("creating the generated application context failed: " + context.error());
  }

  auto app = builder.build(std::move(*context));
  if (!app) {
    fail_startup("error while running VX40B Factory: " + app.error());
  }
  end_process(app->run());
}

}  // namespace vx40b::factory
