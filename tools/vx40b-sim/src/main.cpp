// vx40b-sim: a VX40B tester on a pseudo-terminal, driven from stdin.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "vx40b/sim/keypad_file.hpp"
#include "vx40b/sim/tester_simulator.hpp"

namespace {

using namespace vx40b;
using namespace vx40b::sim;

// Kept in step with parse_args by hand: an option added or changed there has to be changed here
// too.
constexpr const char* USAGE = R"(usage: vx40b-sim [options]

Opens a pseudo-terminal that behaves as a VX40B tester. The first line of
output is "port: /dev/pts/N"; point the application at that port.

options:
  --firmware X.Y.Z          firmware version the tester reports (default 1.2.0)
  --keypad FILE             keypad (LEDs, shorts, keys) and faults, as JSON
  --no-confirm              confirm no request at all
  --unconfirmed CODE[,CODE] never confirm these request codes (4, 0x04 or MesStatic)
  --confirm-delay MS        handle and confirm every request MS milliseconds late
  --confirm-with CODE       confirm with this code instead of the request's
  --noise                   send a few noise bytes before every frame
  --bad-payload             measurement reports that do not decode
  --auto                    a person at the tester: insert 1 s after DetectInsert,
                            press every key in turn while scanning, remove 1 s
                            after a buzzer request
  --port-link PATH          keep PATH a symbolic link to the port: made before
                            the "port:" line, moved to the new port on
                            comeback, removed on hangup and at the end
  --help                    this text
)";

// Shown by --help after USAGE and by the help command. It ends with its own newline, so the help
// command prints it without say().
constexpr const char* COMMANDS = R"(commands (one per line):
  insert | remove           put the keypad in the tester, take it out
  press KEY | release KEY   hold a key down, let it go
  tap KEY                   press and release
  hangup                    drop the serial port (the application sees a hang-up)
  comeback [X.Y.Z]          come back on a new port, optionally with another firmware
  firmware X.Y.Z            report this firmware version from now on
  noise                     noise before frames on/off
  damage                    damage the CRC of the next frame sent
  stream COUNT [US]         while the application scans mechanical keys, send
                            COUNT key reports (the first mechanical key, press
                            and release in turn), one every US microseconds
                            (0 or left out: as fast as the port takes them);
                            the reports are counted, not printed
  stream stop               end a stream early
  status                    port, mode, keypad, counters
  help                      this text
  quit                      end (so do end of input, Ctrl-C and SIGTERM)
)";

// The main thread, the simulator's thread (through the monitor) and the stream watcher all print.
// Holding this for a whole line keeps their lines apart.
std::mutex out_mutex;

// The streamed key reports still to come through the monitor: they are
// counted, not printed (a terminal cannot keep up with them, and would slow
// the tester down).
std::atomic<long> unprinted_reports{0};

// The flush matters when stdout is a pipe: without it, a program waiting for the port line would
// see nothing until the buffer filled.
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Status 2 marks a command-line mistake, while main returns 1 when start-up fails. std::exit does
// not unwind the stack, so this belongs to argument parsing, before the simulator exists.
[[noreturn]] void bad_usage(const std::string& message) {
  std::fprintf(stderr, "vx40b-sim: %s\n(try --help)\n", message.c_str());
  std::exit(2);
}

struct Cli {
  Options options;
  bool firmware_given = false;
  std::optional<std::string> port_link;
};

// --port-link: a program started with the link's path finds the tester on
// whichever port it is now, and finds none while it is away.
class PortLink {
 public:
  explicit PortLink(std::optional<std::string> path) : path_(std::move(path)) {}
  ~PortLink() { remove(); }
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;

  // Points the link at `port` in one step (a new link renamed over the old
  // one), so that a reader never finds it missing meanwhile. The error's text
  // otherwise.
  std::optional<std::string> point_at(const std::string& port) const {
    if (!path_) return std::nullopt;
    const std::string fresh = *path_ + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(port.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), path_->c_str()) != 0) {
      const std::string reason = std::strerror(errno);
      ::unlink(fresh.c_str());
      return "cannot make the port link " + *path_ + ": " + reason;
    }
    made_ = true;
    return std::nullopt;
  }
  // A hung-up tester's pseudo-terminal number goes to the next program that
  // asks for one: the link must not lead there.
  // Only a link made here goes: whatever else was at the path stays.
  void remove() const {
    if (made_) ::unlink(path_->c_str());
    made_ = false;
  }

 private:
  std::optional<std::string> path_;
  mutable bool made_ = false;
};

