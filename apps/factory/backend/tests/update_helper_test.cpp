// vx40b-update-helper's checks with a fake runner standing in for dpkg and
// apt-get, and one real install of a small package built here, on machines
// where the test runs as root.
#include "update_helper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "appshell/updater/minisign.hpp"
#include "updatetest/minisign_cli.hpp"
#include "vx40b/test_support.hpp"

namespace vx40b::factory::update_helper {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;
using appshell::updater::ProgramResult;


bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A package, its signature, and a fake dpkg/apt-get that answer as a
// station with version 0.1.7 installed would.
struct Bench {
  // Must stay the first member: the key and both paths below are initialised from it, and it is
  // destroyed last.
  TempDir dir{"vx40b-update-helper"};
  updatetest::MinisignKey key = updatetest::generate_key(dir / "key");
  fs::path package = dir / "user-cache" / "vx40b-factory_0.1.8_amd64.deb";
  fs::path signature = dir / "user-cache" / "vx40b-factory_0.1.8_amd64.deb.minisig";
  // 200008 bytes that only begin like a package. That is enough because dpkg-deb is faked; only
  // the signature, the copy and the size are checked on the real bytes.
  std::string contents = "!<arch>\n" + std::string(200000, 'd');

  // One value a line, in the order the query asks for them: package, version, architecture.
  std::string fields = "vx40b-factory\n0.1.8\namd64\n";
  ProgramResult installed{0, "installed\n0.1.7\n", ""};
  // Exit status of dpkg --compare-versions: 0 when the relation holds, 1 when it does not.
  int compare_status = 0;
  ProgramResult apt{0, "", ""};
  std::function<void()> while_reading;  // runs when dpkg-deb looks at the package

  std::vector<std::vector<std::string>> ran;
  // Overwritten by each run, so after an install it holds the environment of the last program,
  // apt-get.
  std::optional<std::vector<std::string>> env_seen;
  std::string installed_bytes;  // what apt-get found at the path it was given

  Bench() {
    write_file(package, contents);
    updatetest::sign_file(key, package, "vx40b-factory 0.1.8");
  }

  // The runner keeps a pointer to this Bench, so the Bench must outlive the settings and stay
  // where it is. It reads the fields when a program is run, so changes made after this call still
  // count.
  Settings settings() {
    Settings s;
    s.package = "vx40b-factory";
    s.architecture = "amd64";
    s.pubkey_base64 = key.public_base64;
    s.staging = dir / "var/cache/vx40b-factory/update";
    // Using the test's own user lets the staging folder's ownership check pass without root.
    s.owner = ::geteuid();
    s.run = [this](const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env)
        -> tl::expected<ProgramResult, std::string> {
      ran.push_back(argv);
      env_seen = env;
      // Answers go by file name alone; the full paths are compared in the test of the successful
      // install.
      const std::string tool = fs::path(argv[0]).filename();
      if (tool == "dpkg-deb") {
        // At this point the copy in staging exists and apt-get has not run yet, which is the
        // moment a swapped package would matter.
        if (while_reading) while_reading();
        return ProgramResult{0, fields, ""};
      }
      if (tool == "dpkg-query") return installed;
      if (tool == "dpkg") return ProgramResult{compare_status, "", ""};
      if (tool == "apt-get") {
        // Read during the call, because the staged copy is deleted before install_update returns.
        installed_bytes = read_file(argv.back());
        return apt;
      }
      // An unplanned program makes the install fail instead of passing unnoticed.
      return tl::unexpected("unexpected program " + argv[0]);
    };
    return s;
  }

  bool apt_ran() const {
    for (const auto& argv : ran) {
      if (fs::path(argv[0]).filename() == "apt-get") return true;
    }
    return false;
  }
};

TEST(UpdateHelper, InstallsTheVerifiedCopyWithAptGet) {
  Bench b;
  const auto s = b.settings();
  auto installed = install_update(s, b.package, b.signature);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "0.1.8");

