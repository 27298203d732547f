// The operator interface in its real window through a long series: the
// simulator, as a person at the tester who inserts each keypad, presses its
// keys and takes it out after the buzzer (quickly), tests N keypads (300 by
// default) through the real tester link, with a live CSV log. The link's
// quiet periods after insertion, static measurement, buzzer and removal
// (200 ms each) make a keypad take close to a second, so 10,000 take hours:
// --keypads 10000 runs them. The memory of all the window's processes
// after the series (PSS, 2 s at rest) is set against the same window at
// rest before the series plus the results themselves (the live CSV's
// bytes); so is the same after 30 s at rest before and after, and the
// anonymous part of each (what other programs' use of the same libraries
// does not move), the program's and the web processes' apart; a long series
// also every 1,000 keypads as it runs (on the error stream as they come).
// WebKitGTK has no call that makes the web process collect now (only
// memory-pressure settings fixed when its context is made): the long rest is
// what lets its collector free what the page no longer holds. The page is
// driven as an operator drives it, by its buttons and the real file
// dialogs, from this process: the web view runs the clicks, GTK's dialogs get
// their file and "Open". --watch names the tab shown while the series runs
// (Test unless given): with another, the Test tab still follows every keypad,
// but the engine does not draw it, which sets what drawing it costs apart.
//
//   vx40b-series-bench [--keypads N] [--watch TAB]
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "appshell/app.hpp"
#include "appshell/json.hpp"
#include "commands.hpp"
#include "startup.hpp"
#include "vx40b/sim/keypad_file.hpp"
#include "vx40b/sim/tester_simulator.hpp"
#include "window_bench_support.hpp"
#include "window_view.hpp"

namespace {

namespace fs = std::filesystem;
using vx40b::bench::now_ns;

constexpr guint REST_MS = 2000;
// Long enough for the web process's collector to have run at rest (its
// timers fire seconds after the last allocations).
constexpr guint SETTLE_MS = 30000;
constexpr guint POLL_MS = 20;
constexpr std::size_t SAMPLE_EVERY = 1000;

void say(const std::string& key, double value) {
  std::printf("%s %.3f\n", key.c_str(), value);
  std::fflush(stdout);
}

template <class T>
T* find_toplevel(bool (*is)(gpointer)) {
  T* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr && found == nullptr; it = it->next) {
    if (is(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = static_cast<T*>(it->data);
  }
  g_list_free(windows);
  return found;
}

// Clicks the button, menu item or tab whose text is `label`; true when
// there was one.
std::string click(const std::string& label) {
  return "const label = " + appshell::to_text(appshell::Json(label)) +
         ";"
         "const hit = [...document.querySelectorAll('button, [role=menuitem], [role=tab]')]"
         "  .find((e) => e.textContent.trim() === label && !e.disabled);"
         "if (hit) hit.click();"
         "return hit !== undefined;";
}

// The steps of the run, one after another, each polled until it is done.
struct Run {
  vx40b::sim::TesterSimulator* tester = nullptr;
  appshell::AppHandle app;
  WebKitWebView* view = nullptr;
  fs::path project;
  fs::path live_csv;
  std::size_t keypads = 0;
  std::string watch;
  std::vector<std::function<bool(Run&)>> steps;
  std::size_t step = 0;
  bool script_running = false;
  bool script_answer = false;
  double script_number = 0;
  long long waited_since = 0;
  long long series_started = 0;
  // A long series is sampled every SAMPLE_EVERY keypads as it runs.
  std::size_t next_sample = SAMPLE_EVERY;
  GtkFileChooserDialog* named_dialog = nullptr;

  // Runs `body` in the page; done once it answered true.
  bool script(const std::string& body) {
    if (script_running) return false;
    if (script_answer) {
      script_answer = false;
      return true;
    }
    script_running = true;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Run*>(data);
          self->script_running = false;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          self->script_answer = value != nullptr && jsc_value_to_boolean(value);
          self->script_number = value != nullptr && jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
          if (value != nullptr) g_object_unref(value);
        },
        this);
    return false;
  }

