// A release made by tools/release/release.sh is what the updater accepts:
// the manifest and signature it writes, served over HTTPS, are checked and
// downloaded by the application's update client.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "appshell/json.hpp"
#include "appshell/updater/program.hpp"
#include "updater/update_client.hpp"
#include "updatetest/https_server.hpp"
#include "updatetest/minisign_cli.hpp"
#include "vx40b/test_support.hpp"
#include "updatetest/test_ca.hpp"

namespace vx40b::factory {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;
using appshell::updater::run_program;


// Lays the package out under dir/tree and builds it beside that folder. Calls with the same dir
// reuse the tree and overwrite its control file, so a second package differs from the first in
// name and version alone. The output name carries both, e.g. vx40b-factory_0.1.8_amd64.deb, so
// packages with different names stay side by side.
fs::path small_package(const TempDir& dir, const std::string& name, const std::string& version) {
  const auto tree = dir / "tree";
  write_file(tree / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                          "\nArchitecture: amd64\nMaintainer: T <t@example.com>\nDescription: t\n");
  write_file(tree / "usr/share/doc/x", "x");
  const auto out = dir / (name + "_" + version + "_amd64.deb");
  // --root-owner-group records root as the owner of the packaged files, so the build needs neither
  // root nor fakeroot.
  auto built = run_program({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", (dir / "tree").string(),
                            out.string()},
                           std::nullopt);
  // An empty result means the program gave no outcome at all; a non-zero status means dpkg-deb
  // itself refused. Both throw, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  if (!built || built->status != 0) throw std::runtime_error("dpkg-deb --build failed");
  return out;
}

// Runs the release script with the given arguments. A non-zero exit is handed back as a normal
// result, so a test can examine a refusal; an exception means the script could not be run.
appshell::updater::ProgramResult release(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash", RELEASE_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_program(argv, std::nullopt);
  if (!result) throw std::runtime_error(result.error());
  return *result;
}

TEST(ReleaseScript, ItsReleaseIsOfferedDownloadedAndVerified) {
  if (::access("/usr/bin/jq", X_OK) != 0) GTEST_SKIP() << "jq is not installed (make deps)";
  TempDir dir{"vx40b-release"};
  const auto key = updatetest::generate_key(dir / "keys");
  const auto package = small_package(dir, "vx40b-factory", "0.1.8");
  // Quotes, an ampersand and line breaks must survive being written into the JSON manifest and
  // parsed again; the notes are compared in full below.
  write_file(dir / "notes.md", "## 0.1.8\n- fix: \"quoted\" text & more\n");
  updatetest::TestCa ca;
  // The server comes before the release, because its URL goes into --base-url. Its certificate is
  // from the test's own CA, which the client is given through extra_ca_pem.
  updatetest::HttpsServer server(ca.issue({"127.0.0.1"}));
  server.serve_directory(dir / "out");

  auto made = release({"--package", package.string(), "--key", key.secret_file.string(), "--pubkey",
                       key.public_file.string(), "--base-url", server.url("/"), "--notes", (dir / "notes.md").string(),
                       "--date", "2026-12-20T10:00:00Z", "--out", (dir / "out").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find(key.public_base64), std::string::npos) << "it names the key to compile in";

  appshell::updater::ClientSettings s;
  s.endpoints = {server.url("/latest.json")};
  s.pubkey_base64 = key.public_base64;
  // One patch level below the packaged 0.1.8, so the release counts as newer and is offered.
  s.current_version = "0.1.7";
  s.download_dir = dir / "cache";
  s.user_agent = "release-test";
  s.extra_ca_pem = ca.cert_pem();
  const appshell::updater::UpdateClient client(s);
  auto found = client.check();
  ASSERT_TRUE(found) << found.error();
  // The outer result tells whether the check worked, the inner one whether it found an update; a
  // check that succeeds with nothing to offer would stop here.
  ASSERT_TRUE(found->has_value());
  const auto& update = **found;
  EXPECT_EQ(update.release.version_text, "0.1.8");
  EXPECT_EQ(update.release.notes, "## 0.1.8\n- fix: \"quoted\" text & more\n");
  EXPECT_EQ(update.release.date, "2026-12-20T10:00:00Z");
  // The signature's trusted comment names package, version, platform and file, tying the signature
  // to this one release.
  EXPECT_EQ(update.release.signature.trusted_comment,
            "vx40b-factory 0.1.8 linux-x86_64 vx40b-factory_0.1.8_amd64.deb");

  auto downloaded = client.download(update, {});
  ASSERT_TRUE(downloaded) << downloaded.error();
  // Compares the contents, so the download has to match the built package byte for byte.
  EXPECT_EQ(read_file(downloaded->package), read_file(package));
}

TEST(ReleaseScript, RefusesWhatMustNotBeReleased) {
  TempDir dir{"vx40b-release"};
  const auto key = updatetest::generate_key(dir / "keys");
  const auto other = updatetest::generate_key(dir / "other");
  const auto package = small_package(dir, "vx40b-factory", "0.1.8");
  // Arguments shared by the cases that only add something; --base-url is left out so that a case
  // can supply it.
  const std::vector<std::string> base = {"--package", package.string(), "--key", key.secret_file.string(),
                                         "--pubkey", key.public_file.string(), "--out", (dir / "out").string()};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string expected;
  };
  // Appends to a copy, leaving base unchanged. Cases that replace a value, such as the public key,
  // spell out their whole list instead.
  auto with = [&](std::vector<std::string> extra) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Each case breaks one condition and names a piece of the message expected for it, so a refusal
  // for some other reason does not pass. README.md stands in for a secret key because the expected
  // complaint is about where the file lies, not what it holds.
  const std::vector<Case> cases = {
      {"http address", with({"--base-url", "http://updates.example.com/"}), "must be an https address"},
      {"another key's public half",
       {"--package", package.string(), "--key", key.secret_file.string(), "--pubkey", other.public_file.string(),
        "--out", (dir / "out").string(), "--base-url", "https://updates.example.com/"},
       "does not verify with"},
      {"another package",
       {"--package", small_package(dir, "other-tool", "1.0.0").string(), "--key", key.secret_file.string(),
        "--pubkey", key.public_file.string(), "--out", (dir / "out").string(), "--base-url",
        "https://updates.example.com/"},
       "is other-tool, not vx40b-factory"},
      {"a secret key inside the repository",
       {"--package", package.string(), "--key", std::string(SOURCE_DIR) + "/README.md", "--pubkey",
        key.public_file.string(), "--out", (dir / "out").string(), "--base-url", "https://updates.example.com/"},
       "lies inside the repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = release(c.args);
    EXPECT_NE(made.status, 0);
    EXPECT_NE(made.err.find(c.expected), std::string::npos) << made.err;
    // A refused release must leave no manifest that an updater could fetch. The cases share one
    // output folder, so a manifest left by one would make the later ones fail as well.
    EXPECT_FALSE(fs::exists(dir / "out" / "latest.json"));
  }
}

}  // namespace
}  // namespace vx40b::factory
