// The vx40b-sim command as a person uses it: commands on its standard
// input, the application on its port.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "vx40b/device_session.hpp"
#include "vx40b/test_support.hpp"

namespace vx40b::sim {
namespace {

using test_support::Child;
using namespace std::chrono_literals;

// The command's output up to and including the first line that starts with
// `prefix`; the lines before it in `before`.
std::optional<std::string> line_starting(Child& child, std::string_view prefix,
                                         std::vector<std::string>* before = nullptr) {
  while (auto line = child.read_line()) {
    if (line->starts_with(prefix)) return line;
    if (before) before->push_back(*line);
  }
  return std::nullopt;
}

struct Application {
  explicit Application(const std::string& port) {
    auto opened = DeviceSession::open(port, [this](SessionEvent e) {
      const auto* ev = std::get_if<session_event::Event>(&e);
      if (ev && std::holds_alternative<event::ButtonMech>(ev->event)) ++key_reports;
    });
    if (!opened) throw std::runtime_error(device_error_text(opened.error()));
    session = opened->session;
  }
  ~Application() { session->close(); }

  std::atomic<std::size_t> key_reports{0};
  std::shared_ptr<DeviceSession> session;
};

TEST(SimCommand, StreamsKeyReportsWhileTheApplicationScans) {
  Child sim({VX40B_SIM_BINARY, "--keypad", VX40B_SAMPLE_KEYPAD});
  const auto port = line_starting(sim, "port: ");
  ASSERT_TRUE(port);
  Application app(port->substr(6));

  // Not scanning yet: the tester has nothing to stream.
  sim.write("stream 10\n");
  EXPECT_TRUE(line_starting(sim, "error: the tester streams only while"));

  ASSERT_TRUE(app.session->request(Endpoint::MesButtonMech));
  sim.write("stream 2000\n");
  EXPECT_EQ(line_starting(sim, "streaming "), "streaming 2000 key reports, as fast as the port takes them");
  std::vector<std::string> printed;
  EXPECT_EQ(line_starting(sim, "stream done: ", &printed), "stream done: 2000 key reports sent");
  EXPECT_TRUE(test_support::wait_until([&] { return app.key_reports == 2000; })) << app.key_reports;
  for (const auto& line : printed) EXPECT_EQ(line.find("OnButtonMech"), std::string::npos) << line;

  // A paced stream, ended early.
  sim.write("stream 100000 1000\n");
  EXPECT_EQ(line_starting(sim, "streaming "), "streaming 100000 key reports, one every 1000 us");
  sim.write("stream stop\n");
  const auto done = line_starting(sim, "stream done: ");
  ASSERT_TRUE(done);
  EXPECT_NE(*done, "stream done: 100000 key reports sent");

  const struct {
    const char* line;
  } mistakes[] = {{"stream\n"}, {"stream 0\n"}, {"stream many\n"}, {"stream 5 -1\n"}, {"stream 5 1 2\n"}};
  for (const auto& m : mistakes) {
    sim.write(m.line);
    EXPECT_TRUE(line_starting(sim, "error: ")) << m.line;
  }
  sim.write("quit\n");
  EXPECT_EQ(sim.finish(), 0);
}

TEST(SimCommand, KeepsItsPortLinkOnTheCurrentPort) {
  namespace fs = std::filesystem;
  test_support::TempDir dir("vx40b-sim-link");
  const fs::path link = dir / "tester";
  Child sim({VX40B_SIM_BINARY, "--port-link", link.string()});
  const auto port = line_starting(sim, "port: ");
  ASSERT_TRUE(port);
  EXPECT_EQ(fs::read_symlink(link), port->substr(6));
  {
    // The application reaches the tester through the link.
    Application app(link.string());
    EXPECT_EQ(app.session->port_name(), link.string());
    EXPECT_TRUE(app.session->identify());
  }

  sim.write("hangup\n");
  ASSERT_TRUE(line_starting(sim, "hung up"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link))) << "a hung-up tester leaves no link";

  sim.write("comeback\n");
  const auto again = line_starting(sim, "port: ");
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::read_symlink(link), again->substr(6));
  EXPECT_FALSE(fs::exists(link.string() + ".new"));

  sim.write("quit\n");
  EXPECT_EQ(sim.finish(), 0);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link))) << "the link outlived the simulator";
}

TEST(SimCommand, EndsWhenItCannotMakeItsPortLink) {
  namespace fs = std::filesystem;
  test_support::TempDir dir("vx40b-sim-link");
  const fs::path kept = dir / "kept";
  test_support::write_file(kept / "file", "mine");  // a folder: no link can replace it
  Child sim({VX40B_SIM_BINARY, "--port-link", kept.string()});
  const auto said = line_starting(sim, "vx40b-sim: ");
  ASSERT_TRUE(said);
  EXPECT_TRUE(said->starts_with("vx40b-sim: cannot make the port link " + kept.string() + ": ")) << *said;
  EXPECT_EQ(sim.finish(), 1);
  EXPECT_EQ(test_support::read_file(kept / "file"), "mine");
  EXPECT_FALSE(fs::exists(kept.string() + ".new"));
}

}  // namespace
}  // namespace vx40b::sim