  // Answers the open GTK file dialog with `file`: names it, and presses
  // "Open" or "Save" once the dialog has taken it (it loads the folder first).
  bool answer_dialog(const fs::path& file) {
    auto* dialog = find_toplevel<GtkFileChooserDialog>(+[](gpointer w) -> bool { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    if (dialog == nullptr) return false;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (dialog != named_dialog) {
      named_dialog = dialog;
      if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_folder(chooser, file.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, file.filename().c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, file.c_str());
      }
      return false;
    }
    char* chosen = gtk_file_chooser_get_filename(chooser);
    const bool taken = chosen != nullptr && file == chosen;
    g_free(chosen);
    if (!taken) return false;
    named_dialog = nullptr;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return true;
  }

  // What the page holds: its style rules (the toolkit's styles are
  // inserted once per distinct style) and its elements.
  bool count_page(const std::string& prefix) {
    static const std::string count =
        "const rules = [...document.styleSheets].reduce((n, sheet) => n + sheet.cssRules.length, 0);"
        "return rules * 1e6 + document.getElementsByTagName('*').length;";
    if (!script(count)) return false;
    say(prefix + "_css_rules", std::floor(script_number / 1e6));
    say(prefix + "_elements", std::fmod(script_number, 1e6));
    return true;
  }

  std::size_t tested() const { return tester->buz_ok_count() + tester->buz_er_count(); }

  // True once `ms` have passed since the first call of this wait.
  bool rested(guint ms = REST_MS) {
    if (waited_since == 0) waited_since = now_ns();
    if (now_ns() - waited_since < static_cast<long long>(ms) * 1'000'000) return false;
    waited_since = 0;
    return true;
  }

  static void memory(const char* prefix) {
    const int self = static_cast<int>(::getpid());
    const auto program = vx40b::bench::memory_of(self);
    const auto others = vx40b::bench::memory_of_descendants(self);
    say(std::string(prefix) + "_pss_kb", static_cast<double>(program.pss_kb + others.pss_kb));
    say(std::string(prefix) + "_program_pss_kb", static_cast<double>(program.pss_kb));
    say(std::string(prefix) + "_web_pss_kb", static_cast<double>(others.pss_kb));
    say(std::string(prefix) + "_anon_kb", static_cast<double>(program.pss_anon_kb + others.pss_anon_kb));
    say(std::string(prefix) + "_program_anon_kb", static_cast<double>(program.pss_anon_kb));
    say(std::string(prefix) + "_web_anon_kb", static_cast<double>(others.pss_anon_kb));
  }
};

gboolean tick(gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->view == nullptr) run->view = vx40b::bench::the_view();
  if (run->view == nullptr) return G_SOURCE_CONTINUE;
  // The simulator keeps every frame it receives, for tests that read the
  // wire; this benchmark reads none, and over thousands of keypads that
  // record would count as the program's own memory.
  run->tester->clear_received();
  if (run->series_started != 0 && run->tested() >= run->next_sample && run->next_sample < run->keypads) {
    Run::memory(("at_" + std::to_string(run->next_sample)).c_str());
    run->next_sample += SAMPLE_EVERY;
  }
  while (run->step < run->steps.size() && run->steps[run->step](*run)) {
    ++run->step;
    if (std::getenv("BENCH_VERBOSE")) std::fprintf(stderr, "step %zu done\n", run->step);
  }
  if (run->step < run->steps.size()) return G_SOURCE_CONTINUE;
  run->app.exit(0);
  return G_SOURCE_REMOVE;
}

