// How long the window takes from its start to the operator interface being
// interactive, next to the earlier start page and to the bare WebKitGTK
// window of the shell's own benchmark, measured in the same run. The two
// pages run in the real application (configuration, plugins, commands) with
// only the embedded page changed; every sample is a fresh process, and the
// figure is the time from just before exec to the page's first native call,
// which both pages make from their first effect, after the first commit of
// the whole interface (every tab body is mounted at once). The bare window
// loads an empty page whose script posts its first message at once.
//
//   vx40b-page-start-bench [--runs N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "commands.hpp"
#include "startup.hpp"

appshell::AssetTable start_page_assets();

namespace {

// The child's result goes to this descriptor; its standard output carries the log.
constexpr int RESULT_FD = 3;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int child(const std::string& page) {
  const char* t0 = std::getenv("BENCH_T0");
  const long long started = t0 ? std::atoll(t0) : now_ns();
  appshell::Config config = vx40b::factory::app_config();
  config.ephemeral_storage = true;
  auto context = appshell::make_context(
      config, page == "operator" ? vx40b::factory::factory_assets() : start_page_assets());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 1;
  }
  appshell::Builder builder = vx40b::factory::make_builder();
  bool first = true;
  builder.invoke_handler([&](appshell::Invoke& call) {
    if (first) {
      first = false;
      std::string line = "startup_ns " + std::to_string(now_ns() - started) + "\n";
      [[maybe_unused]] auto written = ::write(RESULT_FD, line.data(), line.size());
      call.app.exit(0);
    }
    return vx40b::factory::dispatch(call);
  });
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  return app->run();
}

// One fresh process; its start-up in nanoseconds, or a negative value.
double sample(const std::string& self, const char* page) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The read end may itself be descriptor 3: dup2 then replaces it.
    if (fds[0] != RESULT_FD) ::close(fds[0]);
    if (fds[1] != RESULT_FD) {
      ::dup2(fds[1], RESULT_FD);
      ::close(fds[1]);
    }
    if (std::FILE* null = std::freopen("/dev/null", "w", stdout); null == nullptr) std::_Exit(126);
    ::setenv("BENCH_T0", std::to_string(now_ns()).c_str(), 1);
    ::execl(self.c_str(), self.c_str(), "--child", page, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out.rfind("startup_ns ", 0) != 0) {
    std::fprintf(stderr, "%s: no start-up figure (status %d): %s\n", page, status, out.c_str());
    return -1;
  }
  return std::atof(out.c_str() + 11);
}

// The bare window of the shell's benchmark, started as that benchmark starts
// it; its start-up in nanoseconds, or a negative value.
double sample_bare() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("BENCH_T0", std::to_string(now_ns()).c_str(), 1);
    ::execl(BARE_WINDOW_BENCH, BARE_WINDOW_BENCH, "--child", "bare", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto at = out.find("startup_ns ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "bare window: no start-up figure (status %d)\n", status);
    return -1;
  }
  return std::atof(out.c_str() + at + 11);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
  int runs = 7;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const char* display = std::getenv("DISPLAY");
  if ((!display || !*display) && !std::getenv("BENCH_UNDER_XVFB")) {
    ::setenv("BENCH_UNDER_XVFB", "1", 1);
    std::string count = std::to_string(runs);
    ::execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1400x900x24 -nolisten tcp", self.c_str(), "--runs",
             count.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "no display and no xvfb-run\n");
    return 1;
  }
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  // The application's log file goes to a folder of this run.
  char state_dir[] = "/tmp/vx40b-page-start-bench-XXXXXX";
  if (::mkdtemp(state_dir) == nullptr) return 1;
  ::setenv("XDG_STATE_HOME", state_dir, 1);

  std::vector<double> operator_page, start_page, bare;
  for (int run = 0; run < runs; ++run) {
    // Alternate them so that a slow phase of the machine hits each.
    if (double t = sample(self, "operator"); t > 0) operator_page.push_back(t);
    if (double t = sample(self, "start-page"); t > 0) start_page.push_back(t);
    if (double t = sample_bare(); t > 0) bare.push_back(t);
  }
  std::filesystem::remove_all(state_dir);
  if (operator_page.empty() || start_page.empty() || bare.empty()) {
    std::fprintf(stderr, "a page never made its first call\n");
    return 1;
  }
  const double ui = median(operator_page) / 1e6;
  const double start = median(start_page) / 1e6;
  const double window = median(bare) / 1e6;
  std::printf("%d runs each, medians; from just before exec to the page's first native call\n\n", runs);
  std::printf("| figure | operator interface | baseline | ratio |\n|---|---|---|---|\n");
  std::printf("| window start to interactive | %.1f ms | earlier start page, %.1f ms | %.2f |\n", ui, start, ui / start);
  std::printf("| window start to interactive | %.1f ms | bare WebKitGTK window, %.1f ms | %.2f |\n", ui, window,
              ui / window);
  return 0;
}
