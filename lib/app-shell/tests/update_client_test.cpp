// The updater's check and download against a loopback HTTPS server whose
// certificate comes from a throwaway authority that only these tests trust,
// with packages signed at test time by minisign.
#include "updater/update_client.hpp"

#include <gtest/gtest.h>

#include "appshell/json.hpp"
#include "test_files.hpp"
#include "updatetest/https_server.hpp"
#include "updatetest/minisign_cli.hpp"
#include "updatetest/test_ca.hpp"

namespace appshell::updater {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 31 + (i >> 11));
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

updatetest::Route answer(int status, std::string body) {
  updatetest::Route route;
  route.status = status;
  route.body = std::move(body);
  return route;
}

// A release server: the manifest at /latest.json, the package below /pkg/.
struct ReleaseServer {
  TempDir dir;
  updatetest::TestCa ca;
  updatetest::HttpsServer server{ca.issue({"127.0.0.1"})};
  updatetest::MinisignKey key = updatetest::generate_key(dir / "key");
  std::string package = pattern(700 * 1024 + 123);
  std::string file_name = "vx40b-factory_0.1.8_amd64.deb";

  // Signs `signed_bytes` (the package unless given), serves `served_bytes`
  // (the package unless given) and a manifest for `version`.
  void publish(const std::string& version, std::optional<std::string> signed_bytes = std::nullopt,
               updatetest::Route package_route = {}, const updatetest::MinisignKey* signer = nullptr) {
    const fs::path signed_file = dir / "publish" / file_name;
    write_file(signed_file, signed_bytes.value_or(package));
    const std::string sig = updatetest::sign_file(signer ? *signer : key, signed_file, "vx40b-factory " + version);
    if (package_route.body.empty() && package_route.file.empty()) package_route.body = package;
    server.route("/pkg/" + file_name, package_route);
    manifest(Json{{"version", version},
                  {"notes", "## " + version + "\n- fix: buzzer"},
                  {"pub_date", "2026-12-20T10:00:00Z"},
                  {"platforms",
                   {{std::string(platform_key()),
                     {{"url", server.url("/pkg/" + file_name)}, {"signature", updatetest::base64(sig)}}}}}});
  }

  void manifest(const Json& doc) {
    updatetest::Route route;
    route.body = doc.dump();
    route.content_type = "application/json";
    server.route("/latest.json", route);
  }

  ClientSettings settings(const std::string& current = "0.1.7") const {
    ClientSettings s;
    s.endpoints = {server.url("/latest.json")};
    s.pubkey_base64 = key.public_base64;
    s.current_version = current;
    s.download_dir = dir / "cache" / "updates";
    s.user_agent = "updater-test/1";
    s.extra_ca_pem = ca.cert_pem();
    // The connection's limit covers the TLS handshake, which a sanitizer
    // build on a loaded machine takes seconds for (the system's store is
    // read as well); no case here is about a slow server.
    s.manifest_limits.connect_timeout = std::chrono::seconds(60);
    s.manifest_limits.total_timeout = std::chrono::seconds(60);
    s.package_limits.connect_timeout = std::chrono::seconds(60);
    return s;
  }

  std::vector<std::string> cached_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "cache" / "updates", ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

struct Recorded {
  std::vector<std::string> events;
  std::uint64_t progress_total = 0;
  std::optional<std::uint64_t> content_length;

  DownloadEvents hooks() {
    return {[this](std::optional<std::uint64_t> length) {
              content_length = length;
              events.push_back("Started");
            },
            [this](std::size_t chunk) {
              progress_total += chunk;
              if (events.empty() || events.back() != "Progress") events.push_back("Progress");
            },
            [this] { events.push_back("Finished"); }};
  }
};

class UpdateCheck : public ::testing::Test {
 protected:
  ReleaseServer r;
};

TEST_F(UpdateCheck, OffersOnlyAStrictlyNewerVersion) {
  struct Case {
    std::string offered, running;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.8", "0.1.7", true},        {"0.1.7", "0.1.7", false},     {"0.1.6", "0.1.7", false},
      {"0.1.10", "0.1.9", true},       {"0.2.0-rc.1", "0.1.7", true}, {"0.1.7-rc.1", "0.1.7", false},
      {"0.1.7+build.2", "0.1.7", false}, {"1.0.0", "0.99.99", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered + " offered to " + c.running);
    r.publish(c.offered);
    auto found = UpdateClient(r.settings(c.running)).check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->has_value(), c.newer);
    if (c.newer) {
      const auto& update = **found;
      EXPECT_EQ(update.release.version_text, c.offered);
      EXPECT_EQ(update.current_version, c.running);
      EXPECT_EQ(update.release.notes, "## " + c.offered + "\n- fix: buzzer");
      EXPECT_EQ(update.release.date, "2026-12-20T10:00:00Z");
    }
  }
  // Nothing but manifests was fetched.
  for (const auto& path : r.server.requests()) EXPECT_EQ(path, "/latest.json");
}

