// The invoke dispatcher and the application's native commands: it
// recognises the 22 command names, answers the immediate ones on the
// calling thread and hands the others' device and file work to the blocking
// pool (connect, disconnect and the firmware update, which take several
// steps, as tasks of the run time).
#pragma once

#include "appshell/app_handle.hpp"
#include "appshell/invoke.hpp"
#include "events.hpp"
#include "system_access.hpp"
#include "taskrt/runtime.hpp"
#include "tester_firmware_version.hpp"
#include "vx40b/device_session.hpp"
#include "vx40b/firmware_version.hpp"

namespace vx40b::factory {

// The carried image's version (build setting VX40B_TESTER_FIRMWARE_VERSION).
inline constexpr FirmwareVersion BUNDLED_FIRMWARE = TESTER_FIRMWARE_VERSION;
inline constexpr FirmwareVersion MIN_USB_UPDATE_FIRMWARE{1, 2, 0};

// The process-wide asynchronous run time of the task commands.
taskrt::Runtime& runtime();

// The system access the commands use: a managed SystemAccess when there is
// one (tests manage theirs), else the platform's.
SystemAccess system_access(const appshell::AppHandle& app);

// Rejects a call with an operator-facing text (every command but connect
// rejects so).
void reject(const appshell::Invoke& call, const std::string& text);

// Testers older than MIN_USB_UPDATE_FIRMWARE cannot be updated over USB.
// Major and minor are compared: any patch of that line will do. Both
// firmware_info and update_firmware ask this.
constexpr bool can_update_over_usb(const FirmwareVersion& version) {
  return version.major != MIN_USB_UPDATE_FIRMWARE.major ? version.major > MIN_USB_UPDATE_FIRMWARE.major
                                                         : version.minor >= MIN_USB_UPDATE_FIRMWARE.minor;
}
Emitter emitter_for(const appshell::AppHandle& app);

// The ports that list_ports lists and auto-detection searches: the system's,
// and the tester simulator's that `system` names. Blocking.
DeviceResult<std::vector<PortInfo>> available_ports(const SystemAccess& system);

// Finds the tester among the serial ports and opens it; blocking.
DeviceResult<DeviceSession::Opened> auto_connect(const appshell::AppHandle& app);

appshell::Dispatch dispatch(appshell::Invoke& call);

}  // namespace vx40b::factory
