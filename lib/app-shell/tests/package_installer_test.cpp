// The Linux package installer: who may update itself, and what the
// privileged helper is asked to do (a fake runner stands in for pkexec).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "appshell/updater.hpp"
#include "test_files.hpp"

namespace appshell::updater {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

struct Station {
  TempDir root;
  std::vector<std::vector<std::string>> ran;
  std::vector<std::vector<std::string>> queries;
  tl::expected<ProgramResult, std::string> answer = ProgramResult{0, "", ""};

  // What dpkg-query --search answers for the program.
  ProgramResult owner{0, "vx40b-factory: /usr/bin/vx40b-factory\n", ""};

  Station() {
    executable("usr/bin/pkexec");
    executable("usr/bin/dpkg-query");
    executable("usr/libexec/vx40b-factory/vx40b-update-helper");
  }

  void executable(const std::string& path) {
    write_file(root / path, "#!/bin/sh\n");
    ::chmod((root / path).c_str(), 0755);
  }

  std::shared_ptr<Installer> installer(const fs::path& self = "/usr/bin/vx40b-factory") {
    PackageInstallerSettings s;
    s.product_name = "VX40B Factory";
    s.package = "vx40b-factory";
    s.program = "/usr/bin/vx40b-factory";
    s.helper = "/usr/libexec/vx40b-factory/vx40b-update-helper";
    s.root = root.path();
    s.self = self;
    s.run = [this](const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>&)
        -> tl::expected<ProgramResult, std::string> {
      if (argv[0] == "/usr/bin/dpkg-query") {
        queries.push_back(argv);
        return owner;
      }
      ran.push_back(argv);
      return answer;
    };
    return package_installer(std::move(s));
  }
};

TEST(PackageInstaller, OnlyTheInstalledPackageUpdatesItself) {
  {
    Station station;
    auto ready = station.installer()->can_install("vx40b-factory_0.1.8_amd64.deb");
    EXPECT_TRUE(ready) << ready.error();
    EXPECT_EQ(station.queries,
              (std::vector<std::vector<std::string>>{{"/usr/bin/dpkg-query", "--search", "/usr/bin/vx40b-factory"}}));
  }
  struct Case {
    std::string name;
    std::function<void(Station&)> arrange;
    fs::path self;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a build tree", nullptr, "/home/op/vx40b/build/apps/factory/backend/vx40b-factory",
       "VX40B Factory runs from /home/op/vx40b/build/apps/factory/backend/vx40b-factory, not from its installed "
       "package, so it cannot update itself. Build the new version from its sources, or install its package by "
       "hand: sudo apt-get install ./vx40b-factory_0.1.8_amd64.deb"},
      {"copied by hand over the package's place",
       [](Station& s) { s.owner = {1, "", "dpkg-query: no path found matching pattern /usr/bin/vx40b-factory\n"}; },
       "/usr/bin/vx40b-factory", "not from its installed package"},
      {"the path belongs to another package",
       [](Station& s) { s.owner = {0, "other-tool: /usr/bin/vx40b-factory\n", ""}; }, "/usr/bin/vx40b-factory",
       "not from its installed package"},
      {"no dpkg at all", [](Station& s) { fs::remove(s.root / "usr/bin/dpkg-query"); }, "/usr/bin/vx40b-factory",
       "not from its installed package"},
      {"no pkexec", [](Station& s) { fs::remove(s.root / "usr/bin/pkexec"); }, "/usr/bin/vx40b-factory",
       "pkexec is not installed"},
      {"no helper", [](Station& s) { fs::remove(s.root / "usr/libexec/vx40b-factory/vx40b-update-helper"); },
       "/usr/bin/vx40b-factory", "the update helper /usr/libexec/vx40b-factory/vx40b-update-helper is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Station station;
    if (c.arrange) c.arrange(station);
    auto ready = station.installer(c.self)->can_install("vx40b-factory_0.1.8_amd64.deb");
    ASSERT_FALSE(ready);
    EXPECT_NE(ready.error().find(c.expected), std::string::npos) << ready.error();
    EXPECT_TRUE(station.ran.empty());
  }
}

TEST(PackageInstaller, HandsThePackageToTheHelperThroughPkexec) {
  Station station;
  auto done = station.installer()->install("/home/op/.cache/vx40b-factory/updates/p.deb",
                                           "/home/op/.cache/vx40b-factory/updates/p.deb.minisig");
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(station.ran.size(), 1u);
  EXPECT_EQ(station.ran[0], (std::vector<std::string>{"/usr/bin/pkexec",
                                                      "/usr/libexec/vx40b-factory/vx40b-update-helper",
                                                      "/home/op/.cache/vx40b-factory/updates/p.deb",
                                                      "/home/op/.cache/vx40b-factory/updates/p.deb.minisig"}));
}

TEST(PackageInstaller, TellsWhyAnInstallFailed) {
  struct Case {
    tl::expected<ProgramResult, std::string> answer;
    std::string expected;
  };
  const Case cases[] = {
      {ProgramResult{126, "", ""}, "the update was cancelled at the password prompt"},
      {ProgramResult{127, "", "Error executing command as another user: Not authorized\n"},
       "installing the update was not authorized"},
      {ProgramResult{1, "", "Reading package lists...\nvx40b-update-helper: 0.1.6 is not newer than 0.1.7\n"},
       "the update could not be installed: vx40b-update-helper: 0.1.6 is not newer than 0.1.7"},
      {ProgramResult{4, "", ""}, "the update could not be installed: the helper ended with status 4"},
      {tl::unexpected(std::string("/usr/bin/pkexec: No such file or directory")),
       "the update could not be installed: /usr/bin/pkexec: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Station station;
    station.answer = c.answer;
    auto done = station.installer()->install("/p.deb", "/p.deb.minisig");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.expected);
  }
}

TEST(ProgramRunner, CollectsOutputAndStatusWithoutAShell) {
  auto result = run_program({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 3);
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->err, "err\n");

  auto env = run_program({"/usr/bin/env"}, std::vector<std::string>{"ONLY=this"});
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->out, "ONLY=this\n");

  // Arguments reach the program as they are: nothing is interpreted.
  auto literal = run_program({"/bin/echo", "$(id)", "a;b", "*"}, std::nullopt);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->out, "$(id) a;b *\n");

  EXPECT_FALSE(run_program({"/nonexistent/program"}, std::nullopt));
  auto killed = run_program({"/bin/sh", "-c", "kill -TERM $$"}, std::nullopt);
  ASSERT_FALSE(killed);
  EXPECT_NE(killed.error().find("ended abnormally"), std::string::npos);

  EXPECT_EQ(last_line("a\nb\n\n"), "b");
  EXPECT_EQ(last_line(""), "");
}

}  // namespace
}  // namespace appshell::updater