  const fs::path staged = s.staging / "update.deb";
  // An ASSERT, since the lines below index into the list.
  ASSERT_EQ(b.ran.size(), 4u);
  // The doubled backslash passes \n as two characters, which dpkg-deb itself turns into line ends.
  // The path is the staged copy, not the caller's file.
  EXPECT_EQ(b.ran[0], (std::vector<std::string>{"/usr/bin/dpkg-deb", "--show",
                                                "--showformat=${Package}\\n${Version}\\n${Architecture}\\n",
                                                staged.string()}));
  EXPECT_EQ(b.ran[1], (std::vector<std::string>{"/usr/bin/dpkg-query", "--show",
                                                "--showformat=${db:Status-Status}\\n${Version}\\n", "vx40b-factory"}));
  // "gt" is strict: 0.1.8 over 0.1.7 holds, while an equal version would not.
  EXPECT_EQ(b.ran[2], (std::vector<std::string>{"/usr/bin/dpkg", "--compare-versions", "0.1.8", "gt", "0.1.7"}));
  // apt-get must not ask anything, as nobody can answer it, and it waits up to 300 seconds for
  // another package manager's lock. The staged path comes last, where the fake runner looks for
  // it.
  EXPECT_EQ(b.ran[3], (std::vector<std::string>{"/usr/bin/apt-get", "install", "--yes", "--quiet",
                                                "--no-install-recommends", "-o", "DPkg::Lock::Timeout=300",
                                                staged.string()}));
  EXPECT_EQ(b.installed_bytes, b.contents);
  // The tools see a fixed environment, nothing of the caller's.
  ASSERT_TRUE(b.env_seen);
  EXPECT_EQ(*b.env_seen, (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "DEBIAN_FRONTEND=noninteractive", "LANG=C.UTF-8"}));
  // The staging folder is root's alone, and the copy is gone afterwards.
  EXPECT_EQ(fs::status(s.staging).permissions() & fs::perms::all, fs::perms::owner_all);
  // Only the copy goes; the folder itself stays for the next update.
  EXPECT_TRUE(fs::is_empty(s.staging));
  EXPECT_TRUE(fs::exists(b.package)) << "the caller's file is not the helper's to delete";
}

TEST(UpdateHelper, ThePackageChangedAfterTheCopyIsNotWhatGetsInstalled) {
  Bench b;
  // Replaces the caller's file once dpkg-deb is looking at the staged copy. The install must still
  // succeed with the original 200008 bytes.
  b.while_reading = [&] { write_file(b.package, "evil"); };
  auto installed = install_update(b.settings(), b.package, b.signature);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(b.installed_bytes, b.contents);
}

