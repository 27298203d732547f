/*
 * Finds an embedded asset by its exact path and unpacks its Brotli data in one call.
 */
#include "appshell/assets.hpp"

#include <brotli/decode.h>


namespace appshell {

const Asset* AssetTable::find(std::string_view path) const {
  for (const auto& asset : assets) {
    if (asset.path == path) {
      return &asset;
    }
  }
  return nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
  // A short result counts as damage too: size now holds the number of bytes written.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace appshell
