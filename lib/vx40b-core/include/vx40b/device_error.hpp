// DeviceError: the one error type of every tester-link operation. Its text is
// the message the operator sees.
#pragma once

#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "vx40b/frame.hpp"

namespace vx40b {

namespace device_error {
struct PortError { std::string text; };
struct Io { std::string text; };
struct NoAck { Endpoint endpoint; };
struct Busy { Endpoint endpoint; };  // the request already in flight
struct NotConnected {};
struct UnexpectedReply { Endpoint endpoint; std::string detail; };
struct InvalidPayload { Endpoint endpoint; std::string detail; };
struct InvalidArgument { std::string detail; };
struct NotFound { std::string detail; };
struct PermissionDenied { std::string port; };
}  // namespace device_error

// The alternatives keep this order: callers may rely on the index.
using DeviceError = std::variant<device_error::PortError,
                                 device_error::Io,
                                 device_error::NoAck,
                                 device_error::Busy,
                                 device_error::NotConnected,
                                 device_error::UnexpectedReply,
                                 device_error::InvalidPayload,
                                 device_error::InvalidArgument,
                                 device_error::NotFound,
                                 device_error::PermissionDenied>;

std::string device_error_text(const DeviceError& error);

template <class T>
using DeviceResult = tl::expected<T, DeviceError>;

template <class Alternative>
bool holds(const DeviceError& error) {
  return std::holds_alternative<Alternative>(error);
}

}  // namespace vx40b
