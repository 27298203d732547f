/*
 * Parses minisign public keys and signatures and checks data against them with libsodium. Both can
 * come as plain text or as a Base64-wrapped file, which is unwrapped and then parsed the same way.
 * Checking hashes the data with Hasher and passes the 64-byte result to verify_hash, which tests
 * the key number, the signature of the hash and the signature of the trusted comment. Messages and
 * files share that last step, so they are held to the same rules.
 */
#include "appshell/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace appshell::updater::minisign {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// sodium_init also returns 1 when it has run before, so only negative values are failures. After a
// throw the flag stays unset and the next call tries again.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  });
}

tl::expected<std::vector<std::uint8_t>, std::string> base64_bytes(std::string_view text) {
  // Room for the decoded bytes plus a spare group that covers the rounding down: 56 characters
  // give 45 bytes for at most 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // Given end, libsodium reports where it stopped instead of failing on trailing characters, so
  // the comparison below must refuse leftovers.
  const char* end = nullptr;
  ensure_sodium();
  // Line breaks inside are allowed: wrapped Base64 is common.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return tl::unexpected(std::string("it is not valid Base64"));
  }
  out.resize(len);
  return out;
}

// Lines without their line ends (LF or CRLF), the last one may lack its LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a line end nl is npos and substr takes the whole rest.
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

tl::expected<std::string, std::string> decode_base64(std::string_view text) {
  ensure_sodium();
  auto bytes = base64_bytes(trim(text));
  if (!bytes) return tl::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

std::string key_id_text(const KeyId& id) {
  // minisign prints the key number (little-endian bytes) in hexadecimal.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first, as the highest byte is stored last: 2A 01 and six zero
  // bytes give 000000000000012A, returned as 12A.
  for (std::size_t i = id.size(); i-- > 0;) {
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 0xF]);
  }
  // Printed as a number: no leading zeros.
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

tl::expected<PublicKey, std::string> PublicKey::parse(std::string_view text) {
  auto lines = lines_of(trim(text));
  // The comment line is optional: the key line may stand alone or below it.
  if (lines.size() == 2 && starts_with(lines[0], UNTRUSTED_PREFIX)) lines.erase(lines.begin());
  if (lines.size() != 1) return tl::unexpected(std::string("a minisign public key is one Base64 line"));
  auto bytes = base64_bytes(trim(lines[0]));
  if (!bytes) return tl::unexpected("the minisign public key is damaged: " + bytes.error());
  // 2 bytes of algorithm, 8 of key number and 32 of key make 42; the copies at offsets 2 and 10
  // rely on this test.
  if (bytes->size() != 42) return tl::unexpected(std::string("the minisign public key has the wrong length"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return tl::unexpected(std::string("the minisign public key is not an Ed25519 key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

// Removes the outer Base64 layer; parse then decodes the key line inside.
tl::expected<PublicKey, std::string> PublicKey::from_base64_file(std::string_view base64) {
  auto file = base64_bytes(trim(base64));
  if (!file) return tl::unexpected("the configured update key is damaged: " + file.error());
  return parse(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

tl::expected<Signature, std::string> Signature::parse(std::string_view text) {
  auto fail = [](std::string why) { return tl::unexpected("the signature is not a minisign signature: " + why); };
  const auto lines = lines_of(trim(text));
  // The four lines are comment, signature, trusted comment and comment signature; the fixed
  // indexes below rely on this count.
  if (lines.size() != 4) return fail("it must have four lines");
  if (!starts_with(lines[0], UNTRUSTED_PREFIX)) return fail("its first line is not an untrusted comment");
  if (!starts_with(lines[2], TRUSTED_PREFIX)) return fail("its third line is not a trusted comment");

  auto main = base64_bytes(trim(lines[1]));
  if (!main) return fail("its signature line: " + main.error());
  // 2 + 8 + 64 bytes: algorithm, key number, signature.
  if (main->size() != 74) return fail("its signature line has the wrong length");
  Signature sig;
  const std::string_view algorithm(reinterpret_cast<const char*>(main->data()), 2);
  // Case matters here: Ed signs the file itself, ED its hash, and verify_hash is given just the
  // hash.
  if (algorithm == "Ed") {
    return fail("it is a legacy signature over the whole file; sign prehashed (minisign's default)");
  }
  if (algorithm != "ED") return fail("its algorithm is unknown");
  std::memcpy(sig.key_id.data(), main->data() + 2, 8);
  std::memcpy(sig.signature.data(), main->data() + 10, 64);
  // Kept without trimming, since verify_hash feeds these exact bytes to the comment's signature
  // check.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));

  auto global = base64_bytes(trim(lines[3]));
  if (!global) return fail("its comment signature: " + global.error());
  if (global->size() != 64) return fail("its comment signature has the wrong length");
  std::memcpy(sig.comment_signature.data(), global->data(), 64);
  return sig;
}

tl::expected<Signature, std::string> Signature::from_base64_file(std::string_view base64) {
  auto file = base64_bytes(trim(base64));
  if (!file) return tl::unexpected("the signature is not a minisign signature: " + file.error());
  return parse(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

tl::expected<void, std::string> verify_hash(const PublicKey& key, const Signature& signature,
                                            std::span<const std::uint8_t, 64> hash) {
  ensure_sodium();
  // The key number is only a label that gives a clearer message; the signature checks below
  // decide.
  if (signature.key_id != key.key_id) {
    return tl::unexpected("it is signed with key " + key_id_text(signature.key_id) + ", not with the update key " +
                          key_id_text(key.key_id));
  }
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
    return tl::unexpected(std::string("its signature does not match its contents"));
  }
  // The second signature covers the 64 signature bytes followed by the comment, so a comment
  // cannot be moved to another signature. A 20-character comment makes 84 signed bytes.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.comment_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return tl::unexpected(std::string("the signature of its trusted comment does not hold"));
  }
  return {};
}

tl::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                       std::span<const std::uint8_t> message) {
  Hasher hasher;
  hasher.update(message);
  const auto hash = hasher.finish();
  return verify_hash(key, signature, hash);
}

// Hashes the file in blocks of up to 1 MiB, so memory use does not grow with its size.
tl::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                            const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(file.string() + ": " + std::strerror(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Hasher hasher;
  std::vector<std::uint8_t> block(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return tl::unexpected(file.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    hasher.update(std::span(block.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  const auto hash = hasher.finish();
  return verify_hash(key, signature, hash);
}

struct Hasher::State {
  crypto_generichash_state state;
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
  ensure_sodium();
  // No key is used. The output length given here must equal the one in finish, as it is part of
  // the hash.
  crypto_generichash_init(&state_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defined where State is complete, which deleting it through the unique_ptr requires.
Hasher::~Hasher() = default;

void Hasher::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state_->state, bytes.data(), bytes.size());
}

// Ends the hash; the libsodium state must not be used again afterwards, so a further message needs
// a new Hasher.
std::array<std::uint8_t, 64> Hasher::finish() {
  static_assert(crypto_generichash_BYTES_MAX == 64);
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(&state_->state, out.data(), out.size());
  return out;
}

}  // namespace appshell::updater::minisign
