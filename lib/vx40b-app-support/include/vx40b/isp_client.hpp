// IspClient: the application's client for the tester microcontroller's ROM
// bootloader (NXP's MCU bootloader protocol over USB HID). It waits for the
// bootloader's HID device and runs the four commands a firmware update
// needs: get-property, flash-erase-region, write-memory and reset. Every
// call blocks; one thread uses a client at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

struct hid_device_;  // hidapi's opaque device

namespace vx40b::isp {

// Errors are the operator-facing texts themselves.
template <class T>
using IspResult = tl::expected<T, std::string>;

// Output report ids.
inline constexpr std::uint8_t COMMAND_REPORT = 1;
inline constexpr std::uint8_t DATA_REPORT = 2;
// Report id, padding, 16-bit little-endian packet length.
inline constexpr std::size_t REPORT_HEADER = 4;
inline constexpr std::size_t INPUT_BUFFER = 64;
// Data bytes one 64-byte report can carry.
inline constexpr std::size_t MAX_DATA_PER_REPORT = INPUT_BUFFER - REPORT_HEADER;

namespace tag {
inline constexpr std::uint8_t FlashEraseRegion = 0x02;
inline constexpr std::uint8_t WriteMemory = 0x04;
inline constexpr std::uint8_t GetProperty = 0x07;
inline constexpr std::uint8_t Reset = 0x0B;
inline constexpr std::uint8_t GenericResponse = 0xA0;
inline constexpr std::uint8_t GetPropertyResponse = 0xA7;
}  // namespace tag

inline constexpr std::uint8_t FLAG_DATA_PHASE = 0x01;

// Property id of the largest data packet the bootloader accepts.
inline constexpr std::uint32_t MaxPacketSize = 11;

// Chunk size of the data phase when the bootloader gives no usable size,
// and the range of sizes taken from it.
inline constexpr std::size_t DEFAULT_CHUNK_SIZE = 32;
inline constexpr std::uint32_t MIN_CHUNK_SIZE = 16;
inline constexpr std::uint32_t MAX_CHUNK_SIZE = 60;

// The flash erased before writing the tester firmware: at least the region
// the firmware has always occupied, and all of a longer image, in whole
// flash sectors (32 KiB on the tester's controller).
inline constexpr std::uint32_t FIRMWARE_ERASE_LENGTH = 0x18000;
inline constexpr std::uint32_t FLASH_SECTOR_SIZE = 0x8000;
std::uint32_t erase_length_for(std::size_t image_size);

// The data-phase chunk size for a MaxPacketSize answer (none: no usable
// answer): the value when it lies in 16..60, else 32.
std::size_t chunk_size_for(std::optional<std::uint32_t> max_packet_size);

struct IspResponse {
  std::uint8_t tag = 0;
  std::vector<std::uint32_t> params;  // in packet order
  friend bool operator==(const IspResponse&, const IspResponse&) = default;
};

// Command packet: tag, flags, 0, parameter count, then each parameter as
// 4 little-endian bytes.
std::vector<std::uint8_t> build_command(std::uint8_t tag, std::uint8_t flags,
                                        std::span<const std::uint32_t> params);

// Parses one input report of which `n` bytes were read into `buffer`.
IspResult<IspResponse> parse_response(std::span<const std::uint8_t, INPUT_BUFFER> buffer, std::size_t n);

struct IspTimings {
  std::chrono::milliseconds device_wait{20000};     // for the bootloader to appear
  std::chrono::milliseconds attempt_interval{200};  // between attempts to open it
  std::chrono::milliseconds read_timeout{5000};    // for each answer
};

// How many bootloader devices (1fc9:0021) are on the bus now; blocking.
IspResult<std::size_t> count_bootloaders();

// "more than one device is in update mode ({} found): ..."
std::string several_bootloaders_text(std::size_t count);

class IspClient {
 public:
  // Opens the bootloader's HID device (1fc9:0021), retrying until it opens
  // or timings.device_wait has passed. Refuses at once when more than one
  // is on the bus: it could not tell which board to flash.
  static IspResult<IspClient> wait_for_bootloader(const IspTimings& timings = {});

  // The property's value, or none when the bootloader gives no usable
  // answer. Never an error: the caller has a default.
  std::optional<std::uint32_t> get_property(std::uint32_t property);
  IspResult<void> flash_erase_region(std::uint32_t start, std::uint32_t length);
  // Writes `data` in reports of `chunk_size` data bytes (1..60); `progress`
  // is told the running total after every data report.
  IspResult<void> write_memory(std::uint32_t start, std::span<const std::uint8_t> data, std::size_t chunk_size,
                               const std::function<void(std::size_t sent)>& progress);
  // Fails only when the reset packet cannot be written: the bootloader may
  // restart before it answers.
  IspResult<void> reset();

  ~IspClient();  // closes the device
  IspClient(IspClient&& other) noexcept;
  IspClient& operator=(IspClient&& other) noexcept;
  IspClient(const IspClient&) = delete;
  IspClient& operator=(const IspClient&) = delete;

 private:
  IspClient(hid_device_* device, const IspTimings& timings) : device_(device), timings_(timings) {}

  IspResult<void> write_report(std::uint8_t report_id, std::span<const std::uint8_t> packet);
  IspResult<IspResponse> read_response();
  IspResult<void> check_generic_response(std::string_view operation);

  hid_device_* device_ = nullptr;
  IspTimings timings_;
};

}  // namespace vx40b::isp
