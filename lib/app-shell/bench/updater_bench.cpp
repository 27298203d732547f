// The updater's two costs on a 100 MB package, each next to a baseline of
// the same run:
// - verifying its minisign signature from disk, against BLAKE2b-512 hashing
//   of the same bytes in memory (the hash is what the signature signs; the
//   rest is reading the file and two Ed25519 checks);
// - downloading it from a loopback HTTPS server into the download folder,
//   against curl's command-line tool fetching the same file from the same
//   server (and the download with its verification, against the same).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <fstream>

#include "appshell/updater/minisign.hpp"
#include "appshell/updater/program.hpp"
#include "ratio_reporter.hpp"
#include "test_files.hpp"
#include "updater/http_client.hpp"
#include "updater/update_client.hpp"
#include "updatetest/https_server.hpp"
#include "updatetest/minisign_cli.hpp"
#include "updatetest/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace appshell::updater;

// Decimal megabytes. The throughput figures are computed from this constant, so every benchmark
// must process exactly this many bytes per iteration.
constexpr std::size_t PACKAGE_SIZE = 100'000'000;

// One package, key, signature and server for the whole run.
struct Fixture {
  // Declared first because the paths below are built from it. Members are destroyed in reverse
  // order, so the server goes before the folder that holds the file it serves.
  appshell::testing::TempDir dir;
  std::string bytes;
  fs::path package = dir / "pkg/vx40b-factory_9.9.9_amd64.deb";
  updatetest::MinisignKey key;
  minisign::PublicKey public_key;
  minisign::Signature signature;
  std::string signature_text;
  updatetest::TestCa ca;
  fs::path ca_file = dir / "ca.pem";
  std::unique_ptr<updatetest::HttpsServer> server;

  Fixture() {
    // The bytes stay in memory for the hashing baseline, while the same bytes on disk are signed,
    // verified and served.
    bytes.resize(PACKAGE_SIZE);
    randombytes_buf(bytes.data(), bytes.size());
    appshell::testing::write_file(package, bytes);
    key = updatetest::generate_key(dir / "key");
    public_key = *minisign::PublicKey::parse(key.public_text);
    // Needs both the key and the written package, so it follows the two.
    signature_text = updatetest::sign_file(key, package);
    signature = *minisign::Signature::parse(signature_text);
    appshell::testing::write_file(ca_file, ca.cert_pem());
    // The certificate is issued for the loopback address. Clients accept it through the test
    // authority: curl reads ca_file, the in-process clients get the same certificate as text.
    server = std::make_unique<updatetest::HttpsServer>(ca.issue({"127.0.0.1"}));
    updatetest::Route route;
    route.file = package;
    server->route("/pkg.deb", route);
  }

  // Describes the served package as an available release, newer than the current version (9.9.9
  // against 0.1.7). Filling it in by hand leaves the lookup of a release out of the measurement.
  Update update() const {
    Update u;
    u.release.version_text = "9.9.9";
    u.release.url = server->url("/pkg.deb");
    u.release.signature = signature;
    u.release.signature_text = signature_text;
    u.current_version = "0.1.7";
    return u;
  }

  // The public key belongs to the key pair that signed the package, and the extra authority is the
  // one that issued the server's certificate; with others, the download or its verification would
  // fail.
  ClientSettings settings() const {
    ClientSettings s;
    s.pubkey_base64 = key.public_base64;
    s.current_version = "0.1.7";
    s.download_dir = dir / "cache";
    s.user_agent = "bench";
    s.extra_ca_pem = ca.cert_pem();
    return s;
  }
};

// Built on the first call and shared from then on. Each benchmark calls it before its loop, so
// generating, signing and writing the package is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void set_bytes(benchmark::State& state) {
  // Covers all iterations together: 8 iterations of 100000000 bytes make 800000000, which the
  // library divides by the elapsed time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(PACKAGE_SIZE));
}

void BM_VerifySignatureOfFile(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto ok = minisign::verify_file(f.public_key, f.signature, f.package);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  set_bytes(state);
}

void BM_Blake2bOfBytes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // 64 bytes of output without a key make this BLAKE2b-512. The hash is otherwise unused, so
    // DoNotOptimize keeps the compiler from dropping it.
    std::array<unsigned char, 64> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(f.bytes.data()),
                       f.bytes.size(), nullptr, 0);
    benchmark::DoNotOptimize(hash);
  }
  set_bytes(state);
}

void BM_DownloadPackage(benchmark::State& state) {
  auto& f = fixture();
  const HttpClient http("bench", f.ca.cert_pem());
  HttpLimits limits;
  // 1 GiB, well above the package's 100000000 bytes, so the size limit does not end the transfer.
  limits.max_bytes = std::uint64_t{1} << 30;
  limits.total_timeout = std::chrono::seconds(600);
  const fs::path out = f.dir / "download.bin";
  for (auto _ : state) {
    // Opened and closed within the iteration, so creating the file and flushing its last bytes
    // count towards the time, as they do for curl. It is declared before the receiver, whose
    // second callback writes to it by reference.
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    HttpReceiver receiver{[](std::optional<std::uint64_t>) -> tl::expected<void, std::string> { return {}; },
                          [&](std::span<const char> data) -> tl::expected<void, std::string> {
                            file.write(data.data(), static_cast<std::streamsize>(data.size()));
                            return {};
                          }};
    auto ok = http.get(f.server->url("/pkg.deb"), limits, receiver);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  set_bytes(state);
}

void BM_DownloadAndVerifyPackage(benchmark::State& state) {
  auto& f = fixture();
  // Set up once outside the loop, which times the download call alone.
  const UpdateClient client(f.settings());
  const auto update = f.update();
  for (auto _ : state) {
    auto package = client.download(update, {});
    if (!package) state.SkipWithError(package.error().c_str());
  }
  set_bytes(state);
}

void BM_CurlCommandLine(benchmark::State& state) {
  auto& f = fixture();
  const std::string out = (f.dir / "curl.bin").string();
  for (auto _ : state) {
    // The time includes starting the process. With --fail, an HTTP error becomes a non-zero exit
    // status instead of a saved error page.
    auto ran = run_program({"/usr/bin/curl", "--silent", "--show-error", "--fail", "--cacert", f.ca_file.string(),
                            "--output", out, f.server->url("/pkg.deb")},
                           std::nullopt);
    if (!ran || ran->status != 0) state.SkipWithError("curl failed");
  }
  set_bytes(state);
}

// A fixed iteration count becomes part of the benchmark's name, as in
// "BM_Blake2bOfBytes/iterations:8". The pairs in main use these full names, so a count changed
// here must be changed there too.
BENCHMARK(BM_VerifySignatureOfFile)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Blake2bOfBytes)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_DownloadPackage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DownloadAndVerifyPackage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Each pair names the measured benchmark first and its baseline second. The curl run serves as
// baseline twice, for the plain download and for the one with verification.
int main(int argc, char** argv) {
  return vx40b::bench::run_with_ratios(argc, argv,
                                       {{"BM_VerifySignatureOfFile/iterations:8", "BM_Blake2bOfBytes/iterations:8"},
                                        {"BM_DownloadPackage/iterations:5", "BM_CurlCommandLine/iterations:5"},
                                        {"BM_DownloadAndVerifyPackage/iterations:5", "BM_CurlCommandLine/iterations:5"}});
}
