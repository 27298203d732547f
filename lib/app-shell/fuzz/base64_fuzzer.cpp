// Base64 as the configuration and the release manifest carry it. The input
// is read as Base64 text (what decodes encodes back to the same bytes), and
// as bytes that, encoded, wrapped and surrounded by blanks, decode to
// themselves.
#include "appshell/updater/minisign.hpp"

#include "fuzz_support.hpp"

using appshell::fuzz::base64;
using appshell::fuzz::check;
using appshell::updater::minisign::decode_base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = appshell::fuzz::text_of(data, size);

  if (auto decoded = decode_base64(text)) {
    check(decoded->size() <= text.size() / 4 * 3);
    auto again = decode_base64(base64(*decoded));
    check(again && *again == *decoded);
  }

  // Wrapped at 76 characters, as base64(1) does, with LF or CRLF by the
  // input's first byte.
  const std::string encoded = base64(text);
  const std::string line_end = size > 0 && (data[0] & 1) ? "\r\n" : "\n";
  std::string wrapped = " \t\n";
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + line_end;
  wrapped += "  ";
  auto plain = decode_base64(encoded);
  check(plain && *plain == text);
  auto from_wrapped = decode_base64(wrapped);
  check(from_wrapped && *from_wrapped == text);
  return 0;
}
