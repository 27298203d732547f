#include "firmware_update.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app_state.hpp"
#include "appshell/log.hpp"
#include "commands.hpp"
#include "events.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b::factory {

namespace {

using Clock = std::chrono::steady_clock;
using appshell::Json;

const std::string NOT_CONNECTED_TEXT = device_error_text(DeviceError{device_error::NotConnected{}});

// The shortest decimal of the 32-bit value, carried as the double it
// denotes: the page reads 0.1, not the widened float 0.10000000149011612.
// (The JSON writer's own digits for that double are occasionally longer
// than the decimal, never a different number.)
Json float_json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
  if (ec != std::errc{}) return Json(static_cast<double>(value));
  *end = '\0';
  return Json(std::strtod(text, nullptr));
}

void warn(const std::string& message) noexcept {
  try {
    appshell::log::warn(FW_UPDATE_LOG_TARGET, message);
  } catch (...) {
  }
}

}  // namespace

Json to_json(const FwUpdateProgress& progress) {
  Json out = Json::object();
  out["phase"] = progress.phase;
  if (progress.progress) out["progress"] = float_json(*progress.progress);
  if (progress.message) out["message"] = *progress.message;
  return out;
}

FirmwareUpdateOptions firmware_update_options(const appshell::AppHandle& app) {
  if (auto options = app.try_state<FirmwareUpdateOptions>()) return *options;
  return {};
}

void emit_fw_update(const appshell::AppHandle& app, std::string phase, std::optional<float> progress,
                    std::optional<std::string> message) {
  try {
    app.emit(FW_UPDATE_EVENT, to_json(FwUpdateProgress{std::move(phase), progress, std::move(message)}));
  } catch (...) {
    // The page may be gone; the update goes on.
  }
}

tl::expected<void, std::string> flash_firmware(const appshell::AppHandle& app,
                                               std::shared_ptr<DeviceSession> session) {
  const FirmwareUpdateOptions options = firmware_update_options(app);
  if (session) {
    emit_fw_update(app, "entering", std::nullopt, "Rebooting into update mode…");
    // A tester that drops off the serial port before its confirmation
    // arrives has done what was asked.
    auto rebooted = session->request(Endpoint::EnterBoot, ENTER_BOOT_GUARD);
    session->close();
    session.reset();
    if (!rebooted && !holds<device_error::NotConnected>(rebooted.error())) {
      return tl::unexpected(device_error_text(rebooted.error()));
    }
  }

  emit_fw_update(app, "flashing", 0.0f, "Writing firmware…");
  auto client = isp::IspClient::wait_for_bootloader(options.isp);
  if (!client) return tl::unexpected(client.error());

  const std::size_t chunk = isp::chunk_size_for(client->get_property(isp::MaxPacketSize));
  const auto image = options.image;

  // From the erase on, a failure leaves the tester in its bootloader without
  // a working firmware: the operator is told by the error, the log says why.
  auto stuck = [&](const std::string& error) {
    warn("firmware update failed once the flash was being changed (" + error +
         "): the tester stays in its USB bootloader with incomplete firmware until it is flashed again");
    return tl::unexpected(error);
  };
  if (auto erased = client->flash_erase_region(0, isp::erase_length_for(image.size())); !erased)
    return stuck(erased.error());
  const float total = static_cast<float>(image.size());
  auto written = client->write_memory(0, image, chunk, [&](std::size_t sent) {
    emit_fw_update(app, "flashing", static_cast<float>(sent) / total);
  });
  if (!written) return stuck(written.error());
  if (auto reset = client->reset(); !reset) return stuck(reset.error());
  return {};  // the client goes here, closing the HID device
}

tl::expected<DeviceSession::Opened, std::string> wait_and_verify(const appshell::AppHandle& app) {
  const FirmwareUpdateOptions options = firmware_update_options(app);
  const auto deadline = Clock::now() + options.restart_timeout;
  for (;;) {
    auto opened = auto_connect(app);
    if (opened) return std::move(*opened);
    if (Clock::now() >= deadline) return tl::unexpected(device_error_text(opened.error()));
    std::this_thread::sleep_for(options.restart_interval);
  }
}

