// The log facility: one process-wide logger writing lines
// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" (UTC) to standard output
// and to a size-limited file. Thread-safe. The plugin configures it and
// answers the page's "plugin:log|log".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "appshell/plugin.hpp"

namespace appshell::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view text);  // "error", "warn", ...

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message);

struct Settings {
  Level level = Level::trace;  // records above this level are dropped
  bool to_stdout = true;
  bool to_file = true;
  // Empty: the application's log folder, $XDG_STATE_HOME/<package>/logs.
  std::filesystem::path folder;
  // Empty: "<package>.log".
  std::string file_name;
  std::size_t max_file_size = 40000;
};

// $XDG_STATE_HOME/<package>/logs, else ~/.local/state/<package>/logs with
// the home from HOME or, without it, from the user's account; empty when
// there is no home at all (no file then: a shared folder such as the
// temporary one could be another user's). Only absolute paths count.
std::filesystem::path default_folder(std::string_view package);
// The same rule on given values (any may be null).
std::filesystem::path default_folder_for(std::string_view package, const char* state_home, const char* home,
                                         const char* account_home);

// Replaces the process-wide sinks. Missing folders are created private to
// the user (0700), the file too (0600); the log folder and file must be the
// user's own, and are made private when they are not; the file is never
// opened through a symbolic link. When the file grows past the limit it is
// renamed to "<name>.1" (replacing an older one) and a new file is started,
// so neither file ever exceeds max_file_size.
void configure(const Settings& settings, std::string_view package);
// Path of the current log file, empty when not logging to a file.
std::filesystem::path file_path();

void write(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }
inline void trace(std::string_view target, std::string_view message) { write(Level::trace, target, message); }

std::unique_ptr<Plugin> plugin(Settings settings = {});

}  // namespace appshell::log