TEST_F(UpdateCheck, ManifestFaultsAreErrorsThatSayWhy) {
  r.publish("0.1.8");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::string platform(platform_key());
  const std::vector<Case> cases = {
      {"not JSON",
       [&] {
         updatetest::Route bad;
         bad.body = "<html>maintenance</html>";
         r.server.route("/latest.json", bad);
       },
       "the release manifest is not valid JSON (" + r.server.url("/latest.json") + ")"},
      {"no entry for this platform",
       [&] { r.manifest(Json{{"version", "0.1.8"}, {"platforms", {{"windows-x86_64", Json::object()}}}}); },
       "has no package for this platform (linux-x86_64)"},
      {"http package address",
       [&] {
         auto doc = Json::parse(R"({"version":"0.1.8","platforms":{}})");
         doc["platforms"][platform] = {{"url", "http://127.0.0.1:1/pkg.deb"}, {"signature", "x"}};
         r.manifest(doc);
       },
       "gives a package address that is not https for linux-x86_64: http://127.0.0.1:1/pkg.deb"},
      {"missing manifest",
       [&] { r.server.route("/latest.json", answer(404, "gone")); },
       "the server answered with HTTP status 404"},
      {"manifest over its size limit",
       [&] {
         updatetest::Route big;
         big.body = std::string(2 << 20, ' ');
         r.server.route("/latest.json", big);
       },
       "larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto found = UpdateClient(r.settings()).check();
    ASSERT_FALSE(found);
    EXPECT_TRUE(contains(found.error(), c.expected)) << found.error();
  }
}

TEST_F(UpdateCheck, SpeaksOnlyHttpsToAServerItTrusts) {
  r.publish("0.1.8");
  {
    // An http endpoint is refused without a connection being made.
    auto s = r.settings();
    s.endpoints = {"http://127.0.0.1:" + std::to_string(r.server.port()) + "/latest.json"};
    auto found = UpdateClient(s).check();
    ASSERT_FALSE(found);
    EXPECT_TRUE(contains(found.error(), "the update address is not https: http://")) << found.error();
  }
  {
    // A server whose certificate comes from an authority nobody trusts.
    updatetest::TestCa stranger("Somebody else's CA");
    updatetest::HttpsServer impostor(stranger.issue({"127.0.0.1"}));
    impostor.route("/latest.json", answer(200, R"({"version":"9.9.9"})"));
    auto s = r.settings();
    s.endpoints = {impostor.url("/latest.json")};
    auto found = UpdateClient(s).check();
    ASSERT_FALSE(found);
    EXPECT_TRUE(contains(found.error(), "SSL certificate problem")) << found.error();
    EXPECT_TRUE(impostor.requests().empty()) << "no request may reach an untrusted server";
  }
  {
    // A trusted authority's certificate for another name.
    updatetest::HttpsServer misnamed(r.ca.issue({"updates.example.com"}));
    auto s = r.settings();
    s.endpoints = {misnamed.url("/latest.json")};
    auto found = UpdateClient(s).check();
    ASSERT_FALSE(found);
    EXPECT_TRUE(contains(found.error(), "127.0.0.1")) << found.error();
    EXPECT_TRUE(misnamed.requests().empty());
  }
  {
    // Without the test authority the system store alone decides: refused.
    auto s = r.settings();
    s.extra_ca_pem.clear();
    auto found = UpdateClient(s).check();
    ASSERT_FALSE(found);
    EXPECT_TRUE(contains(found.error(), "SSL certificate problem")) << found.error();
  }
  {
    // A redirect to plain http is not followed.
    updatetest::Route moved;
    moved.status = 302;
    moved.location = "http://127.0.0.1:" + std::to_string(r.server.port()) + "/latest.json";
    r.server.route("/moved.json", moved);
    auto s = r.settings();
    s.endpoints = {r.server.url("/moved.json")};
    auto found = UpdateClient(s).check();
    ASSERT_FALSE(found);
    EXPECT_TRUE(contains(found.error(), "http")) << found.error();
  }
}

TEST_F(UpdateCheck, TriesTheNextEndpointWhenOneFails) {
  r.publish("0.1.8");
  auto s = r.settings();
  s.endpoints = {r.server.url("/missing.json"), r.server.url("/latest.json")};
  auto found = UpdateClient(s).check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->release.version_text, "0.1.8");
}

class UpdateDownload : public ::testing::Test {
 protected:
  Update checked() {
    auto found = UpdateClient(r.settings()).check();
    if (!found || !*found) throw std::runtime_error("no update offered");
    return **found;
  }