[[noreturn]] void child(std::size_t keypads, const std::string& watch) {
  vx40b::sim::Options options;
  options.keypad = vx40b::bench::or_exit(vx40b::sim::load_keypad_file(SAMPLE_KEYPAD)).keypad;
  options.auto_operator = true;
  options.auto_delay = std::chrono::milliseconds(2);
  options.auto_key_interval = std::chrono::milliseconds(4);
  if (std::getenv("BENCH_VERBOSE")) {
    options.monitor = [](const vx40b::sim::WireRecord& record) {
      std::fprintf(stderr, "%.3f %s\n", static_cast<double>(now_ns()) / 1e9, vx40b::sim::describe(record).c_str());
    };
  }
  const auto tester = vx40b::bench::or_exit(vx40b::sim::TesterSimulator::start(options));
  const fs::path dir = fs::temp_directory_path() / ("vx40b-series-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  Run run;
  run.tester = tester.get();
  run.project = SAMPLE_PROJECT;
  run.live_csv = dir / "series.csv";
  run.keypads = keypads;
  run.watch = watch;
  const std::string port = tester->port_path();
  run.steps = {
      // The interface is complete; the welcome dialog of a first start is dismissed.
      [](Run& r) {
        return r.script(
            "while (performance.getEntriesByName('vx40b:complete').length === 0)"
            "  await new Promise((next) => setTimeout(next, 10));"
            "return true;");
      },
      [](Run& r) { return r.script(click("I have an VX40B, skip")); },
      // The simulator's port is no USB device the list shows: connected through
      // the bridge, which the page follows as any connection the back end reports.
      [port](Run& r) {
        return r.script("await window.__VX40B_SHELL__.invoke('connect', { port: " +
                        appshell::to_text(appshell::Json(port)) + " }); return true;");
      },
      [](Run& r) {
        return r.script(
            "return (document.querySelector('[data-testid=\"connection-chips\"]')?.textContent ?? '').includes('VX40B V');");
      },
      [](Run& r) { return r.script(click("File")); },
      [](Run& r) { return r.script(click("Open project…")); },
      [](Run& r) { return r.answer_dialog(r.project); },
      [](Run& r) {
        return r.script(
            "return (document.querySelector('[data-testid=\"project-caption\"]')?.textContent ?? '').includes('—');");
      },
      [](Run& r) { return r.script(click("Test")); },
      // At rest with the project open and the tester connected.
      [](Run& r) { return r.rested(); },
      [](Run&) {
        Run::memory("rest");
        return true;
      },
      [](Run& r) { return r.count_page("rest"); },
      // The page's collector frees the start's garbage only some time later:
      // the same long rest before and after, so both figures hold only what
      // the page keeps.
      [](Run& r) { return r.rested(SETTLE_MS - REST_MS); },
      [](Run&) {
        Run::memory("rest_settled");
        return true;
      },
      [](Run& r) { return r.script(click("Start with live CSV…")); },
      [](Run& r) {
        if (!r.answer_dialog(r.live_csv)) return false;
        r.series_started = now_ns();
        return true;
      },
      [](Run& r) { return r.watch == "Test" || r.script(click(r.watch)); },
      // Halfway and at the end, as the series runs: what each keypad adds.
      [](Run& r) { return r.tested() >= (r.keypads + 1) / 2; },
      [](Run& r) {
        Run::memory("half");
        say("half_keypads", static_cast<double>(r.tested()));
        return true;
      },
      [](Run& r) { return r.tested() >= r.keypads; },
      [](Run& r) {
        Run::memory("end");
        say("end_keypads", static_cast<double>(r.tested()));
        return true;
      },
      [](Run& r) {
        say("series_s", static_cast<double>(now_ns() - r.series_started) / 1e9);
        say("passed", static_cast<double>(r.tester->buz_ok_count()));
        say("failed", static_cast<double>(r.tester->buz_er_count()));
        return true;
      },
      [](Run& r) { return r.rested(); },
      [](Run& r) {
        Run::memory("series");
        std::error_code ec;
        say("results_bytes", static_cast<double>(fs::file_size(r.live_csv, ec)));
        return true;
      },
      [](Run& r) { return r.count_page("series"); },
      [](Run& r) { return r.rested(SETTLE_MS - REST_MS); },
      [](Run&) {
        Run::memory("series_settled");
        return true;
      },
  };

  auto builder = vx40b::factory::make_builder();
  bool first = true;
  builder.invoke_handler([&](appshell::Invoke& call) {
    if (first) {
      first = false;
      run.app = call.app;
      g_timeout_add(POLL_MS, tick, &run);
    }
    return vx40b::factory::dispatch(call);
  });
  auto app = vx40b::bench::open_window(builder, vx40b::factory::app_config(), vx40b::factory::factory_assets());
  const int code = app.run();
  std::error_code ec;
  fs::remove_all(dir, ec);
  vx40b::factory::end_process(code);
}

}  // namespace

