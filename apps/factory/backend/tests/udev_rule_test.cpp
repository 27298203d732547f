/*
 * Exercises the udev rule's installation on both sides of pkexec: whether a fix can be offered,
 * the unprivileged call that starts the helper, and the helper's own writing of the rule.
 * FakeSystem supplies a System rooted in a temporary directory, and each test adds just the
 * folders and programs its case needs. Commands go to lambdas that record or count argument lists
 * and answer with a chosen exit status, so neither pkexec nor udevadm is started. The RunProgram
 * test alone spawns real programs.
 */
#include "linux/udev_rule.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "vx40b/test_support.hpp"

namespace vx40b::factory::udev {
namespace {

namespace fs = std::filesystem;

// A fake system root in a temporary directory.
class FakeSystem {
 public:
  // The body runs after all members are initialised, so root_ is already bound although it is
  // declared after system.
  FakeSystem() {
    system.root = root_;
    system.bin_dirs = {"/usr/bin"};
  }

  // relative_path() drops the leading slash. Joining an absolute path with / would discard root_,
  // and the test would then touch the machine's real /run or /etc.
  void add_dir(const fs::path& absolute) { fs::create_directories(root_ / absolute.relative_path()); }
  void add_program(const std::string& name) {
    add_dir("/usr/bin");
    const auto p = root_ / "usr/bin" / name;
    std::ofstream(p) << "#!/bin/sh\n";
    // A file made by ofstream has no execute bit, so it is set here to let the script pass as a
    // program.
    fs::permissions(p, fs::perms::owner_all);
  }
  void add_file(const fs::path& absolute) {
    add_dir(absolute.parent_path());
    std::ofstream(root_ / absolute.relative_path()) << "x";
  }
  fs::path path(const fs::path& absolute) const { return root_ / absolute.relative_path(); }

  System system;

