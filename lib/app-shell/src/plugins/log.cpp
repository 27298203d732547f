/*
 * Writes formatted log lines to stdout and to a size-limited file, for native code and for script
 * through the log command. One process-wide Logger holds the settings, the open file and its byte
 * count, and its mutex covers configure, file_path and write. A line passes the level check, is
 * formatted, and then goes to whichever outputs are on. The plugin's setup calls configure, and
 * until that happens no file is open.
 */
#include "appshell/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include "appshell/config.hpp"

namespace appshell::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  // Reached when the value is none of the enumerators, such as one cast from a number.
  return "INFO";
}

std::optional<Level> parse_level(std::string_view text) {
  for (auto level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    std::string lower(level_name(level));
    // The shift works because level_name returns capitals A to Z. Just the lower-case form parses:
    // "warn" gives Level::warn, "WARN" gives nothing.
    for (auto& c : lower) c = static_cast<char>(c - 'A' + 'a');
    if (text == lower) {
      return level;
    }
  }
  return std::nullopt;
}

// The time is UTC in whole seconds, and the result has no line end; write adds it. A warning ends
// as "[WARN][webview] disk full" after the date and time.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, so concurrent callers share no static buffer.
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &utc);
  std::string line(stamp);
  line += "[";
  line += level_name(level);
  line += "][";
  line += target;
  line += "] ";
  line += message;
  return line;
}

std::filesystem::path default_folder(std::string_view package) {
  std::filesystem::path base;
  // A relative XDG_STATE_HOME is ignored and HOME is tried next. With HOME=/home/u and package
  // "demo" the result is /home/u/.local/state/demo/logs.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && std::filesystem::path(state).is_absolute()) {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / std::string(package) / "logs";
}

namespace {

struct Logger {
  std::mutex mutex;
  Settings settings{Level::info, true, false, {}, {}, 40000};
  std::filesystem::path path;
  std::FILE* file = nullptr;
  std::size_t size = 0;

  // Append mode keeps what an earlier run wrote, so size must start from the existing length or
  // the limit would be overshot. On failure file stays null.
  void open_file() {
    // "e": close-on-exec, so that no child or restarted program inherits it.
    file = std::fopen(path.c_str(), "abe");
    size = 0;
    std::error_code ec;
    if (auto existing = std::filesystem::file_size(path, ec); !ec) {
      size = static_cast<std::size_t>(existing);
    }
  }

  void close_file() {
    if (file) {
      std::fclose(file);
      file = nullptr;
    }
  }

  // Keeps the current file and its one predecessor under the limit.
  void rotate() {
    close_file();
    std::error_code ec;
    std::filesystem::path old = path;
    old += ".1";
    std::filesystem::rename(path, old, ec);
    // If the rename fails, the current file is deleted instead, so the log restarts empty rather
    // than growing past the limit.
    if (ec) {
      std::filesystem::remove(path, ec);
    }
    open_file();
  }

  // The caller holds the mutex. Without an open file the line is dropped here, though stdout may
  // already have it.
  void write_file(std::string line) {
    if (!file) {
      return;
    }
    const std::size_t limit = settings.max_file_size;
    // Zero means nothing is written to the file; it also must not reach limit - 1 below, which
    // would wrap around.
    if (limit == 0) {
      return;
    }
    if (line.size() > limit) {
      // With a limit of 100, a 150-byte line becomes 99 bytes plus the line end.
      line.resize(limit - 1);
      line.push_back('\n');
    }
    // With a limit of 100 and size 80, a 20-byte line still fits; at size 81 the file is rotated
    // first.
    if (size + line.size() > limit) {
      rotate();
      if (!file) {
        return;
      }
    }
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
    size += line.size();
  }
};

Logger& logger() {
  // Created on first use, so logging works even before configure or from static initialisation.
  static Logger instance;
  return instance;
}

}  // namespace

// May be called again: the old file is closed before the settings and path change.
void configure(const Settings& settings, std::string_view package) {
  auto& log = logger();
  std::lock_guard lock(log.mutex);
  log.close_file();
  log.settings = settings;
  log.path.clear();
  if (!settings.to_file) {
    return;
  }
  auto folder = settings.folder.empty() ? default_folder(package) : settings.folder;
  std::error_code ec;
  // The error is not checked here because a missing folder makes open_file fail, which is reported
  // below.
  std::filesystem::create_directories(folder, ec);
  log.path = folder / (settings.file_name.empty() ? std::string(package) + ".log" : settings.file_name);
  log.open_file();
  if (!log.file) {
    // Goes straight to stderr, since calling write here would lock the mutex this thread already
    // holds.
    std::fprintf(stderr, "cannot open log file %s\n", log.path.c_str());
  }
}

std::filesystem::path file_path() {
  auto& log = logger();
  std::lock_guard lock(log.mutex);
  return log.file ? log.path : std::filesystem::path{};
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& log = logger();
  // Taken before the lock, so a line carries the time of the call and not of the wait. Lines from
  // different threads may therefore be slightly out of order.
  auto when = std::chrono::system_clock::now();
  std::lock_guard lock(log.mutex);
  // Compares the enum's numeric values, so reordering the enumerators would change what is
  // filtered.
  if (static_cast<int>(level) > static_cast<int>(log.settings.level)) {
    return;
  }
  std::string line = format_line(when, level, target, message);
  line.push_back('\n');
  if (log.settings.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  log.write_file(std::move(line));
}

namespace {

class LogPlugin : public Plugin {
 public:
  explicit LogPlugin(Settings settings) : settings_(std::move(settings)) {}

  std::string name() const override { return "log"; }

  std::vector<Command> commands() override {
    return {{"log", "log:allow-log", [](CommandCall& call) {
               auto level_text = argument<std::string>(call.args, call.command, "level");
               auto level = parse_level(level_text);
               if (!level) {
                 throw ArgumentError(call.command, "level", "unknown level " + level_text);
               }
               auto message = argument<std::string>(call.args, call.command, "message");
               auto target = optional_argument<std::string>(call.args, call.command, "target");
               write(*level, target ? *target : "webview", message);
               call.resolver.resolve(nullptr);
             }}};
  }

  std::vector<std::string> permissions() const override { return {"log:allow-log"}; }
  std::vector<PermissionSet> permission_sets() const override { return {{"log:default", {"log:allow-log"}}}; }

  void setup(const AppHandle& app, Services&) override {
    configure(settings_, app.context().config.package_name);
  }

 private:
  Settings settings_;
};

}  // namespace

std::unique_ptr<Plugin> plugin(Settings settings) { return std::make_unique<LogPlugin>(std::move(settings)); }

}  // namespace appshell::log
