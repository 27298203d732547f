/*
 * Formats a version as "V" and three decimal numbers, without zero padding.
 */
#include "vx40b/firmware_version.hpp"

namespace vx40b {

std::string to_string(const FirmwareVersion& version) {
  return "V" + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

}  // namespace vx40b
