// The work behind the file commands: reading and writing whole files for
// the page, which has no file access of its own. Blocking; the dispatcher
// runs these on the blocking pool. Errors are the operator-facing texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "appshell/json.hpp"

namespace vx40b::factory {

struct Base64File {
  std::string data_url;  // "data:{mime};base64,{text}"
  std::string mime;
  std::uint64_t size = 0;  // bytes read from the file
};

appshell::Json to_json(const Base64File& file);

// Replaces the file's contents with `contents` (created when missing). The
// new text goes to a temporary file beside it that is renamed over it, so a
// save that fails leaves the old file whole.
tl::expected<void, std::string> save_text_file(const std::string& path, std::string_view contents);

// Adds `contents` at the end of the file, creating it when missing.
tl::expected<void, std::string> append_text_file(const std::string& path, std::string_view contents);

// The reads take regular files only, of at most this size: far above any
// project or picture, far below what would strain the machine. A FIFO, a
// device such as /dev/zero, a folder or a larger file is refused.
inline constexpr std::uint64_t MAX_READ_SIZE = 256ull * 1024 * 1024;

// The whole file as text; fails unless it is valid UTF-8. A leading BOM stays.
tl::expected<std::string, std::string> read_text_file(const std::string& path);

// The whole file as a data URL, its type taken from the file name.
tl::expected<Base64File, std::string> read_file_base64(const std::string& path);

// The picture type for the file name's extension, else
// "application/octet-stream". Both "/" and "\" separate components.
std::string mime_for_path(std::string_view path);

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

namespace detail {

// One write(2)-shaped call: bytes accepted, or -1 with errno set.
using WriteCall = std::function<std::ptrdiff_t(int fd, const char* data, std::size_t size)>;

// The whole of a regular file of at most `max_size` bytes. The open does not
// block (a FIFO waits for a writer otherwise); anything but a regular file
// is refused by what it is, a larger file by its size.
tl::expected<std::string, std::string> read_regular_file(const std::string& path, std::uint64_t max_size);

// Writes every byte of `bytes` with `write_call`, repeating interrupted and
// partial writes.
tl::expected<void, std::string> write_all(int fd, std::string_view bytes, const WriteCall& write_call);

// "{system message} (os error {code})".
std::string os_error_text(int code);

}  // namespace detail

}  // namespace vx40b::factory