  ReleaseServer r;
  Recorded seen;
};

TEST_F(UpdateDownload, StoresTheVerifiedPackageWithItsSignature) {
  r.publish("0.1.8");
  auto update = checked();
  auto package = UpdateClient(r.settings()).download(update, seen.hooks());
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->package, r.dir / "cache" / "updates" / r.file_name);
  EXPECT_EQ(read_file(package->package), r.package);
  EXPECT_EQ(read_file(package->signature), update.release.signature_text);
  EXPECT_EQ(package->version, "0.1.8");
  EXPECT_EQ(seen.events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
  EXPECT_EQ(seen.content_length, r.package.size());
  EXPECT_EQ(seen.progress_total, r.package.size());
  EXPECT_EQ(r.cached_files(), (std::vector<std::string>{r.file_name, r.file_name + ".minisig"}));
  EXPECT_EQ(fs::status(r.dir / "cache" / "updates").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(UpdateDownload, WithoutAContentLength) {
  updatetest::Route unsized;
  unsized.send_length = false;
  r.publish("0.1.8", std::nullopt, unsized);
  auto package = UpdateClient(r.settings()).download(checked(), seen.hooks());
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(seen.content_length, std::nullopt);
  EXPECT_EQ(seen.progress_total, r.package.size());
  EXPECT_EQ(seen.events.back(), "Finished");
}

TEST_F(UpdateDownload, AFailingPackageIsDeletedAndTheErrorSaysWhy) {
  std::string tampered = r.package;
  tampered[1000] ^= 0x20;
  const auto other = updatetest::generate_key(r.dir / "other");

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::uint64_t limit;
    std::string expected;
    bool data_seen;  // whether any data reached the folder before the refusal
  };
  const std::vector<Case> cases = {
      {"tampered package", [&] { r.publish("0.1.8", tampered); }, 64 << 20,
       "the downloaded update package was rejected and deleted: its signature does not match its contents", true},
      {"signed by another key", [&] { r.publish("0.1.8", std::nullopt, {}, &other); }, 64 << 20,
       "rejected and deleted: it is signed with key", true},
      {"truncated download",
       [&] {
         updatetest::Route cut;
         cut.cut_after = r.package.size() / 2;
         r.publish("0.1.8", std::nullopt, cut);
       },
       64 << 20, "the update package could not be downloaded from " + r.server.url("/pkg/" + r.file_name), true},
      {"truncated without a length",
       [&] {
         updatetest::Route cut;
         cut.cut_after = r.package.size() / 2;
         cut.send_length = false;
         r.publish("0.1.8", std::nullopt, cut);
       },
       64 << 20, "rejected and deleted: its signature does not match its contents", true},
      {"announced over the size limit", [&] { r.publish("0.1.8"); }, 100 * 1024,
       "larger than the limit of 102400 bytes (" + std::to_string(r.package.size()) + " bytes)", false},
      {"over the size limit without a length",
       [&] {
         updatetest::Route unsized;
         unsized.send_length = false;
         r.publish("0.1.8", std::nullopt, unsized);
       },
       100 * 1024, "larger than the limit of 102400 bytes", true},
      {"missing package",
       [&] {
         r.publish("0.1.8");
         r.server.route("/pkg/" + r.file_name, answer(404, "no"));
       },
       64 << 20, "the server answered with HTTP status 404", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Recorded events;
    auto s = r.settings();
    s.package_limits.max_bytes = c.limit;
    auto update = UpdateClient(s).check();
    ASSERT_TRUE(update && *update);
    auto package = UpdateClient(s).download(**update, events.hooks());
    ASSERT_FALSE(package);
    EXPECT_TRUE(contains(package.error(), c.expected)) << package.error();
    EXPECT_TRUE(r.cached_files().empty()) << "left behind: " << r.cached_files().front();
    EXPECT_EQ(events.progress_total > 0, c.data_seen);
  }
}

// The package is hashed while it streams in and checked once the last byte
// is in: a changed byte in any part of the transfer, a package a byte short
// or a byte long, and a signature by another key all fail, and nothing is
// left in the folder.
TEST_F(UpdateDownload, EveryDamagedByteWrongLengthAndWrongKeyIsRefused) {
  r.package = pattern((3 << 20) + 77);  // many pieces in flight
  const std::size_t size = r.package.size();
  const fs::path signed_file = r.dir / "publish" / r.file_name;
  write_file(signed_file, r.package);
  const std::string good_signature = updatetest::sign_file(r.key, signed_file, "vx40b-factory 0.1.8");
  const auto other = updatetest::generate_key(r.dir / "other");
  const std::string foreign_signature = updatetest::sign_file(other, signed_file, "vx40b-factory 0.1.8");

  // The other key's signature claiming the update key's id: only the
  // signature itself can tell.
  std::string forged_signature;
  {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < foreign_signature.size();) {
      const auto nl = foreign_signature.find('\n', start);
      lines.push_back(foreign_signature.substr(start, nl - start));
      start = nl == std::string::npos ? foreign_signature.size() : nl + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    auto raw = minisign::decode_base64(lines[1]);
    ASSERT_TRUE(raw) << raw.error();
    const auto ours = minisign::PublicKey::parse(r.key.public_text);
    ASSERT_TRUE(ours) << ours.error();
    std::copy(ours->key_id.begin(), ours->key_id.end(), raw->begin() + 2);
    lines[1] = updatetest::base64(*raw);
    for (const auto& line : lines) forged_signature += line + "\n";
  }

  auto serve = [&](updatetest::Route route, const std::string& signature) {
    if (route.body.empty()) route.body = r.package;
    r.server.route("/pkg/" + r.file_name, route);
    r.manifest(Json{{"version", "0.1.8"},
                    {"platforms",
                     {{std::string(platform_key()),
                       {{"url", r.server.url("/pkg/" + r.file_name)}, {"signature", updatetest::base64(signature)}}}}}});
  };
  auto body = [](std::string bytes, bool send_length = true) {
    updatetest::Route route;
    route.body = std::move(bytes);
    route.send_length = send_length;
    return route;
  };
  auto flipped = [&](std::size_t at) {
    std::string bytes = r.package;
    bytes[at] ^= 0x01;
    return bytes;
  };
  auto cut = [&](std::uint64_t after, bool send_length) {
    updatetest::Route route;
    route.cut_after = after;
    route.send_length = send_length;
    return route;
  };

  const std::string mismatch = "rejected and deleted: its signature does not match its contents";
  const std::string not_downloaded = "the update package could not be downloaded from";
  struct Case {
    std::string name;
    updatetest::Route route;
    std::string signature;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"first byte changed", body(flipped(0)), good_signature, mismatch},
      {"byte 16383 changed", body(flipped(16383)), good_signature, mismatch},
      {"byte 16384 changed", body(flipped(16384)), good_signature, mismatch},
      {"byte 262143 changed", body(flipped(262143)), good_signature, mismatch},
      {"byte 262144 changed", body(flipped(262144)), good_signature, mismatch},
      {"middle byte changed", body(flipped(size / 2)), good_signature, mismatch},
      {"last byte changed", body(flipped(size - 1)), good_signature, mismatch},
      {"last byte changed, no length", body(flipped(size - 1), false), good_signature, mismatch},
      {"a byte short of its length", cut(size - 1, true), good_signature, not_downloaded},
      {"a byte short, no length", cut(size - 1, false), good_signature, mismatch},
      {"a byte long, no length", body(r.package + "x", false), good_signature, mismatch},
      {"empty, no length", cut(0, false), good_signature, mismatch},
      {"signed by another key", {}, foreign_signature,
       "rejected and deleted: it is signed with key " + minisign::key_id_text(minisign::PublicKey::parse(other.public_text)->key_id)},
      {"another key under the update key's id", {}, forged_signature, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.route, c.signature);
    Recorded events;
    auto package = UpdateClient(r.settings()).download(checked(), events.hooks());
    ASSERT_FALSE(package);
    EXPECT_TRUE(contains(package.error(), c.expected)) << package.error();
    EXPECT_TRUE(r.cached_files().empty()) << "left behind: " << r.cached_files().front();
  }

  // The same package whole, with its own signature, is taken.
  serve({}, good_signature);
  auto package = UpdateClient(r.settings()).download(checked(), seen.hooks());
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(read_file(package->package), r.package);
  EXPECT_EQ(seen.progress_total, size);
}

TEST_F(UpdateDownload, ACancelledDownloadLeavesNothing) {
  r.publish("0.1.8");
  std::atomic<bool> cancel{true};
  auto package = UpdateClient(r.settings()).download(checked(), seen.hooks(), &cancel);
  ASSERT_FALSE(package);
  EXPECT_TRUE(contains(package.error(), "the download was cancelled")) << package.error();
  EXPECT_TRUE(r.cached_files().empty());
}

TEST(PackageFileName, OnlyAPlainLastSegment) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"https://h/dist/vx40b-factory_0.1.8_amd64.deb", "vx40b-factory_0.1.8_amd64.deb"},
      {"https://h/dist/p.deb?token=1#x", "p.deb"},
      {"https://h/dist/", "fallback"},
      {"https://h/dist/..", "fallback"},
      {"https://h/dist/.hidden", "fallback"},
      {"https://h/dist/a%2F..%2Fb", "fallback"},
      {"https://h/dist/white space.deb", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(package_file_name(c.url, "fallback"), c.name) << c.url;
}

}  // namespace
}  // namespace appshell::updater