int main(int argc, char** argv) {
  // Enough for what a keypad leaves behind to stand out of what the
  // window's first series fills once (caches, compiled code).
  std::size_t keypads = 300;
  std::string watch = "Test";
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) child(static_cast<std::size_t>(std::atol(argv[2])), argv[3]);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--keypads") == 0) keypads = static_cast<std::size_t>(std::max(1L, std::atol(argv[i + 1])));
    if (std::strcmp(argv[i], "--watch") == 0) watch = argv[i + 1];
  }
  if (watch != "Project" && watch != "Discovery" && watch != "Test" && watch != "Settings") {
    std::fprintf(stderr, "--watch takes a tab: Project, Discovery, Test or Settings\n");
    return 2;
  }

  vx40b::bench::ensure_display(argc, argv, "1600x1000x24");
  const vx40b::bench::StateFolder state("vx40b-series-bench-state");
  // The update check at start would go to the network.
  ::setenv("VX40B_UPDATE_CHECK", "off", 1);
  // A long series shows its figures on the error stream as they come.
  const auto out = vx40b::bench::run_self({"--child", std::to_string(keypads), watch}, 1, keypads > SAMPLE_EVERY ? stderr : nullptr);
  auto f = vx40b::bench::figures(out.out);
  if (!f.contains("series_pss_kb") || !f.contains("rest_pss_kb")) {
    std::fprintf(stderr, "the series did not run to its end (status %d):\n%s\n", out.status, out.out.c_str());
    return 1;
  }
  const double results = f["results_bytes"] / 1024 / 1024;
  const double keypads_done = f["passed"] + f["failed"];
  std::printf("\nPSS after the series against before it: the program %+.1f MiB, its web processes %+.1f MiB\n",
              (f["series_program_pss_kb"] - f["rest_program_pss_kb"]) / 1024, (f["series_web_pss_kb"] - f["rest_web_pss_kb"]) / 1024);
  std::printf("Its anonymous part after the series against before it: the program %+.1f MiB, its web processes %+.1f MiB\n",
              (f["series_program_anon_kb"] - f["rest_program_anon_kb"]) / 1024,
              (f["series_web_anon_kb"] - f["rest_web_anon_kb"]) / 1024);
  const double later = f["end_keypads"] - f["half_keypads"];
  std::printf("From keypad %.0f to keypad %.0f (as the series ran): PSS %+.1f KiB, its anonymous part %+.1f KiB per keypad\n",
              f["half_keypads"], f["end_keypads"], later > 0 ? (f["end_pss_kb"] - f["half_pss_kb"]) / later : 0.0,
              later > 0 ? (f["end_anon_kb"] - f["half_anon_kb"]) / later : 0.0);
  for (std::size_t at = SAMPLE_EVERY; f.contains("at_" + std::to_string(at) + "_anon_kb"); at += SAMPLE_EVERY) {
    const std::string key = "at_" + std::to_string(at);
    std::printf("At keypad %zu: anonymous part %.1f MiB (the program %.1f, its web processes %.1f), PSS %.1f MiB\n", at,
                f[key + "_anon_kb"] / 1024, f[key + "_program_anon_kb"] / 1024, f[key + "_web_anon_kb"] / 1024,
                f[key + "_pss_kb"] / 1024);
  }
  std::printf("Style rules in the page: %.0f at rest, %.0f after; elements: %.0f at rest, %.0f after\n",
              f["rest_css_rules"], f["series_css_rules"], f["rest_elements"], f["series_elements"]);
  std::printf("\n%.0f keypads tested in the real window on the simulator in %.1f s (%.0f passed, %.0f failed), the %s tab "
              "in view\n\n",
              f["passed"] + f["failed"], f["series_s"], f["passed"], f["failed"], watch.c_str());
  std::printf("| figure | measured | baseline | ratio |\n|---|---|---|---|\n");
  // One row: `what` measured after the series against the same before it,
  // plus the results; the settled row when both ends were measured again.
  auto rows = [&](const char* what, const char* series_key, const char* rest_key, const std::string& settled_of) {
    const double after = f[series_key] / 1024, before = f[rest_key] / 1024;
    std::printf("| %s | %.1f MiB | the same before it, %.1f MiB, plus the results (live CSV), %.1f KiB | %.2f |\n", what,
                after, before, results * 1024, after / (before + results));
    const std::string series_settled = "series_settled_" + settled_of, rest_settled = "rest_settled_" + settled_of;
    if (!f.contains(series_settled) || !f.contains(rest_settled)) return;
    const double after_settled = f[series_settled] / 1024, before_settled = f[rest_settled] / 1024;
    std::printf("| the same, %u s at rest before and after | %.1f MiB | the same before it, %.1f MiB, plus the results, "
                "%.1f KiB | %.2f |\n",
                SETTLE_MS / 1000, after_settled, before_settled, results * 1024,
                after_settled / (before_settled + results));
  };
  rows("PSS of all processes after the series, 2 s at rest", "series_pss_kb", "rest_pss_kb", "pss_kb");
  rows("its anonymous part (what other programs' use of the same libraries does not move)", "series_anon_kb",
       "rest_anon_kb", "anon_kb");
  return 0;
}
