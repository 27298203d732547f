/*
 * Pins the user-visible error texts and the text and ordering of firmware versions. Both tests
 * walk a table of cases, so a reworded message or a changed comparison shows up as a failed row.
 */
#include "vx40b/device_error.hpp"
#include "vx40b/firmware_version.hpp"

#include <gtest/gtest.h>

namespace vx40b {
namespace {

using namespace device_error;

TEST(DeviceErrorText, EveryVariant) {
  const struct {
    DeviceError error;
    const char* text;
  } cases[] = {
      {PortError{"/dev/ttyACM0: No such file or directory"},
       "serial port error: /dev/ttyACM0: No such file or directory"},
      {Io{"broken pipe"}, "I/O error: broken pipe"},
      {NoAck{Endpoint::MesStatic}, "no acknowledge for MesStatic within timeout (device busy? send IDLE)"},
      {Busy{Endpoint::Idle}, "another request (Idle) is still pending"},
      {NotConnected{}, "device is not connected"},
      {UnexpectedReply{Endpoint::Id, "missing VX40B echo"}, "unexpected reply to Id: missing VX40B echo"},
      {InvalidPayload{Endpoint::OnButtonCap, "empty payload"},
       "invalid payload for OnButtonCap: empty payload"},
      {InvalidArgument{"sensitivity must be 0..128"}, "invalid argument: sensitivity must be 0..128"},
      {NotFound{"no tester port"}, "no VX40B device found (no tester port)"},
      {PermissionDenied{"COM7"},
       "permission denied opening COM7 (Linux: install the VX40B udev rule or add your user to the "
       "dialout group)"},
  };
  // The table has one row for each of the ten alternatives. A new alternative stops the build
  // here, as a reminder to add its row and raise the count.
  static_assert(std::variant_size_v<DeviceError> == 10);
  for (const auto& c : cases) EXPECT_EQ(device_error_text(c.error), c.text);
}

// The rows check that an earlier field outranks later ones: 0.255.255 is below 1.0.0 although both
// its later numbers are larger. Parts are compared as numbers and printed without padding.
TEST(FirmwareVersion, TextAndOrder) {
  EXPECT_EQ(to_string(FirmwareVersion{1, 2, 0}), "V1.2.0");
  EXPECT_EQ(to_string(FirmwareVersion{0, 10, 255}), "V0.10.255");
  const struct {
    FirmwareVersion a, b;
  } ascending[] = {
      {{1, 1, 9}, {1, 2, 0}},
      {{0, 255, 255}, {1, 0, 0}},
      {{1, 2, 0}, {1, 2, 1}},
  };
  for (const auto& c : ascending) {
    EXPECT_LT(c.a, c.b) << to_string(c.a) << " < " << to_string(c.b);
    EXPECT_GT(c.b, c.a);
  }
  EXPECT_EQ((FirmwareVersion{1, 2, 0}), (FirmwareVersion{1, 2, 0}));
}

}  // namespace
}  // namespace vx40b
