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
#include "window_bench_support.hpp"

appshell::AssetTable start_page_assets();

namespace {

// The child's result goes to this descriptor; its standard output carries the log.
constexpr int RESULT_FD = 3;

int child(const std::string& page) {
  const long long started = vx40b::bench::started_ns();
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
      std::string line = "startup_ns " + std::to_string(vx40b::bench::now_ns() - started) + "\n";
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
double sample(const char* page) {
  const auto child = vx40b::bench::run_self({"--child", page}, RESULT_FD);
  const auto figures = vx40b::bench::figures(child.out);
  if (!figures.contains("startup_ns")) {
    std::fprintf(stderr, "%s: no start-up figure (status %d): %s\n", page, child.status, child.out.c_str());
    return -1;
  }
  return figures.at("startup_ns");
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
    ::setenv("BENCH_T0", std::to_string(vx40b::bench::now_ns()).c_str(), 1);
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
  const auto figures = vx40b::bench::figures(out);
  if (!figures.contains("startup_ns")) {
    std::fprintf(stderr, "bare window: no start-up figure (status %d)\n", status);
    return -1;
  }
  return figures.at("startup_ns");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
  int runs = 7;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

  vx40b::bench::ensure_display(argc, argv, "1400x900x24");
  // The application's log file goes to a folder of this run.
  char state_dir[] = "/tmp/vx40b-page-start-bench-XXXXXX";
  if (::mkdtemp(state_dir) == nullptr) return 1;
  ::setenv("XDG_STATE_HOME", state_dir, 1);

  std::vector<double> operator_page, start_page, bare;
  for (int run = 0; run < runs; ++run) {
    // Alternate them so that a slow phase of the machine hits each.
    if (double t = sample("operator"); t > 0) operator_page.push_back(t);
    if (double t = sample("start-page"); t > 0) start_page.push_back(t);
    if (double t = sample_bare(); t > 0) bare.push_back(t);
  }
  std::filesystem::remove_all(state_dir);
  if (operator_page.empty() || start_page.empty() || bare.empty()) {
    std::fprintf(stderr, "a page never made its first call\n");
    return 1;
  }
  const double ui = vx40b::bench::median(operator_page) / 1e6;
  const double start = vx40b::bench::median(start_page) / 1e6;
  const double window = vx40b::bench::median(bare) / 1e6;
  std::printf("%d runs each, medians; from just before exec to the page's first native call\n\n", runs);
  std::printf("| figure | operator interface | baseline | ratio |\n|---|---|---|---|\n");
  std::printf("| window start to interactive | %.1f ms | earlier start page, %.1f ms | %.2f |\n", ui, start, ui / start);
  std::printf("| window start to interactive | %.1f ms | bare WebKitGTK window, %.1f ms | %.2f |\n", ui, window,
              ui / window);
  return 0;
}