// Empty parts in the middle are kept, a trailing separator adds none: "4,,5" gives "4", "" and
// "5", while "4," gives just "4".
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

std::uint8_t code_or_exit(const std::string& text) {
  auto code = parse_code(text);
  if (!code) bad_usage(code.error());
  return *code;
}

Cli parse_args(int argc, char** argv) {
  Cli cli;
  Faults cli_faults;
  bool any_fault = false;
  std::optional<std::string> keypad_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) bad_usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      std::fputs("\n", stdout);
      std::fputs(COMMANDS, stdout);
      std::exit(0);
    } else if (arg == "--firmware") {
      auto v = parse_firmware_version(value());
      if (!v) bad_usage(v.error());
      cli.options.firmware = *v;
      cli.firmware_given = true;
    } else if (arg == "--keypad") {
      keypad_path = value();
    } else if (arg == "--no-confirm") {
      cli_faults.confirm_nothing = any_fault = true;
    } else if (arg == "--unconfirmed") {
      for (const auto& c : split(value(), ',')) cli_faults.unconfirmed.insert(code_or_exit(c));
      any_fault = true;
    } else if (arg == "--confirm-delay") {
      const auto text = value();
      char* end = nullptr;
      const long ms = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || ms < 0 || ms > 60000) bad_usage("--confirm-delay wants 0..60000 ms");
      cli_faults.confirm_delay = std::chrono::milliseconds(ms);
      any_fault = true;
    } else if (arg == "--confirm-with") {
      cli_faults.confirm_with_code = code_or_exit(value());
      any_fault = true;
    } else if (arg == "--noise") {
      cli_faults.noise_before_frames = any_fault = true;
    } else if (arg == "--bad-payload") {
      cli_faults.bad_event_payload = any_fault = true;
    } else if (arg == "--auto") {
      cli.options.auto_operator = true;
    } else if (arg == "--port-link") {
      cli.port_link = value();
    } else {
      bad_usage("unknown option " + arg);
    }
  }
  if (keypad_path) {
    auto file = load_keypad_file(*keypad_path);
    if (!file) bad_usage(file.error());
    cli.options.keypad = std::move(file->keypad);
    if (file->firmware && !cli.firmware_given) cli.options.firmware = *file->firmware;
    if (!any_fault) cli_faults = std::move(file->faults);
  }
  // Faults on the command line replace those of the file as a whole, so one
  // run never mixes two descriptions.
  cli.options.faults = std::move(cli_faults);
  return cli;
}

// A code without a known endpoint is shown as a decimal number.
std::string code_text(std::uint8_t code) {
  if (auto e = endpoint_from_code(code)) return std::string(endpoint_name(*e));
  return std::to_string(code);
}

// Lists the active faults in a fixed order, for example "no-confirm, noise", or gives "none".
std::string faults_text(const Faults& f) {
  std::string text;
  auto add = [&](const std::string& item) { text += (text.empty() ? "" : ", ") + item; };
  if (f.confirm_nothing) add("no-confirm");
  for (auto c : f.unconfirmed) add("unconfirmed " + code_text(c));
  if (f.confirm_delay.count()) add("confirm-delay " + std::to_string(f.confirm_delay.count()) + " ms");
  if (f.confirm_with_code) add("confirm-with " + code_text(*f.confirm_with_code));
  if (f.noise_before_frames) add("noise");
  if (f.bad_event_payload) add("bad-payload");
  if (f.damage_next_frame) add("damage next");
  return text.empty() ? "none" : text;
}

// The version last given to the simulator, for status and as the default of comeback. Whatever
// changes the simulator's version must change this too; the main thread alone uses it.
FirmwareVersion current_firmware = {};

