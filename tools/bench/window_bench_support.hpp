// What the benchmarks of a real window share: each sample is a fresh child
// process of the benchmark itself, started on a display (xvfb-run when there
// is none), reporting "name value" lines; memory is counted over the program
// and the WebKit processes it starts. A child opens its shell window from a
// configuration whose storage is kept to memory.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "appshell/app.hpp"

namespace vx40b::bench {

inline long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The parent's clock reading just before it started this process (a child
// started by run_self); now when there was none.
inline long long started_ns() {
  const char* t0 = std::getenv("BENCH_T0");
  return t0 ? std::atoll(t0) : now_ns();
}

struct Memory {
  long rss_kb = 0;
  long pss_kb = 0;
  // The anonymous part of the PSS: the program's own memory, which other
  // programs mapping the same libraries do not move.
  long pss_anon_kb = 0;
  int processes = 0;

  Memory& operator+=(const Memory& other) {
    rss_kb += other.rss_kb;
    pss_kb += other.pss_kb;
    pss_anon_kb += other.pss_anon_kb;
    processes += other.processes;
    return *this;
  }
};

inline Memory memory_of(int pid) {
  Memory memory;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return memory;
  memory.processes = 1;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Rss:")) memory.rss_kb = std::atol(line.c_str() + 4);
    if (line.starts_with("Pss:")) memory.pss_kb = std::atol(line.c_str() + 4);
    if (line.starts_with("Pss_Anon:")) memory.pss_anon_kb = std::atol(line.c_str() + 9);
  }
  return memory;
}

// Every process below `pid`: WebKit's web, network and helper processes of
// a program.
inline std::vector<int> descendants_of(int pid) {
  std::multimap<int, int> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, std::stoi(name));
  }
  std::vector<int> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  tree.erase(tree.begin());
  return tree;
}

inline Memory memory_of_descendants(int pid) {
  Memory memory;
  for (int child : descendants_of(pid)) memory += memory_of(child);
  return memory;
}

// The program `pid` and every process it started.
inline Memory memory_of_tree(int pid) {
  Memory memory = memory_of(pid);
  memory += memory_of_descendants(pid);
  return memory;
}

struct ChildOutput {
  std::string out;
  int status = -1;
  long long ended_ns = 0;  // when the child had ended
};

// Runs this program again with `args` and collects what it writes to
// `result_fd`; with another descriptor than 1, its standard output (a log)
// goes to /dev/null. The child finds the start time in BENCH_T0. With
// `echo`, what it writes is copied there as it comes (a long run's figures
// are then seen even when it is stopped before its end).
inline ChildOutput run_self(const std::vector<std::string>& args, int result_fd = 1, std::FILE* echo = nullptr) {
  ChildOutput result;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  int fds[2];
  if (::pipe(fds) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The read end may itself be `result_fd`: dup2 then replaces it.
    if (fds[0] != result_fd) ::close(fds[0]);
    if (fds[1] != result_fd) {
      ::dup2(fds[1], result_fd);
      ::close(fds[1]);
    }
    if (result_fd != 1) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0) std::_Exit(126);
      ::dup2(null, 1);
      ::close(null);
    }
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::setenv("BENCH_T0", std::to_string(now_ns()).c_str(), 1);
    ::execv(self.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    result.out.append(buffer, static_cast<size_t>(n));
    if (echo != nullptr) {
      std::fwrite(buffer, 1, static_cast<size_t>(n), echo);
      std::fflush(echo);
    }
  }
  ::close(fds[0]);
  ::waitpid(pid, &result.status, 0);
  result.ended_ns = now_ns();
  return result;
}

// The "name value" lines of a child's output.
inline std::map<std::string, double> figures(const std::string& out) {
  std::map<std::string, double> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    double value = 0;
    if (fields >> key >> value) found[key] = value;
  }
  return found;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Without a display the benchmark starts itself again, with the same
// arguments, on a private X server of `screen` ("1600x1000x24"); it returns
// only when there is a display. GSettings keeps to memory either way.
inline void ensure_display(int argc, char** argv, const std::string& screen) {
  const char* display = std::getenv("DISPLAY");
  if ((!display || !*display) && !std::getenv("BENCH_UNDER_XVFB")) {
    ::setenv("BENCH_UNDER_XVFB", "1", 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string server = "-screen 0 " + screen + " -nolisten tcp";
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                            const_cast<char*>(server.c_str()), const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::fprintf(stderr, "no display and no xvfb-run\n");
    std::exit(1);
  }
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
}

// The children's state (their log files) goes to a folder of this run,
// which is gone once the run ends.
class StateFolder {
 public:
  explicit StateFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    ::setenv("XDG_STATE_HOME", path_.c_str(), 1);
  }
  ~StateFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

 private:
  std::filesystem::path path_;
};

// What a child cannot measure without (its window, its simulated tester):
// without it the child ends at once, saying why.
template <class T>
T or_exit(tl::expected<T, std::string> made) {
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    std::_Exit(1);
  }
  return std::move(*made);
}

// The child's window, as `builder` makes it from `config` and `assets`.
inline appshell::App open_window(appshell::Builder& builder, appshell::Config config, appshell::AssetTable assets) {
  config.ephemeral_storage = true;
  return or_exit(builder.build(or_exit(appshell::make_context(std::move(config), std::move(assets)))));
}

}  // namespace vx40b::bench