taskrt::Task<void> update_firmware(appshell::Invoke call) {
  const auto state = call.app.state<AppState>();
  const FirmwareUpdateOptions options = firmware_update_options(call.app);
  // The connection leaves the state before it is checked, not after: a
  // connect while the checks run (the board count takes a while) finds no
  // connection to replace, so the tester flashed is the tester checked.
  AppState::Taken taken = state->take_connection();
  const std::optional<ConnectionInfo> connection = taken.connection;
  // A refusal leaves the state as it was, without an event: the connection
  // goes back, unless a connect, a disconnect or a link loss came meanwhile,
  // which the page was told of; then the session taken is only closed.
  auto refuse = [&](const std::string& text) {
    const std::shared_ptr<DeviceSession> session = taken.session;
    if (!state->put_back(std::move(taken)) && session) session->close();
    reject(call, text);
  };
  if (connection && !can_update_over_usb(connection->firmware)) {
    co_return refuse("This device (firmware " + to_string(connection->firmware) +
                     ") is too old to update over USB. Contact Quorvane for a free update.");
  }
  if (connection.has_value() != (taken.session != nullptr)) co_return refuse(NOT_CONNECTED_TEXT);

  // Which boards are in update mode decides what may be flashed.
  auto count_job = runtime().blocking([] { return isp::count_bootloaders(); });
  auto counted = co_await count_job;
  if (!counted) co_return refuse(counted.error().message);
  if (!connection) {
    // A tester that a failed update left in its ROM bootloader shows no
    // serial port: with exactly one board in update mode, that one is
    // flashed as it is, so a retry works.
    if (!*counted || **counted == 0) co_return refuse(NOT_CONNECTED_TEXT);
    if (**counted > 1) co_return refuse(isp::several_bootloaders_text(**counted));
  } else {
    // The tester is not rebooted when its bootloader could not be told apart
    // from another board's, or could not be reached at all.
    if (!*counted) co_return refuse(counted->error());
    if (**counted > 0) {
      co_return refuse("another device is in update mode already: unplug it, or update it first, then try again");
    }
  }
  // From here the update owns the session; no event announces it.
  std::shared_ptr<DeviceSession> session = std::move(taken.session);

  const Emitter emit = emitter_for(call.app);
  auto fail = [&](const std::string& text) {
    warn("the firmware update failed: " + text);
    emit_fw_update(call.app, "error", std::nullopt, text);
    emit_connection_state(emit, ConnectionState{connection_state::Disconnected{}});
    reject(call, text);
  };

  auto flash_job = runtime().blocking(
      [app = call.app, session = std::move(session)]() mutable { return flash_firmware(app, std::move(session)); });
  auto flashed = co_await flash_job;
  // The session is out of the state: every way out announces the loss, also
  // when a blocking phase itself failed.
  if (!flashed) co_return fail(flashed.error().message);
  if (!*flashed) co_return fail(flashed->error());

  emit_fw_update(call.app, "verifying", std::nullopt, "Waiting for the device to restart…");
  auto verify_job = runtime().blocking([app = call.app] { return wait_and_verify(app); });
  auto verified = co_await verify_job;
  if (!verified) co_return fail(verified.error().message);
  if (!*verified) co_return fail("Flashed, but the device did not come back: " + verified->error());

  auto opened = std::move(**verified);
  const ConnectionInfo info{opened.session->port_name(), opened.firmware, std::nullopt};
  // A connect that slipped in while the state was empty must not leave its
  // session running.
  if (auto replaced = state->set(opened.session, info)) replaced->close();
  emit_connection_state(emit, ConnectionState{connection_state::Connected{info}});
  if (opened.firmware != options.version) {
    // The tester works, so it stays connected; but it did not take the image.
    const std::string text = "The device restarted with firmware " + to_string(opened.firmware) + ", not the " +
                             to_string(options.version) + " just written.";
    warn(text);
    emit_fw_update(call.app, "error", std::nullopt, text);
    co_return reject(call, text);
  }
  emit_fw_update(call.app, "done", std::nullopt, "Updated to firmware " + to_string(opened.firmware) + ".");
  call.resolver.resolve(to_json(opened.firmware));
}

}  // namespace vx40b::factory