// Each getter takes the simulator's lock by itself, so the values may come from slightly different
// moments while traffic is running.
std::string status(const TesterSimulator& sim) {
  return "port " + sim.port_path() + (sim.port_open() ? "" : " (hung up)") + ", firmware " +
         to_string(current_firmware) + ", mode " + std::string(mode_name(sim.mode())) + ", keypad " +
         (sim.keypad_inserted() ? "in" : "out") + ", buzzer ok " + std::to_string(sim.buz_ok_count()) +
         " / error " + std::to_string(sim.buz_er_count()) + ", enter-boot " +
         std::to_string(sim.enter_boot_count()) + ", faults: " + faults_text(sim.faults());
}

std::optional<unsigned long> number(const std::string& text, unsigned long max) {
  // Checked before strtoul, which would accept leading blanks and a sign and turn "-1" into a huge
  // value.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // strtoul reports overflow through errno and does not clear it on success, so an old error has
  // to be wiped first.
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (errno != 0 || value > max) return std::nullopt;
  return value;
}

// Watches the stream started last and says when it has ended.
class StreamWatch {
 public:
  ~StreamWatch() { stop(); }
  // The thread keeps a reference to sim, so stop() must have returned before the simulator is
  // destroyed.
  void start(TesterSimulator& sim, std::size_t count) {
    stop();
    thread_ = std::jthread([&sim, count](std::stop_token stop) {
      // Waiting in slices of 100 ms lets a stop request take effect soon, even in a long stream.
      while (!stop.stop_requested() && !sim.wait_streamed(std::chrono::milliseconds(100))) {
      }
      // Reports never sent (a stream ended early) never come to be hidden.
      const std::size_t sent = sim.streamed_count();
      // If a mode change cuts a stream of 1000 short after 400 reports, 600 are taken off here and
      // the monitor takes off the other 400 as it sees them. The count then returns to zero and
      // later key presses are printed again.
      unprinted_reports -= static_cast<long>(count - std::min(sent, count));
      if (!stop.stop_requested()) say("stream done: " + std::to_string(sent) + " key reports sent");
    });
  }
  // Does nothing when no thread was started or it was joined before, so it may be called at any
  // time from the main thread.
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  std::jthread thread_;
};

StreamWatch stream_watch;

// Returns false just for words after "stream stop", so that the caller prints the syntax. Other
// mistakes are reported here and return true.
bool start_stream(TesterSimulator& sim, const std::string& count_text, const std::string& interval_text) {
  if (count_text == "stop") {
    if (!interval_text.empty()) return false;
    sim.stream_key_reports(std::chrono::microseconds(0), 0);  // nothing more to send: the stream ends
    say("stream stopped");
    return true;
  }
  const auto count = number(count_text, 100'000'000);
  const auto interval = interval_text.empty() ? std::optional<unsigned long>(0) : number(interval_text, 60'000'000);
  // A count of 0 is refused because the simulator takes it as the request to end a stream.
  if (!count || *count == 0 || !interval) {
    say("error: stream wants a count of reports (1..100000000) and microseconds between them");
    return true;
  }
  // The old watcher still has its unsent reports to subtract. It must finish before the counter is
  // set below, or it would take them from the new stream's count.
  stream_watch.stop();
  // Counted before the first report goes out: the simulator's thread sends
  // it while this one is still here.
  unprinted_reports = static_cast<long>(*count);
  if (!sim.stream_key_reports(std::chrono::microseconds(*interval), *count)) {
    // Nothing will be streamed, so nothing may stay hidden: otherwise the next real key reports
    // would vanish from the output.
    unprinted_reports = 0;
    say("error: the tester streams only while the application scans mechanical keys (MesButtonMech) "
        "and the keypad has one");
    return true;
  }
  // Said before the watcher starts, so a short stream cannot print its "stream done" line first.
  say("streaming " + std::to_string(*count) + " key reports" +
      (*interval ? ", one every " + std::to_string(*interval) + " us" : ", as fast as the port takes them"));
  stream_watch.start(sim, *count);
  return true;
}