TEST(UpdateHelper, RefusesAndSaysWhy) {
  struct Case {
    std::string name;
    // Runs on a finished Bench, whose package is already correctly signed, so each row breaks
    // exactly what it changes.
    std::function<void(Bench&)> arrange;
    // A part of the message, not the whole of it.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"tampered package", [](Bench& b) { write_file(b.package, b.contents + "x"); },
       "the package was refused: its signature does not match its contents"},
      {"signed by another key",
       [](Bench& b) { updatetest::sign_file(updatetest::generate_key(b.dir / "other"), b.package); },
       "the package was refused: it is signed with key"},
      {"no signature", [](Bench& b) { fs::remove(b.signature); }, "cannot open the signature"},
      {"garbage signature", [](Bench& b) { write_file(b.signature, "hello"); }, "is not a minisign signature"},
      {"another package", [](Bench& b) { b.fields = "other-tool\n9.0.0\namd64\n"; },
       "the package is other-tool, not vx40b-factory"},
      {"another architecture", [](Bench& b) { b.fields = "vx40b-factory\n0.1.8\narm64\n"; },
       "the package is built for arm64, not for amd64"},
      {"not a Debian package", [](Bench& b) { b.fields = ""; }, "cannot be read as a Debian package"},
      {"not installed from the package", [](Bench& b) { b.installed = {1, "", "no packages found"}; },
       "vx40b-factory is not installed from its package"},
      {"only configured, half installed", [](Bench& b) { b.installed = {0, "half-configured\n0.1.7\n", ""}; },
       "not installed from its package"},
      {"same or older version", [](Bench& b) { b.compare_status = 1; },
       "the package's version 0.1.8 is not newer than the installed 0.1.7"},
      {"apt-get fails", [](Bench& b) { b.apt = {100, "", "Reading package lists...\nE: Unmet dependencies.\n"}; },
       "apt-get could not install the package: E: Unmet dependencies."},
      {"package is a symbolic link",
       [](Bench& b) {
         // The link leads to the genuine, correctly signed package, so the link itself is the only
         // ground for refusal.
         fs::rename(b.package, b.dir / "real.deb");
         fs::create_symlink(b.dir / "real.deb", b.package);
       },
       "cannot open the package"},
      {"package is a pipe",
       [](Bench& b) {
         // Opening a pipe for reading normally blocks until a writer appears. There is none here,
         // so the helper has to refuse without waiting.
         fs::remove(b.package);
         ::mkfifo(b.package.c_str(), 0600);
       },
       "is not a file"},
      {"package is a folder",
       [](Bench& b) {
         fs::remove(b.package);
         fs::create_directory(b.package);
       },
       "is not a file"},
      {"staging folder is a link elsewhere",
       [](Bench& b) {
         // Creates just the parent, so that the link can take the place of the update folder.
         fs::create_directories(b.dir / "var/cache/vx40b-factory");
         fs::create_directories(b.dir / "elsewhere");
         fs::create_directory_symlink(b.dir / "elsewhere", b.dir / "var/cache/vx40b-factory/update");
       },
       "is not a folder that only its owner can use"},
      {"staging folder open to others",
       [](Bench& b) {
         // The folder exists beforehand with the right owner; chmod then sets 0777 regardless of
         // the umask, leaving the mode as the sole reason to refuse.
         fs::create_directories(b.dir / "var/cache/vx40b-factory/update");
         ::chmod((b.dir / "var/cache/vx40b-factory/update").c_str(), 0777);
       },
       "is not a folder that only its owner can use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    c.arrange(b);
    auto installed = install_update(b.settings(), b.package, b.signature);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(contains(installed.error(), c.expected)) << installed.error();
    // In this one row apt-get itself is what fails; every other refusal has to come before it is
    // started.
    if (c.name != "apt-get fails") {
      EXPECT_FALSE(b.apt_ran());
    }
  }
}

TEST(UpdateHelper, ThePackageSizeIsLimited) {
  Bench b;
  auto s = b.settings();
  // Far below the 200008 bytes of the Bench's package.
  s.max_bytes = 1000;
  auto installed = install_update(s, b.package, b.signature);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(contains(installed.error(), "the package is larger than the limit of 1000 bytes")) << installed.error();
  // The size is refused before any program runs, so not even dpkg-deb sees an oversized file.
  EXPECT_TRUE(b.ran.empty());
}

TEST(UpdateHelper, InstalledSettingsUseTheCompiledInKeyAndRootsFolder) {
  const auto s = installed_settings();
  EXPECT_EQ(s.package, "vx40b-factory");
  EXPECT_EQ(s.staging, "/var/cache/vx40b-factory/update");
  // Root, where the Bench uses the current user instead.
  EXPECT_EQ(s.owner, 0u);
  // Checks that the built-in key can be parsed, so a malformed one shows up here and not at a
  // station's first update.
  EXPECT_TRUE(appshell::updater::minisign::PublicKey::from_base64_file(s.pubkey_base64));
}

// ---- a real install, where this machine allows it ---------------------------

