// Signing at test time with Debian's minisign command: a fresh key pair per
// test, the secret key without a password in the test's own folder.
#pragma once

#include <filesystem>
#include <string>

namespace updatetest {

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text;    // the two-line public-key file
  std::string public_base64;  // Base64 of that file, as the updater's settings hold it
};

// Path of the minisign program (/usr/bin/minisign); throws when missing.
std::filesystem::path minisign_program();

// Generates a key pair in `dir` (created when missing).
MinisignKey generate_key(const std::filesystem::path& dir);

// Signs `file` (prehashed, minisign's default) and returns the .minisig
// text; the file `<file>.minisig` is written as well.
std::string sign_file(const MinisignKey& key, const std::filesystem::path& file,
                      const std::string& trusted_comment = "");

std::string base64(const std::string& bytes);

}  // namespace updatetest
