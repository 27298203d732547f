// minisign signatures (Ed25519 over the BLAKE2b-512 hash of the file, plus a
// signature over the trusted comment), checked with libsodium. Only the
// prehashed form is accepted: it lets a package of any size be verified
// while it is read, and it is what minisign writes by default.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace appshell::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

// Standard Base64 (surrounding blanks and line ends ignored) to bytes.
tl::expected<std::string, std::string> decode_base64(std::string_view text);

// "E25F77F8371A8D97": the key id as minisign prints it (no leading zeros).
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // The text of a public-key file ("untrusted comment: ..." and the Base64
  // line), or the Base64 line alone.
  static tl::expected<PublicKey, std::string> parse(std::string_view text);
  // The Base64 text of a whole public-key file, as the configuration holds it.
  static tl::expected<PublicKey, std::string> from_base64_file(std::string_view base64);
};

struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};  // over BLAKE2b-512 of the file
  std::string trusted_comment;               // after "trusted comment: "
  std::array<std::uint8_t, 64> comment_signature{};  // over signature + trusted comment

  // The four-line text of a .minisig file.
  static tl::expected<Signature, std::string> parse(std::string_view text);
  static tl::expected<Signature, std::string> from_base64_file(std::string_view base64);
};

// Checks, in this order: the signature's key id is the key's, the
// signature matches the BLAKE2b-512 hash given, and the trusted comment's
// signature holds. The error says which check failed.
tl::expected<void, std::string> verify_hash(const PublicKey& key, const Signature& signature,
                                            std::span<const std::uint8_t, 64> hash);

tl::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                       std::span<const std::uint8_t> message);

// Reads the file in blocks (any size, constant memory).
tl::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                            const std::filesystem::path& file);

// Incremental BLAKE2b-512, the hash minisign signs.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace appshell::updater::minisign
