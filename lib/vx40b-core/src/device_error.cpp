/*
 * Picks the sentence for a DeviceError by visiting its variant, so callers can report a failure
 * without knowing which alternative it holds. Text and detail fields go into the sentence as they
 * are, while endpoints are written with the display name that endpoint_name() gives.
 */
#include "vx40b/device_error.hpp"

#include <type_traits>

namespace vx40b {

std::string device_error_text(const DeviceError& error) {
  using namespace device_error;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PortError>) {
          return "serial port error: " + e.text;
        } else if constexpr (std::is_same_v<E, Io>) {
          return "I/O error: " + e.text;
        } else if constexpr (std::is_same_v<E, NoAck>) {
          // endpoint_name() returns a string_view, which has to become a std::string before `+`
          // can join it.
          return "no acknowledge for " + std::string(endpoint_name(e.endpoint)) +
                 " within timeout (device busy? send IDLE)";
        } else if constexpr (std::is_same_v<E, Busy>) {
          return "another request (" + std::string(endpoint_name(e.endpoint)) + ") is still pending";
        } else if constexpr (std::is_same_v<E, NotConnected>) {
          return "device is not connected";
        } else if constexpr (std::is_same_v<E, UnexpectedReply>) {
          return "unexpected reply to " + std::string(endpoint_name(e.endpoint)) + ": " + e.detail;
        } else if constexpr (std::is_same_v<E, InvalidPayload>) {
          return "invalid payload for " + std::string(endpoint_name(e.endpoint)) + ": " + e.detail;
        } else if constexpr (std::is_same_v<E, InvalidArgument>) {
          return "invalid argument: " + e.detail;
        } else if constexpr (std::is_same_v<E, NotFound>) {
          return "no VX40B device found (" + e.detail + ")";
        } else {
          // Reached by whatever alternative the branches above did not take. The assertion stops
          // the build when a new alternative is added without a branch of its own, instead of
          // giving it the permission text.
          static_assert(std::is_same_v<E, PermissionDenied>);
          return "permission denied opening " + e.port +
                 " (Linux: install the VX40B udev rule or add your user to the dialout group)";
        }
      },
      error);
}

}  // namespace vx40b
