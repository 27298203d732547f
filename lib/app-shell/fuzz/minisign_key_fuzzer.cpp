// minisign public-key files, as the configuration holds them (the Base64 of
// the file) or as the file's text. A key that is read, written back as a
// file or as its Base64 line alone, reads the same.
#include "appshell/updater/minisign.hpp"

#include "fuzz_support.hpp"

using appshell::fuzz::base64;
using appshell::fuzz::bytes_of;
using appshell::fuzz::check;
using namespace appshell::updater::minisign;

namespace {

bool same(const PublicKey& a, const PublicKey& b) { return a.key_id == b.key_id && a.key == b.key; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = appshell::fuzz::text_of(data, size);

  if (auto key = PublicKey::parse(text)) {
    const std::string line = base64("Ed" + std::string(bytes_of(key->key_id)) + std::string(bytes_of(key->key)));
    const std::string file = "untrusted comment: minisign public key " + key_id_text(key->key_id) + "\n" + line + "\n";
    for (const std::string& form : {line, file}) {
      auto again = PublicKey::parse(form);
      check(again && same(*again, *key));
    }
    auto from_base64 = PublicKey::from_base64_file(base64(file));
    check(from_base64 && same(*from_base64, *key));
    // The id as minisign prints it: upper-case hexadecimal, no leading zeros.
    const auto id = key_id_text(key->key_id);
    check(!id.empty() && id.size() <= 16 && (id == "0" || id[0] != '0'));
    check(id.find_first_not_of("0123456789ABCDEF") == std::string::npos);
  }

  if (auto key = PublicKey::from_base64_file(text)) {
    auto file = decode_base64(text);
    check(file.has_value());
    auto direct = PublicKey::parse(*file);
    check(direct && same(*direct, *key));
  }
  return 0;
}
