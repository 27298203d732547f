// vx40b-sim: a VX40B tester on a pseudo-terminal, driven from stdin.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vx40b/sim/keypad_file.hpp"
#include "vx40b/sim/tester_simulator.hpp"

namespace {

using namespace vx40b;
using namespace vx40b::sim;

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
  --help                    this text
)";

constexpr const char* COMMANDS = R"(commands (one per line):
  insert | remove           put the keypad in the tester, take it out
  press KEY | release KEY   hold a key down, let it go
  tap KEY                   press and release
  hangup                    drop the serial port (the application sees a hang-up)
  comeback [X.Y.Z]          come back on a new port, optionally with another firmware
  firmware X.Y.Z            report this firmware version from now on
  noise                     noise before frames on/off
  damage                    damage the CRC of the next frame sent
  status                    port, mode, keypad, counters
  help                      this text
  quit                      end (so do end of input, Ctrl-C and SIGTERM)
)";

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void bad_usage(const std::string& message) {
  std::fprintf(stderr, "vx40b-sim: %s\n(try --help)\n", message.c_str());
  std::exit(2);
}

struct Cli {
  Options options;
  bool firmware_given = false;
};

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

std::string code_text(std::uint8_t code) {
  if (auto e = endpoint_from_code(code)) return std::string(endpoint_name(*e));
  return std::to_string(code);
}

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

FirmwareVersion current_firmware = {};

std::string status(const TesterSimulator& sim) {
  return "port " + sim.port_path() + (sim.port_open() ? "" : " (hung up)") + ", firmware " +
         to_string(current_firmware) + ", mode " + std::string(mode_name(sim.mode())) + ", keypad " +
         (sim.keypad_inserted() ? "in" : "out") + ", buzzer ok " + std::to_string(sim.buz_ok_count()) +
         " / error " + std::to_string(sim.buz_er_count()) + ", enter-boot " +
         std::to_string(sim.enter_boot_count()) + ", faults: " + faults_text(sim.faults());
}

// Returns false when the session should end.
bool run_command(TesterSimulator& sim, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg, extra;
  in >> cmd >> arg >> extra;
  if (cmd.empty()) return true;
  // Mistakes are reported and the session goes on.
  auto fail = [](const std::string& message) {
    say("error: " + message);
    return true;
  };
  if (!extra.empty()) return fail("too many words; type help");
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
  cli.options.monitor = [](const WireRecord& record) { say(describe(record)); };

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
      go_on = run_command(**sim, line);
    }
    if (!go_on) break;
  }
  sim->reset();
  ::close(signal_fd);
  return 0;
}
