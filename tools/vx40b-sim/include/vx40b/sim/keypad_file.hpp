// The simulator's keypad description: a small JSON file with the keypad's
// LEDs, shorts and keys, and optionally a firmware version and faults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vx40b/firmware_version.hpp"
#include "vx40b/sim/tester_simulator.hpp"

namespace vx40b::sim {

struct KeypadFile {
  std::optional<FirmwareVersion> firmware;
  Keypad keypad;
  Faults faults;
};

// Errors name the offending field, e.g. "leds[1].cathode: pin 30 is out of
// range 0..24" or "mech_keys[0].pin: unknown key".
tl::expected<KeypadFile, std::string> parse_keypad_file(std::string_view json_text);
// As parse_keypad_file, with the file name in front of every error.
tl::expected<KeypadFile, std::string> load_keypad_file(const std::string& path);

// "1.2.0"
tl::expected<FirmwareVersion, std::string> parse_firmware_version(std::string_view text);
// A command code: decimal ("4"), hexadecimal ("0x04") or its name ("MesStatic").
tl::expected<std::uint8_t, std::string> parse_code(std::string_view text);

}  // namespace vx40b::sim
