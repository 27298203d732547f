/*
 * Makes minisign key pairs and signatures by running the external minisign program, then reads
 * back the files it wrote. Output is read only after the program has exited with status 0, so a
 * failed run throws before its file is looked at. A missing program, a failed run or an unreadable
 * file ends in std::runtime_error.
 */
#include "updatetest/minisign_cli.hpp"

#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "appshell/updater/program.hpp"

namespace updatetest {
namespace fs = std::filesystem;
namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Needs at least two elements, because the failure message quotes argv[0] and argv[1].
void run(const std::vector<std::string>& argv) {
  auto result = appshell::updater::run_program(argv, std::nullopt);
  if (!result) throw std::runtime_error(result.error());
  if (result->status != 0) {
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed (" + std::to_string(result->status) +
                             "): " + result->err);
  }
}

}  // namespace

fs::path minisign_program() {
  for (const char* candidate : {"/usr/bin/minisign", "/usr/local/bin/minisign"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  throw std::runtime_error("minisign is not installed (Debian package minisign)");
}

MinisignKey generate_key(const fs::path& dir) {
  fs::create_directories(dir);
  MinisignKey key{dir / "update.pub", dir / "update.key", {}, {}};
  // -W leaves the secret key without a password, so no prompt can hold up the run; -f lets a
  // second call replace an existing pair.
  run({minisign_program().string(), "-G", "-f", "-W", "-p", key.public_file.string(), "-s",
       key.secret_file.string()});
  key.public_text = read_all(key.public_file);
  key.public_base64 = base64(key.public_text);
  return key;
}

std::string sign_file(const MinisignKey& key, const fs::path& file, const std::string& trusted_comment) {
  // The suffix is appended to the full name: "app.bin" is signed into "app.bin.minisig".
  const fs::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {minisign_program().string(), "-S", "-s", key.secret_file.string(),
                                   "-m", file.string(), "-x", signature.string()};
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(trusted_comment);
  }
  run(argv);
  return read_all(signature);
}

std::string base64(const std::string& bytes) {
  // The encoded length counts a terminating NUL: 3 bytes need 4 characters plus 1, and empty input
  // needs 1.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // its terminating NUL
  return out;
}

}  // namespace updatetest
