#include "appshell/log.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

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

std::filesystem::path default_folder_for(std::string_view package, const char* state_home, const char* home,
                                         const char* account_home) {
  std::filesystem::path base;
  if (state_home && state_home[0] == '/') {
    base = state_home;
  } else if (home && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else if (account_home && account_home[0] == '/') {
    base = std::filesystem::path(account_home) / ".local" / "state";
  } else {
    return {};  // no shared fallback: another user could create it first
  }
  return base / std::string(package) / "logs";
}

std::filesystem::path default_folder(std::string_view package) {
  std::string account_home;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    account_home = found->pw_dir;
  }
  return default_folder_for(package, std::getenv("XDG_STATE_HOME"), std::getenv("HOME"),
                            account_home.empty() ? nullptr : account_home.c_str());
}

namespace {

constexpr mode_t PRIVATE_FOLDER = 0700;
constexpr mode_t PRIVATE_FILE = 0600;

// Creates the folders of `folder` that are missing, each private to the
// user (as the XDG base directories ask); existing ones stay as they are.
bool create_private_folders(const std::filesystem::path& folder, std::string& error) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), PRIVATE_FOLDER) != 0 && errno != EEXIST) {
      error = "cannot create " + prefix.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Opens the log folder: it must be a folder of this user's, and is made
// private to the user when it is not. -1 and `error` when it cannot be used.
int open_log_folder(const std::filesystem::path& folder, std::string& error) {
  if (!create_private_folders(folder, error)) return -1;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  if (dir < 0 || ::fstat(dir, &info) != 0) {
    error = "cannot open " + folder.string() + ": " + std::strerror(errno);
    if (dir >= 0) ::close(dir);
    return -1;
  }
  if (info.st_uid != ::geteuid()) {
    error = folder.string() + " belongs to another user";
    ::close(dir);
    return -1;
  }
  if ((info.st_mode & 077) != 0) (void)::fchmod(dir, PRIVATE_FOLDER);
  return dir;
}

struct Logger {
  std::mutex mutex;
  Settings settings{Level::info, true, false, {}, {}, 40000};
  std::filesystem::path path;
  int dir = -1;   // the log folder
  int file = -1;  // the log file in it
  std::size_t size = 0;

  // The name in the folder is opened as it is, never through a symbolic
  // link, and only when it is a regular file of this user's.
  bool open_file(std::string& error) {
    const std::string name = path.filename().string();
    // Non-blocking: a FIFO put in its place must not hang the program.
    file = ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    PRIVATE_FILE);
    struct stat info {};
    if (file < 0 || ::fstat(file, &info) != 0) {
      error = "cannot open log file " + path.string() + ": " + std::strerror(errno);
      close_file();
      return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      error = "cannot open log file " + path.string() + ": not a regular file of this user's";
      close_file();
      return false;
    }
    if ((info.st_mode & 077) != 0) (void)::fchmod(file, PRIVATE_FILE);
    (void)::fcntl(file, F_SETFL, O_APPEND);
    size = static_cast<std::size_t>(info.st_size);
    return true;
  }

  void close_file() {
    if (file >= 0) {
      ::close(file);
      file = -1;
    }
    size = 0;
  }

  void close_all() {
    close_file();
    if (dir >= 0) {
      ::close(dir);
      dir = -1;
    }
  }

  // Keeps the current file and its one predecessor under the limit. Within
  // the folder's descriptor: a rename never follows a link either.
  void rotate() {
    close_file();
    const std::string name = path.filename().string();
    const std::string old = name + ".1";
    if (::renameat(dir, name.c_str(), dir, old.c_str()) != 0) {
      (void)::unlinkat(dir, name.c_str(), 0);
    }
    std::string error;
    if (!open_file(error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
    }
  }

  void write_all(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(file, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  void write_file(std::string line) {
    if (file < 0) {
      return;
    }
    const std::size_t limit = settings.max_file_size;
    if (limit == 0) {
      return;
    }
    if (line.size() > limit) {
      line.resize(limit - 1);
      line.push_back('\n');
    }
    if (size + line.size() > limit) {
      rotate();
      if (file < 0) {
        return;
      }
    }
    write_all(line);
    size += line.size();
  }
};

Logger& logger() {
  // Created on first use, so logging works even before configure or from static initialisation.
  static Logger instance;
  return instance;
}

}  // namespace

void configure(const Settings& settings, std::string_view package) {
  auto& log = logger();
  std::lock_guard lock(log.mutex);
  log.close_all();
  log.settings = settings;
  log.path.clear();
  if (!settings.to_file) {
    return;
  }
  auto folder = settings.folder.empty() ? default_folder(package) : settings.folder;
  if (folder.empty()) {
    std::fprintf(stderr, "no home folder to keep a log file in: logging to standard output only\n");
    return;
  }
  std::string error;
  log.dir = open_log_folder(folder, error);
  if (log.dir < 0) {
    std::fprintf(stderr, "no log file (%s): logging to standard output only\n", error.c_str());
    return;
  }
  log.path = folder / (settings.file_name.empty() ? std::string(package) + ".log" : settings.file_name);
  if (!log.open_file(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
  }
}

std::filesystem::path file_path() {
  auto& log = logger();
  std::lock_guard lock(log.mutex);
  return log.file >= 0 ? log.path : std::filesystem::path{};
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
