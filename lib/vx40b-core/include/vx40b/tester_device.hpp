// What the application relies on from the VX40B tester. The values here must
// match the tester firmware.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace vx40b {

// USB identity of the tester's serial function.
inline constexpr std::uint16_t TESTER_USB_VID = 0x1FC9;
inline constexpr std::uint16_t TESTER_USB_PID = 0x82A3;
inline constexpr std::array<std::uint8_t, 2> TESTER_INTERFACES = {2, 3};

// USB identity of the microcontroller's ROM bootloader (HID).
inline constexpr std::uint16_t BOOTLOADER_USB_VID = 0x1FC9;
inline constexpr std::uint16_t BOOTLOADER_USB_PID = 0x0021;

inline constexpr unsigned TESTER_BAUD = 115200;

// Payload of the Id request; the tester's reply starts with it, followed by
// the firmware version bytes major, minor, patch. ASCII "VX40B".
inline constexpr std::array<std::uint8_t, 5> MODEL_TAG = {0x56, 0x58, 0x34, 0x30, 0x42};

// Payload of EnterBoot; the firmware refuses to reboot without it. ASCII "BOOT".
inline constexpr std::array<std::uint8_t, 4> ENTER_BOOT_GUARD = {0x42, 0x4F, 0x4F, 0x54};

// Cfg payload ranges: sensitivity, then buzzer volume.
inline constexpr std::uint8_t MAX_SENSITIVITY = 128;
inline constexpr std::uint8_t MAX_BUZZER_VOLUME = 100;

// Highest tester pin (pins 0..24 are DB25 pins 1..25).
inline constexpr std::uint8_t MAX_PIN = 24;

// The tester confirms every request within this time.
inline constexpr std::chrono::milliseconds CONFIRM_WITHIN{500};

}  // namespace vx40b
