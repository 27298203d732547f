// update_firmware: replaces the connected tester's firmware with the image
// the application carries. The tester is rebooted into its ROM bootloader
// over the serial link, flashed over USB HID, and reconnected as the open
// connection; progress goes to the page as "fw-update" events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "appshell/app_handle.hpp"
#include "appshell/invoke.hpp"
#include "appshell/json.hpp"
#include "taskrt/task.hpp"
#include "tester_firmware.hpp"
#include "tester_firmware_version.hpp"
#include "vx40b/device_session.hpp"
#include "vx40b/firmware_version.hpp"
#include "vx40b/isp_client.hpp"

namespace vx40b::factory {

inline const std::string FW_UPDATE_EVENT = "fw-update";

// Log target of the update's warnings.
inline constexpr std::string_view FW_UPDATE_LOG_TARGET = "vx40b_factory_lib::firmware_update";

// The payload of "fw-update".
struct FwUpdateProgress {
  std::string phase;              // "entering", "flashing", "verifying", "done" or "error"
  std::optional<float> progress;  // flashing only: bytes sent / image size
  std::optional<std::string> message;
};

// Keys phase, progress, message; the last two only when given. The
// progress is the number its shortest 32-bit decimal denotes (0.1, never the
// float's widened 0.10000000149011612), so it reads back as the same 32-bit
// value; a non-finite one is null.
appshell::Json to_json(const FwUpdateProgress& progress);

// What the update flashes and how long it waits. The application runs with
// the defaults; tests manage their own value (another image, short waits).
struct FirmwareUpdateOptions {
  std::span<const std::uint8_t> image = TESTER_FIRMWARE;
  FirmwareVersion version = TESTER_FIRMWARE_VERSION;  // the image's: reported as bundled, expected back
  isp::IspTimings isp;                               // bootloader wait and reads
  std::chrono::milliseconds restart_timeout{15000};  // for the tester to come back
  std::chrono::milliseconds restart_interval{300};   // between reconnection attempts
};

FirmwareUpdateOptions firmware_update_options(const appshell::AppHandle& app);

// Emits "fw-update" to every web view. Never fails the caller.
void emit_fw_update(const appshell::AppHandle& app, std::string phase, std::optional<float> progress = std::nullopt,
                    std::optional<std::string> message = std::nullopt);

// Blocking. Reboots the tester behind `session` into its ROM bootloader
// (closing the session) and flashes the image; without a session the tester
// sits in its bootloader already (a failed update left it there) and is
// flashed as it is. The error is the operator-facing text.
tl::expected<void, std::string> flash_firmware(const appshell::AppHandle& app, std::shared_ptr<DeviceSession> session);

// Blocking. Reconnects to the restarted tester.
tl::expected<DeviceSession::Opened, std::string> wait_and_verify(const appshell::AppHandle& app);

// The native command; takes no arguments, resolves with the new firmware
// version.
taskrt::Task<void> update_firmware(appshell::Invoke call);

}  // namespace vx40b::factory
