// minisign signature files, as the release manifest carries them (the Base64
// of the file) and as the update helper reads them (the file's text). A
// signature that is read, written back as a file, reads the same.
#include "appshell/updater/minisign.hpp"

#include "fuzz_support.hpp"

using appshell::fuzz::base64;
using appshell::fuzz::bytes_of;
using appshell::fuzz::check;
using namespace appshell::updater::minisign;

namespace {

bool same(const Signature& a, const Signature& b) {
  return a.key_id == b.key_id && a.signature == b.signature && a.trusted_comment == b.trusted_comment &&
         a.comment_signature == b.comment_signature;
}

// CRLF line ends: a trusted comment may itself end in CR.
std::string file_of(const Signature& sig) {
  return "untrusted comment: signature from minisign secret key\r\n" +
         base64("ED" + std::string(bytes_of(sig.key_id)) + std::string(bytes_of(sig.signature))) +
         "\r\ntrusted comment: " + sig.trusted_comment + "\r\n" + base64(bytes_of(sig.comment_signature)) + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = appshell::fuzz::text_of(data, size);

  if (auto sig = Signature::parse(text)) {
    check(sig->trusted_comment.find('\n') == std::string::npos);
    auto again = Signature::parse(file_of(*sig));
    check(again && same(*again, *sig));
    auto from_base64 = Signature::from_base64_file(base64(text));
    check(from_base64 && same(*from_base64, *sig));
  }

  if (auto sig = Signature::from_base64_file(text)) {
    auto file = decode_base64(text);
    check(file.has_value());
    auto direct = Signature::parse(*file);
    check(direct && same(*direct, *sig));
  }
  return 0;
}
