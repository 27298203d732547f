#include "vx40b/isp_client.hpp"

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cwchar>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vx40b/tester_device.hpp"

namespace vx40b::isp {

namespace {

using Clock = std::chrono::steady_clock;

// hidapi's texts are wide strings: UTF-32 here, UTF-16 on Windows.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Two-byte form, traced for U+00E9: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give
    // A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Copies the text into a string of its own, so the result does not depend on how long hidapi keeps
// its buffer. Null becomes a fixed text, so callers can append the result unchecked.
std::string narrow(const wchar_t* text) {
  if (!text) return "unknown error";
  std::string out;
  for (const wchar_t* p = text; *p; ++p) {
    auto c = static_cast<char32_t>(*p);
    if constexpr (sizeof(wchar_t) == 2) {
      // Joins a UTF-16 surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // Looking at p[1] stays inside the text, because at the last character it is the terminator,
      // which fails the range test.
      if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(p[1]) - 0xDC00);
        ++p;
      }
    }
    // A surrogate still alone here, or a value beyond Unicode, has no valid UTF-8 form and becomes
    // the replacement character.
    if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

std::string device_error_text(hid_device* device) { return narrow(hid_error(device)); }
std::string global_error_text() { return narrow(hid_error(nullptr)); }

// The HID library is initialised once per process and never shut down; a
// failed initialisation is tried again by the next attempt.
std::mutex init_lock;
bool initialised = false;

// Initialises the library when needed and lists the bus; answers how many
// bootloader devices are on it.
IspResult<std::size_t> list_bootloaders() {
  // Held for the listing as well as the initialisation, so two threads neither initialise twice
  // nor enumerate at the same time.
  std::lock_guard lock(init_lock);
  if (!initialised) {
    if (hid_init() != 0) return tl::unexpected("HID init failed: " + global_error_text());
    initialised = true;
  }
  // Listing refreshes the library's view of the bus. An empty list is not a
  // failure (hidapi cannot tell the two apart): the open reports it.
  std::size_t count = 0;
  if (hid_device_info* devices = hid_enumerate(0, 0)) {
    // hidapi can list one device several times, once per usage, under the same path. Counting
    // distinct paths keeps a single board from looking like two; entries without a path all count
    // as one.
    std::vector<std::string> paths;
    for (const hid_device_info* d = devices; d; d = d->next) {
      if (d->vendor_id != BOOTLOADER_USB_VID || d->product_id != BOOTLOADER_USB_PID) continue;
      const std::string path = d->path ? d->path : "";
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    count = paths.size();
    // The paths were copied into strings, so the list can go before the count is returned.
    hid_free_enumeration(devices);
  }
  return count;
}

IspResult<hid_device*> open_bootloader() {
  hid_device* device = hid_open(BOOTLOADER_USB_VID, BOOTLOADER_USB_PID, nullptr);
  if (!device) return tl::unexpected("cannot open ISP device: " + global_error_text());
  return device;
}

// Needs at least four bytes. Each is widened before its shift, since a plain byte would be
// promoted to a signed int and 0x80 << 24 does not fit there.
std::uint32_t le32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// "[03, 00, 02, 00]"
std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  char hex[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    out += hex;
  }
  return out + "]";
}

}  // namespace

std::uint32_t erase_length_for(std::size_t image_size) {
  // Rounds up to whole sectors: an image one byte longer than a sector takes two. Small images
  // still get FIRMWARE_ERASE_LENGTH, which acts as the lower limit.
  const std::size_t sectors = (image_size + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE;
  const std::size_t whole = sectors * FLASH_SECTOR_SIZE;
  return static_cast<std::uint32_t>(std::max<std::size_t>(FIRMWARE_ERASE_LENGTH, whole));
}

std::size_t chunk_size_for(std::optional<std::uint32_t> max_packet_size) {
  // A size outside the limits is replaced by the default, not clamped to the nearest limit; a
  // device that reported nothing gets the default too.
  if (max_packet_size && *max_packet_size >= MIN_CHUNK_SIZE && *max_packet_size <= MAX_CHUNK_SIZE)
    return *max_packet_size;
  return DEFAULT_CHUNK_SIZE;
}

std::vector<std::uint8_t> build_command(std::uint8_t command, std::uint8_t flags,
                                        std::span<const std::uint32_t> params) {
  // The header is command, flags, a zero byte and the parameter count; the parameters follow with
  // their low byte first. Command 0x02 with {0, 0x8000} becomes 02 00 00 02, 00 00 00 00, 00 80 00
  // 00. The count has one byte, so 255 parameters are the limit.
  std::vector<std::uint8_t> packet{command, flags, 0x00, static_cast<std::uint8_t>(params.size())};
  for (std::uint32_t p : params) {
    for (int shift = 0; shift < 32; shift += 8) packet.push_back(static_cast<std::uint8_t>(p >> shift));
  }
  return packet;
}

IspResult<IspResponse> parse_response(std::span<const std::uint8_t, INPUT_BUFFER> buffer, std::size_t n) {
  n = std::min(n, buffer.size());
  if (n == 0) return tl::unexpected(std::string("no response from ISP device (timeout)"));
  // Without its whole header a report has no length: the buffer's bytes
  // past n were never received.
  if (n < REPORT_HEADER) {
    return tl::unexpected("truncated ISP response (n=" + std::to_string(n) + ", raw=" + hex_list(buffer.first(n)) + ")");
  }
  const std::size_t plen = static_cast<std::size_t>(buffer[2]) | static_cast<std::size_t>(buffer[3]) << 8;
  if (plen == 0) return tl::unexpected(std::string("ISP transaction aborted by device (data abort)"));
  const std::size_t end = std::min(REPORT_HEADER + plen, n);
  const auto packet = end > REPORT_HEADER ? buffer.subspan(REPORT_HEADER, end - REPORT_HEADER)
                                          : std::span<const std::uint8_t>{};
  if (packet.size() < 4) {
    return tl::unexpected("truncated ISP response (n=" + std::to_string(n) + ", plen=" + std::to_string(plen) +
                          ", raw=" + hex_list(buffer.first(std::min<std::size_t>(n, 12))) + ")");
  }
  IspResponse response;
  response.tag = packet[0];
  const std::size_t count = packet[3];
  for (std::size_t i = 0; i < count && 8 + 4 * i <= packet.size(); ++i) {
    response.params.push_back(le32(packet.subspan(4 + 4 * i, 4)));
  }
  return response;
}

IspResult<std::size_t> count_bootloaders() { return list_bootloaders(); }

std::string several_bootloaders_text(std::size_t count) {
  return "more than one device is in update mode (" + std::to_string(count) +
         " found): unplug all but the one to update, then try again";
}

// Tries at least once, even with a zero wait, because the deadline is tested after the attempt.
// Several boards end the wait at once, while a failed listing or open is retried and the last such
// error goes into the time-out text.
IspResult<IspClient> IspClient::wait_for_bootloader(const IspTimings& timings) {
  const auto deadline = Clock::now() + timings.device_wait;
  for (;;) {
    // hid_open takes the first it finds: with two on the bench that could be
    // the wrong board, and the next step erases it.
    auto listed = list_bootloaders();
    if (listed && *listed > 1) return tl::unexpected(several_bootloaders_text(*listed));
    // Carries the listing error into the time-out text; after a good listing the empty text is
    // replaced by the result of the open.
    IspResult<hid_device*> opened = tl::unexpected(listed ? std::string() : listed.error());
    if (listed) opened = open_bootloader();
    if (opened) return IspClient(*opened, timings);
    if (Clock::now() >= deadline) {
      char ids[16];
      std::snprintf(ids, sizeof ids, "%04x:%04x", BOOTLOADER_USB_VID, BOOTLOADER_USB_PID);
      return tl::unexpected("timed out waiting for the ISP bootloader (" + std::string(ids) + "): " + opened.error());
    }
    std::this_thread::sleep_for(timings.attempt_interval);
  }
}

IspClient::~IspClient() {
  if (device_) hid_close(device_);
}

IspClient::IspClient(IspClient&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), timings_(other.timings_) {}

IspClient& IspClient::operator=(IspClient&& other) noexcept {
  // Without this test a self-move would close the handle and then keep using it.
  if (this != &other) {
    if (device_) hid_close(device_);
    device_ = std::exchange(other.device_, nullptr);
    timings_ = other.timings_;
  }
  return *this;
}

IspResult<void> IspClient::write_report(std::uint8_t report_id, std::span<const std::uint8_t> packet) {
  // Reports go out as long as their packet; the HID layer pads if it must.
  std::array<std::uint8_t, INPUT_BUFFER> report{};
  if (packet.size() > MAX_DATA_PER_REPORT) {
    return tl::unexpected("HID write failed: packet of " + std::to_string(packet.size()) +
                          " bytes does not fit a report");
  }
  report[0] = report_id;
  report[1] = 0x00;
  // The length, low byte first, counts the packet without the report header: a 12-byte packet
  // gives 0C 00.
  report[2] = static_cast<std::uint8_t>(packet.size());
  report[3] = static_cast<std::uint8_t>(packet.size() >> 8);
  std::copy(packet.begin(), packet.end(), report.begin() + REPORT_HEADER);
  const std::size_t length = REPORT_HEADER + packet.size();
  const int written = hid_write(device_, report.data(), length);
  if (written < 0) return tl::unexpected("HID write failed: " + device_error_text(device_));
  // A short write loses part of a command or of the firmware: never success.
  if (static_cast<std::size_t>(written) < length) {
    return tl::unexpected("HID write failed: only " + std::to_string(written) + " of " + std::to_string(length) +
                          " report bytes were written");
  }
  return {};
}

IspResult<IspResponse> IspClient::read_response() {
  std::array<std::uint8_t, INPUT_BUFFER> buffer{};
  // hidapi takes the time-out as an int and blocks without limit on a negative one, which an
  // unclamped large value could turn into.
  const auto timeout = std::min<std::chrono::milliseconds::rep>(timings_.read_timeout.count(),
                                                                 std::numeric_limits<int>::max());
  const int n = hid_read_timeout(device_, buffer.data(), buffer.size(), static_cast<int>(timeout));
  if (n < 0) return tl::unexpected("HID read failed: " + device_error_text(device_));
  return parse_response(buffer, static_cast<std::size_t>(n));
}

// Reads one report and succeeds only if it is a generic response whose first parameter, the
// status, is 0. The operation name serves the error texts alone.
IspResult<void> IspClient::check_generic_response(std::string_view operation) {
  auto response = read_response();
  if (!response) return tl::unexpected(response.error());
  if (response->tag != tag::GenericResponse) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", response->tag);
    return tl::unexpected("unexpected response tag " + std::string(hex) + " to " + std::string(operation));
  }
  if (response->params.empty()) return tl::unexpected("short response to " + std::string(operation));
  if (response->params[0] != 0) {
    return tl::unexpected(std::string(operation) + " failed, status " + std::to_string(response->params[0]));
  }
  return {};
}

// Every failure becomes nullopt, including status 0 without a value, which chunk_size_for accepts
// as "not known". The first parameter is the status and the second the value.
std::optional<std::uint32_t> IspClient::get_property(std::uint32_t property) {
  const std::uint32_t params[] = {property};
  if (!write_report(COMMAND_REPORT, build_command(tag::GetProperty, 0x00, params))) return std::nullopt;
  auto response = read_response();
  if (!response || response->tag != tag::GetPropertyResponse || response->params.empty() ||
      response->params[0] != 0 || response->params.size() < 2)
    return std::nullopt;
  return response->params[1];
}

IspResult<void> IspClient::flash_erase_region(std::uint32_t start, std::uint32_t length) {
  const std::uint32_t params[] = {start, length};
  if (auto written = write_report(COMMAND_REPORT, build_command(tag::FlashEraseRegion, 0x00, params)); !written)
    return written;
  return check_generic_response("flash-erase-region");
}

IspResult<void> IspClient::write_memory(std::uint32_t start, std::span<const std::uint8_t> data,
                                        std::size_t chunk_size,
                                        const std::function<void(std::size_t sent)>& progress) {
  // A zero chunk would keep the loop below from advancing.
  if (chunk_size == 0 || chunk_size > MAX_DATA_PER_REPORT) {
    return tl::unexpected("invalid write-memory chunk size " + std::to_string(chunk_size));
  }
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(std::string("write-memory data larger than 4 GiB"));
  }
  const std::uint32_t params[] = {start, static_cast<std::uint32_t>(data.size())};
  if (auto written = write_report(COMMAND_REPORT, build_command(tag::WriteMemory, FLAG_DATA_PHASE, params));
      !written)
    return written;
  // Data goes out only after the device has accepted the command; a refusal ends the call before
  // any data report is sent.
  if (auto accepted = check_generic_response("write-memory command"); !accepted) return accepted;

  // Data reports are not answered one by one: only the end of the phase is.
  std::size_t sent = 0;
  while (sent < data.size()) {
    // The last report may be shorter: 100 bytes in chunks of 56 go out as 56 and 44, with progress
    // called with 56 and then 100.
    const std::size_t n = std::min(chunk_size, data.size() - sent);
    if (auto written = write_report(DATA_REPORT, data.subspan(sent, n)); !written) return written;
    sent += n;
    // Reports bytes handed to the HID layer. The write has succeeded only once the final answer
    // below says so.
    if (progress) progress(sent);
  }
  return check_generic_response("write-memory data");
}

IspResult<void> IspClient::reset() {
  // Same layout as build_command gives for a command without parameters.
  static constexpr std::uint8_t packet[] = {tag::Reset, 0x00, 0x00, 0x00};
  if (auto written = write_report(COMMAND_REPORT, packet); !written) return written;
  // The bootloader may restart before it answers: whatever comes back (a
  // status, a time-out, a read error) the reset has been delivered.
  [[maybe_unused]] auto answer = check_generic_response("reset");
  return {};
}

}  // namespace vx40b::isp
