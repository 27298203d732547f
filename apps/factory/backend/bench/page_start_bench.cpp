// How long the window takes from its start to the operator interface being
// interactive, next to the earlier start page measured in the same run. Both
// run in the real application (configuration, plugins, commands) with only
// the embedded page changed; every sample is a fresh process, and the figure
// is the time from just before exec to the page's first native call, which
// both pages make from their first effect, after the first commit.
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

  std::vector<double> operator_page, start_page;
  for (int run = 0; run < runs; ++run) {
    // Alternate the two so that a slow phase of the machine hits both.
    if (double t = sample("operator"); t > 0) operator_page.push_back(t);
    if (double t = sample("start-page"); t > 0) start_page.push_back(t);
  }
  std::filesystem::remove_all(state_dir);
  if (operator_page.empty() || start_page.empty()) {
    std::fprintf(stderr, "a page never made its first call\n");
    return 1;
  }
  const double ui = vx40b::bench::median(operator_page) / 1e6;
  const double start = vx40b::bench::median(start_page) / 1e6;
  std::printf("%d runs each, medians; from just before exec to the page's first native call\n\n", runs);
  std::printf("| figure | operator interface | earlier start page | ratio |\n|---|---|---|---|\n");
  std::printf("| window start to interactive | %.1f ms | %.1f ms | %.2f |\n", ui, start, ui / start);
  return 0;
}
