// Starting the application (or the driver) as a child process in tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace vx40b::factory::testing {

struct ChildResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// The environment of this process with `unset` removed and `extra` added;
// a variable in `extra` replaces the inherited one (the later of two in
// `extra` wins), since a program reads the first of two equal names.
inline std::vector<std::string> environment(const std::vector<std::string>& unset,
                                            const std::vector<std::string>& extra) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  auto replaced = [&](const std::string& name, std::size_t from) {
    for (std::size_t i = from; i < extra.size(); ++i)
      if (name_of(extra[i]) == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    const std::string name = name_of(text);
    bool drop = replaced(name, 0);
    for (const auto& gone : unset) drop |= name == gone;
    if (!drop) env.push_back(text);
  }
  for (std::size_t i = 0; i < extra.size(); ++i)
    if (!replaced(name_of(extra[i]), i + 1)) env.push_back(extra[i]);
  return env;
}

// Folders of its own for one run of the program (web storage, settings,
// cache, log), so that no test sees what another stored; removed at the end.
class XdgHome {
 public:
  XdgHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx40b-window-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    root_ = pattern;
    for (const char* folder : {"data", "config", "cache", "state"}) std::filesystem::create_directories(root_ / folder);
  }
  ~XdgHome() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  XdgHome(const XdgHome&) = delete;
  XdgHome& operator=(const XdgHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::vector<std::string> variables() const {
    return {"XDG_DATA_HOME=" + (root_ / "data").string(), "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(), "XDG_STATE_HOME=" + (root_ / "state").string()};
  }
  // variables() followed by `more`, which win over them.
  std::vector<std::string> variables(const std::vector<std::string>& more) const {
    auto out = variables();
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

 private:
  std::filesystem::path root_;
};

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with `env`; standard error (and output, when asked) go to
// pipes whose reading ends are handed back.
inline pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int* err_fd, int* out_fd = nullptr) {
  int err_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (auto [fd, ends, target] : {std::tuple{err_fd, err_pipe, 2}, std::tuple{out_fd, out_pipe, 1}}) {
    if (!fd) continue;
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, ends[1], target);
  }
  auto args = pointers(argv);
  auto vars = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  for (auto [fd, ends] : {std::pair{err_fd, err_pipe}, std::pair{out_fd, out_pipe}}) {
    if (!fd) continue;
    ::close(ends[1]);
    *fd = ends[0];
  }
  return rc == 0 ? pid : -1;
}

// Runs to the end, at most `limit`; a child still running then is killed.
inline ChildResult run(std::vector<std::string> argv, std::vector<std::string> env, std::chrono::seconds limit) {
  ChildResult result;
  int err_fd = -1, out_fd = -1;
  pid_t pid = spawn(std::move(argv), std::move(env), &err_fd, &out_fd);
  if (pid < 0) return result;
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, static_cast<size_t>(n));
  };
  std::thread err_reader(drain, err_fd, std::ref(result.err));
  std::thread out_reader(drain, out_fd, std::ref(result.out));
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  err_reader.join();
  out_reader.join();
  ::close(err_fd);
  ::close(out_fd);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// The processes whose parent is `pid`, with their command names (as /proc
// gives them, at most 15 characters).
inline std::vector<std::pair<pid_t, std::string>> children_of(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    char state = 0;
    int ppid = 0;
    std::istringstream(line.substr(close + 2)) >> state >> ppid;
    if (ppid != pid || state == 'Z') continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    children.emplace_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())), name);
  }
  return children;
}

inline std::size_t web_processes_of(pid_t pid) {
  std::size_t count = 0;
  for (const auto& [child, name] : children_of(pid)) count += name.starts_with("WebKitWebProces") ? 1 : 0;
  return count;
}

// True while `pid` runs (a zombie has ended).
inline bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace vx40b::factory::testing