 private:
  test_support::TempDir dir_{"vx40b-udev"};
  // Refers into dir_, so it must stay declared after it.
  const fs::path& root_ = dir_.path();
};

TEST(UdevRule, CanFixOnlyWithUdevPkexecAndNoRuleYet) {
  const struct {
    const char* name;
    bool udev, pkexec;
    // A rule counts as installed in either the /etc or the /usr/lib folder, but just under its own
    // file name: 99-other.rules leaves can_fix true.
    const char* rule_at;  // nullptr: not installed
    bool can_fix;
  } cases[] = {
      {"all set", true, true, nullptr, true},
      {"no udev (a container)", false, true, nullptr, false},
      {"no pkexec", true, false, nullptr, false},
      {"rule in /etc", true, true, "/etc/udev/rules.d/70-vx40b.rules", false},
      {"rule from a package", true, true, "/usr/lib/udev/rules.d/70-vx40b.rules", false},
      {"another rule only", true, true, "/etc/udev/rules.d/99-other.rules", true},
  };
  for (const auto& c : cases) {
    // A new root for each row, so that no folder or rule carries over from the row before.
    FakeSystem fake;
    if (c.udev) fake.add_dir("/run/udev");
    if (c.pkexec) fake.add_program("pkexec");
    if (c.rule_at) fake.add_file(c.rule_at);
    EXPECT_EQ(can_fix_permission(fake.system), c.can_fix) << c.name;
  }
}

TEST(UdevRule, InstallRunsThePkexecHelperWithAFixedArgumentList) {
  const struct {
    int status;
    const char* error;  // nullptr: success
  } cases[] = {
      {0, nullptr},
      {126, "installing the udev rule was cancelled at the password prompt"},
      {127, "installing the udev rule was not authorized"},
      {1, "installing the udev rule failed (exit status 1)"},
  };
  for (const auto& c : cases) {
    FakeSystem fake;
    fake.add_dir("/run/udev");
    fake.add_program("pkexec");
    std::vector<std::vector<std::string>> calls;
    auto result = install_rule(fake.system, "/usr/libexec/vx40b-factory/vx40b-udev-helper",
                               [&](const std::vector<std::string>& argv) -> tl::expected<int, std::string> {
                                 calls.push_back(argv);
                                 return c.status;
                               });
    ASSERT_EQ(calls.size(), 1u);
    // The program is named by its path inside the root, /usr/bin/pkexec, without the temporary
    // directory in front.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/pkexec", "/usr/libexec/vx40b-factory/vx40b-udev-helper"}));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
  }
}

TEST(UdevRule, InstallWithoutUdevOrPkexecRunsNothing) {
  // Shared by both halves of the test, so the final check for 0 covers the two refusals together.
  int runs = 0;
  auto runner = [&](const std::vector<std::string>&) -> tl::expected<int, std::string> {
    ++runs;
    return 0;
  };
  FakeSystem no_udev;
  no_udev.add_program("pkexec");
  auto r = install_rule(no_udev.system, "/helper", runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NOT_LINUX_TEXT);

  FakeSystem no_pkexec;
  no_pkexec.add_dir("/run/udev");
  r = install_rule(no_pkexec.system, "/helper", runner);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("pkexec"), std::string::npos);
  EXPECT_EQ(runs, 0);
}

TEST(UdevRule, HelperWritesTheRuleReadableByAllThenReloadsAndTriggers) {
  FakeSystem fake;
  fake.add_program("udevadm");
  std::vector<std::vector<std::string>> calls;
  // The umask belongs to the whole process. It is put back before the first ASSERT, which would
  // return from the test and leave it changed for later ones.
  const mode_t old_mask = ::umask(077);  // a strict umask must not hide the rule from udev
  auto result = write_rule_and_reload(fake.system, [&](const std::vector<std::string>& argv) -> tl::expected<int, std::string> {
    calls.push_back(argv);
    return 0;
  });
  ::umask(old_mask);
  ASSERT_TRUE(result) << result.error();

  const auto rule = fake.path("/etc/udev/rules.d/70-vx40b.rules");
  std::ifstream in(rule);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), rule_text());
  // 0644 in full: under the mask 077 a plainly created file would end up as 0600. The & drops the
  // set-id and sticky bits from the comparison.
  EXPECT_EQ(fs::status(rule).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(fake.path("/etc/udev/rules.d/.70-vx40b.rules.tmp")));

  ASSERT_EQ(calls.size(), 2u);
  // The order matters: udev has to load the new rule before the trigger replays device events, or
  // the replay would still use the old rules.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/udevadm", "control", "--reload-rules"}));
  EXPECT_EQ(calls[1][1], "trigger");

  // Nothing world-writable, and both of the tester's USB identities are covered.
  EXPECT_EQ(rule_text().find("0666"), std::string_view::npos);
  // The uaccess tag has logind grant the device to the user at the active seat, which is why no
  // world-writable mode is needed.
  EXPECT_NE(rule_text().find("TAG+=\"uaccess\""), std::string_view::npos);
  EXPECT_NE(rule_text().find("ATTRS{idProduct}==\"82a3\""), std::string_view::npos);
  EXPECT_NE(rule_text().find("ATTRS{idProduct}==\"0021\""), std::string_view::npos);
}

TEST(UdevRule, HelperReportsAFailingReload) {
  FakeSystem fake;
  fake.add_program("udevadm");
  auto result = write_rule_and_reload(fake.system, [](const std::vector<std::string>&) -> tl::expected<int, std::string> {
    return 4;
  });
  ASSERT_FALSE(result);
  // The runner answers 4 to any command, so the word "control" in the message shows that the first
  // step's failure is the one reported.
  EXPECT_EQ(result.error(), "/usr/bin/udevadm control failed (exit status 4)");
}

TEST(RunProgram, ExitStatusesAndSpawnFailures) {
  // Comparing the expected with a number holds only if it has a value, so a failed spawn also
  // fails these lines.
  EXPECT_EQ(run_program({"/bin/true"}), 0);
  EXPECT_EQ(run_program({"/bin/false"}), 1);
  EXPECT_EQ(run_program({"/bin/sh", "-c", "exit 7"}), 7);
  // A program that cannot be started is an error naming its path, not an exit status such as the
  // 127 a shell would give.
  auto missing = run_program({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/program"), std::string::npos);
}

}  // namespace
}  // namespace vx40b::factory::udev