std::string random_suffix() {
  std::random_device rd;
  std::string out;
  // 26 letters and 10 digits make 36 characters, so the index 0 to 35 never reaches the string's
  // closing null. All of them are allowed in a Debian package name.
  for (int i = 0; i < 8; ++i) out += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
  return out;
}

// A package with one file, built with dpkg-deb.
fs::path build_package(const fs::path& dir, const std::string& name, const std::string& version) {
  // One tree for each version, so that two versions can be built in the same folder without mixing
  // files.
  const fs::path tree = dir / ("tree-" + version);
  write_file(tree / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                          "\nArchitecture: all\nMaintainer: Test <test@example.com>\n"
                                          "Description: updater test package\n");
  // The installed file tells which version is really on the machine.
  write_file(tree / "usr/share" / name / "version", version + "\n");
  const fs::path out = dir / (name + "_" + version + "_all.deb");
  auto built = appshell::updater::run_program({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", tree.string(),
                                               out.string()},
                                              std::nullopt);
  // Covers both a dpkg-deb that did not start and one that failed. It throws because ASSERT works
  // only in functions returning void.
  if (!built || built->status != 0) throw std::runtime_error("dpkg-deb --build failed");
  return out;
}

TEST(UpdateHelperOnThisMachine, InstallsANewerTestPackageForReal) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root (CI runs as root)";
  for (const char* tool : {"/usr/bin/dpkg-deb", "/usr/bin/dpkg-query", "/usr/bin/dpkg", "/usr/bin/apt-get"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not available";
  }
  TempDir dir{"vx40b-update-helper"};
  // The random name keeps the test clear of packages already on the machine and of other runs.
  const std::string name = "vx40b-updater-test-" + random_suffix();
  const auto old_package = build_package(dir.path(), name, "1.0.0");
  const auto new_package = build_package(dir.path(), name, "1.0.1");
  const auto key = updatetest::generate_key(dir / "key");
  // Only the newer package is signed, as the older one goes straight to apt-get.
  updatetest::sign_file(key, new_package);

  const std::vector<std::string> apt = {"/usr/bin/apt-get", "--yes", "--quiet", "-o", "DPkg::Lock::Timeout=300"};
  auto run_apt = [&](std::vector<std::string> args) {
    auto argv = apt;
    argv.insert(argv.end(), args.begin(), args.end());
    return appshell::updater::run_program(argv, std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                                          "DEBIAN_FRONTEND=noninteractive"});
  };
  auto first = run_apt({"install", old_package.string()});
  ASSERT_TRUE(first && first->status == 0) << (first ? first->err : first.error());
  // Removes the test package on every way out, including a failed ASSERT. It is declared after
  // name and run_apt, so both still exist when its destructor uses them.
  struct Purge {
    std::function<void()> run;
    ~Purge() { run(); }
  } purge{[&] { run_apt({"purge", name}); }};

  // No runner is set, unlike in Bench, so the default of Settings stays in place.
  Settings s;
  s.package = name;
  // The test package is built for "all", so this also covers accepting such a package on an amd64
  // station.
  s.architecture = "amd64";
  s.pubkey_base64 = key.public_base64;
  s.staging = dir / "staging";
  s.owner = 0;
  auto installed = install_update(s, new_package, new_package.string() + ".minisig");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "1.0.1");
  EXPECT_EQ(read_file(fs::path("/usr/share") / name / "version"), "1.0.1\n");

  // The same package again is not newer.
  auto again = install_update(s, new_package, new_package.string() + ".minisig");
  // 1.0.1 is not greater than 1.0.1, so the strict comparison refuses it. The run also reuses the
  // staging folder left by the first.
  ASSERT_FALSE(again);
  EXPECT_TRUE(contains(again.error(), "is not newer than the installed 1.0.1")) << again.error();
}

}  // namespace
}  // namespace vx40b::factory::update_helper