// Returns false when the session should end.
bool run_command(TesterSimulator& sim, const PortLink& link, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg, extra, more;
  in >> cmd >> arg >> extra >> more;
  if (cmd.empty()) return true;
  // Mistakes are reported and the session goes on.
  auto fail = [](const std::string& message) {
    say("error: " + message);
    return true;
  };
  if (cmd == "stream" && more.empty()) {
    if (arg.empty() || !start_stream(sim, arg, extra)) return fail("stream COUNT [US] or stream stop; type help");
    return true;
  }
  if (!extra.empty() || !more.empty()) return fail("too many words; type help");
  auto need_key = [&](auto action, const char* done) {
    if (arg.empty()) return say("error: " + cmd + " needs a key name");
    if (!action()) return say("error: no key named " + arg);
    say(arg + " " + done);
  };
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "help") {
    std::lock_guard lock(out_mutex);
    std::fputs(COMMANDS, stdout);
    std::fflush(stdout);
  } else if (cmd == "insert") {
    sim.insert_keypad();
    say("keypad inserted");
  } else if (cmd == "remove") {
    sim.remove_keypad();
    say("keypad removed");
  } else if (cmd == "press") {
    need_key([&] { return sim.press(arg); }, "pressed");
  } else if (cmd == "release") {
    need_key([&] { return sim.release(arg); }, "released");
  } else if (cmd == "tap") {
    need_key([&] { return sim.press(arg) && sim.release(arg); }, "tapped");
  } else if (cmd == "hangup") {
    sim.hang_up();
    link.remove();
    say("hung up");
  } else if (cmd == "comeback") {
    auto version = current_firmware;
    if (!arg.empty()) {
      auto v = parse_firmware_version(arg);
      if (!v) return fail(v.error());
      version = *v;
    }
    if (!sim.come_back(version)) return fail("could not open a new pseudo-terminal");
    current_firmware = version;
    if (auto error = link.point_at(sim.port_path())) say("error: " + *error);
    say("port: " + sim.port_path());
  } else if (cmd == "firmware") {
    auto v = parse_firmware_version(arg);
    if (!v) return fail(v.error());
    sim.set_firmware(*v);
    current_firmware = *v;
    say("firmware " + to_string(*v));
  } else if (cmd == "noise") {
    auto f = sim.faults();
    f.noise_before_frames = !f.noise_before_frames;
    sim.set_faults(f);
    say(std::string("noise ") + (f.noise_before_frames ? "on" : "off"));
  } else if (cmd == "damage") {
    auto f = sim.faults();
    f.damage_next_frame = true;
    sim.set_faults(f);
    say("the next frame sent gets a bad CRC");
  } else if (cmd == "status") {
    say(status(sim));
  } else {
    return fail("unknown command " + cmd + "; type help");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto cli = parse_args(argc, argv);
  current_firmware = cli.options.firmware;
  cli.options.monitor = [](const WireRecord& record) {
    const bool streamed = record.direction == WireRecord::Direction::Sent && record.frame &&
                          record.frame->code == code_of(Endpoint::OnButtonMech);
    if (streamed && unprinted_reports.fetch_sub(1) > 0) return;
    if (streamed) unprinted_reports.fetch_add(1);  // none of a stream: undo
    say(describe(record));
  };

  // Signals arrive through a descriptor, and only this thread sees them: the
  // simulator thread started below inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("vx40b-sim: signalfd");
    return 1;
  }

  auto sim = TesterSimulator::start(std::move(cli.options));
  if (!sim) {
    std::fprintf(stderr, "vx40b-sim: %s\n", sim.error().c_str());
    return 1;
  }
  const PortLink link(std::move(cli.port_link));
  if (auto error = link.point_at((*sim)->port_path())) {
    std::fprintf(stderr, "vx40b-sim: %s\n", error->c_str());
    return 1;
  }
  say("port: " + (*sim)->port_path());

  std::string pending;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char chunk[1024];
    const auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    bool go_on = true;
    for (std::size_t nl; go_on && (nl = pending.find('\n')) != std::string::npos;) {
      auto line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      go_on = run_command(**sim, link, line);
    }
    if (!go_on) break;
  }
  stream_watch.stop();
  sim->reset();
  ::close(signal_fd);
  return 0;
}
