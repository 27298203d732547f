// minisign verification against signatures made by Debian's minisign at
// test time: every check of the signature and of its key has to hold.
#include "appshell/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "appshell/updater/program.hpp"
#include "test_files.hpp"
#include "updatetest/minisign_cli.hpp"

namespace appshell::updater::minisign {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Signed {
  TempDir dir;
  updatetest::MinisignKey key = updatetest::generate_key(dir / "key");
  updatetest::MinisignKey other = updatetest::generate_key(dir / "other");
  std::string contents = std::string(3 << 20, 'p') + "the end";  // more than one read block
  std::filesystem::path file = dir / "package.deb";

  Signed() { write_file(file, contents); }

  std::string sign(const updatetest::MinisignKey& with, const std::string& comment = "") {
    return updatetest::sign_file(with, file, comment);
  }
};

PublicKey key_of(const updatetest::MinisignKey& key) {
  auto parsed = PublicKey::parse(key.public_text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

Signature signature_of(const std::string& text) {
  auto parsed = Signature::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

class Minisign : public ::testing::Test {
 protected:
  Signed s;
};

TEST_F(Minisign, AcceptsTheSignedFileFromMemoryAndFromDisk) {
  const auto sig = signature_of(s.sign(s.key, "vx40b-factory 0.1.8"));
  EXPECT_EQ(sig.trusted_comment, "vx40b-factory 0.1.8");
  EXPECT_TRUE(verify(key_of(s.key), sig, bytes_of(s.contents)));
  auto from_disk = verify_file(key_of(s.key), sig, s.file);
  EXPECT_TRUE(from_disk) << from_disk.error();
}

TEST_F(Minisign, KeyFileFormsAndTheKeyIdAsMinisignPrintsIt) {
  const auto key = key_of(s.key);
  // "untrusted comment: minisign public key <ID>"
  const auto first_line = s.key.public_text.substr(0, s.key.public_text.find('\n'));
  EXPECT_EQ(first_line, "untrusted comment: minisign public key " + key_id_text(key.key_id));

  auto from_config = PublicKey::from_base64_file(s.key.public_base64);
  ASSERT_TRUE(from_config) << from_config.error();
  EXPECT_EQ(from_config->key, key.key);
  auto line_only = PublicKey::parse(s.key.public_text.substr(s.key.public_text.find('\n') + 1));
  ASSERT_TRUE(line_only) << line_only.error();
  EXPECT_EQ(line_only->key_id, key.key_id);

  for (const char* bad : {"", "not base64 at all!", "RWQ=", "untrusted comment: x\nRWQ=\nRWQ=\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PublicKey::parse(bad));
  }
}

TEST_F(Minisign, RefusesEveryChange) {
  const auto key = key_of(s.key);
  const std::string text = s.sign(s.key, "release 0.1.8");
  const auto good = signature_of(text);

  std::string tampered = s.contents;
  tampered[tampered.size() / 2] ^= 0x01;
  auto changed_file = verify(key, good, bytes_of(tampered));
  ASSERT_FALSE(changed_file);
  EXPECT_EQ(changed_file.error(), "its signature does not match its contents");

  std::string truncated = s.contents.substr(0, s.contents.size() - 1);
  EXPECT_FALSE(verify(key, good, bytes_of(truncated)));

  auto comment_changed = good;
  comment_changed.trusted_comment = "release 9.9.9";
  auto changed_comment = verify(key, comment_changed, bytes_of(s.contents));
  ASSERT_FALSE(changed_comment);
  EXPECT_EQ(changed_comment.error(), "the signature of its trusted comment does not hold");

  // Another key's signature, first as it is, then claiming our key's id.
  auto foreign = signature_of(s.sign(s.other));
  auto other_key = verify(key, foreign, bytes_of(s.contents));
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error(), "it is signed with key " + key_id_text(foreign.key_id) + ", not with the update key " +
                                   key_id_text(key.key_id));
  foreign.key_id = key.key_id;
  auto forged_id = verify(key, foreign, bytes_of(s.contents));
  ASSERT_FALSE(forged_id);
  EXPECT_EQ(forged_id.error(), "its signature does not match its contents");
}

TEST_F(Minisign, MalformedSignatureFiles) {
  const std::string text = s.sign(s.key);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::vector<std::string> l) {
    std::string out;
    for (auto& x : l) out += x + "\n";
    return out;
  };
  struct Case {
    std::string name, text, expected;
  };
  const std::vector<Case> cases = {
      {"three lines", join({lines[0], lines[1], lines[2]}), "it must have four lines"},
      {"no untrusted comment", join({"comment", lines[1], lines[2], lines[3]}), "untrusted comment"},
      {"no trusted comment", join({lines[0], lines[1], "comment: x", lines[3]}), "trusted comment"},
      {"damaged Base64", join({lines[0], lines[1] + "!", lines[2], lines[3]}), "not valid Base64"},
      {"short signature", join({lines[0], lines[1].substr(0, 40), lines[2], lines[3]}), "wrong length"},
      {"short comment signature", join({lines[0], lines[1], lines[2], lines[3].substr(0, 40)}), "wrong length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Signature::parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("is not a minisign signature"), std::string::npos) << parsed.error();
    EXPECT_NE(parsed.error().find(c.expected), std::string::npos) << parsed.error();
  }
  // Line ends of another system and the Base64 form the manifest carries.
  std::string crlf;
  for (auto& l : lines) crlf += l + "\r\n";
  EXPECT_TRUE(Signature::parse(crlf));
  auto from_manifest = Signature::from_base64_file(updatetest::base64(text));
  ASSERT_TRUE(from_manifest) << from_manifest.error();
  EXPECT_TRUE(verify(key_of(s.key), *from_manifest, bytes_of(s.contents)));
}

TEST_F(Minisign, LegacySignaturesOverTheWholeFileAreRefused) {
  const auto sig_file = s.dir / "legacy.minisig";
  auto made = run_program({updatetest::minisign_program().string(), "-S", "-l", "-s", s.key.secret_file.string(),
                           "-m", s.file.string(), "-x", sig_file.string()},
                          std::nullopt);
  ASSERT_TRUE(made && made->status == 0);
  auto parsed = Signature::parse(read_file(sig_file));
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("legacy"), std::string::npos) << parsed.error();
}

TEST(MinisignHasher, IsBlake2b512InPieces) {
  // BLAKE2b-512 of "abc" (RFC 7693, appendix A).
  const std::string expected =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925a"
      "b92386edd4009923";
  Hasher hasher;
  hasher.update(bytes_of("a"));
  hasher.update(bytes_of("bc"));
  const auto hash = hasher.finish();
  std::string hex;
  for (auto b : hash) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  EXPECT_EQ(hex, expected);
}

}  // namespace
}  // namespace appshell::updater::minisign
