/*
 * Turns tester frames and session events into page events, and frames into one-line texts for a
 * raw traffic log. A session calls the EventSink made at the bottom; it visits the event, builds
 * JSON with the to_json overloads and sends it through an Emitter. Frame text is tried in order: a
 * head of endpoint and ack names, then request and reply forms, then the decoded event, then plain
 * hex. Sinks share the AppState, which a disconnect clears before the page is told.
 */
#include "events.hpp"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>

#include "appshell/log.hpp"
#include "vx40b/firmware_version.hpp"
#include "vx40b/tester_device.hpp"
#include "wall_clock.hpp"

namespace vx40b::factory {
namespace {

// Merges the call operators of several lambdas into one overload set for std::visit. A lambda
// naming the exact type wins over a generic `const auto&` one, so the generic one serves as the
// fallback wherever it stands in the list.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduction guide: lets `Overloaded{...}` take its template arguments from the lambdas, whose
// types cannot be spelled out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

constexpr char HEX_LOWER[] = "0123456789abcdef";

// "0x42": two lower-case digits after the prefix.
std::string hex_byte(std::uint8_t b) {
  std::string text = "0x";
  text.push_back(HEX_LOWER[b >> 4]);
  text.push_back(HEX_LOWER[b & 0x0F]);
  return text;
}

// A code without a known endpoint still gets a readable name: 0x42 would become "EP_0x42".
std::string code_name(std::uint8_t code) {
  if (auto endpoint = endpoint_from_code(code)) return std::string(upper_endpoint_name(*endpoint));
  return "EP_" + hex_byte(code);
}

std::string head_of(const Frame& frame) {
  std::string head = code_name(frame.code);
  head += " (";
  // Only frames built locally can carry a byte above 2; name it rather than drop it.
  if (auto name = ack_name(frame.ack)) {
    head += *name;
  } else {
    head += "ACK_" + hex_byte(frame.ack);
  }
  head += ')';
  return head;
}

// Appends one code point in one to four bytes; 0x20AC becomes E2 82 AC. Neither surrogates nor
// values above 0x10FFFF are checked here, so the caller must have ruled them out.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t REPLACEMENT = 0xFFFD;

std::string pair_text(const PinPair& p) {
  // The tester reports drops in units of 20 mV.
  return std::to_string(p.pin_a) + ' ' + std::string(pin_state_name(p.state_a)) + " <-> " +
         std::to_string(p.pin_b) + ' ' + std::string(pin_state_name(p.state_b)) + ' ' +
         std::to_string(p.vdrop_ab * 20) + '/' + std::to_string(p.vdrop_ba * 20) + " mV";
}

std::string reading_text(const PinReading& r) {
  return std::to_string(r.pin) + ' ' + std::string(pin_state_name(r.state));
}

// Puts "; " before each record but the first. An empty list gives an empty text, so the line then
// ends after "0 pair(s): ".
template <class Record, class Text>
std::string joined(const std::vector<Record>& records, Text text) {
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += "; ";
    out += text(records[i]);
  }
  return out;
}

// The identify reply: the model tag, then major, minor, patch.
std::optional<FirmwareVersion> identify_reply_version(const Bytes& payload) {
  // Must come before the comparison and the indexing, which both read the payload unchecked. The
  // fixed indices 5 to 7 assume a five-byte tag, so a change of MODEL_TAG has to change them too.
  // Further bytes after the patch are ignored.
  if (payload.size() < MODEL_TAG.size() + 3) return std::nullopt;
  if (!std::equal(MODEL_TAG.begin(), MODEL_TAG.end(), payload.begin())) return std::nullopt;
  return FirmwareVersion{payload[5], payload[6], payload[7]};
}

// Steps 2 and 3: the request and reply forms that read better than the
// generic event decoding.
std::optional<std::string> describe_exchange(const Frame& frame, const std::string& head) {
  const auto endpoint = endpoint_from_code(frame.code);
  // An empty result means "no special form" and sends describe_frame on to the event decoding.
  if (!endpoint) return std::nullopt;
  if (frame.ack == ACK_CONFIRMATION && *endpoint == Endpoint::Id) {
    if (auto version = identify_reply_version(frame.payload)) {
      return head + " VX40B " + to_string(*version);
    }
    // An identify confirmation that is too short or lacks the tag is shown as text instead, with
    // invalid bytes replaced.
    return head + ' ' + decode_utf8_lossy(frame.payload);
  }
  // From here on only requests are handled; confirmations of other endpoints go to the event
  // decoding.
  if (frame.ack != ACK_REQUEST) return std::nullopt;
  switch (*endpoint) {
    case Endpoint::Id:
      return head + " ping";
    case Endpoint::Cfg:
      // Guards the two reads below; a shorter configuration request is left to the event decoding.
      if (frame.payload.size() < 2) return std::nullopt;
      return head + " sensitivity=" + std::to_string(frame.payload[0]) +
             " buzzer=" + std::to_string(frame.payload[1]);
    // The payload is one pin number per byte: bytes 3 and 7 read "pins [3, 7]", an empty payload
    // "pins []".
    case Endpoint::MesButtonCap: {
      std::string text = head + " pins [";
      for (std::size_t i = 0; i < frame.payload.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(frame.payload[i]);
      }
      return text + ']';
    }
    default:
      return std::nullopt;
  }
}

std::string raw_data_or_head(const Frame& frame, std::string head) {
  if (frame.payload.empty()) return head;
  return head + " data " + to_hex(frame.payload);
}

// Step 4: whatever the event decoder makes of the frame.
std::string describe_event(const Frame& frame, std::string head) {
  auto event = decode_event(frame);
  // A frame the decoder yields nothing for keeps its line, with its payload in hex if it has one.
  if (!event) return raw_data_or_head(frame, std::move(head));
  // std::visit needs one result type, so each lambda returns a std::string by value; `head` is
  // captured by reference and copied out.
  return std::visit(
      Overloaded{
          [&](const event::StaticMeasure& e) {
            return head + ' ' + std::to_string(e.pairs.size()) + " pair(s): " + joined(e.pairs, pair_text);
          },
          [&](const event::ButtonMech& e) {
            return head + ' ' + std::to_string(e.pairs.size()) + " pair(s): " + joined(e.pairs, pair_text);
          },
          [&](const event::ButtonCap& e) {
            return head + ' ' + std::to_string(e.pins.size()) + " pin(s): " + joined(e.pins, reading_text);
          },
          [&](const event::Ack&) { return frame.ack == ACK_CONFIRMATION ? head + " ack" : head; },
          [&](const event::Unknown&) { return raw_data_or_head(frame, head); },
          [&](const auto&) { return head; },  // insert, remove, calib_done
      },
      *event);
}

// Shared by both pair measurements. The list starts as an array, so no pairs gives "pairs": [] and
// not null.
appshell::Json pairs_payload(const std::vector<PinPair>& pairs) {
  appshell::Json list = appshell::Json::array();
  for (const auto& p : pairs) list.push_back(to_json(p));
  appshell::Json payload = appshell::Json::object();
  payload["pairs"] = std::move(list);
  return payload;
}

appshell::Json bytes_json(const Bytes& bytes) {
  appshell::Json list = appshell::Json::array();
  for (auto b : bytes) list.push_back(static_cast<unsigned>(b));
  return list;
}

// The page may be gone or not yet there; that must never reach the tester link.
void emit_quietly(const Emitter& emit, const std::string& event, const appshell::Json& payload) noexcept {
  // The function is noexcept, so an exception leaving it would end the process; a failed emit is
  // dropped instead.
  try {
    if (emit) emit(event, payload);
  } catch (...) {
  }
}

void warn_quietly(const std::string& message) noexcept {
  try {
    appshell::log::warn(EVENTS_LOG_TARGET, message);
  } catch (...) {
  }
}

// The callable a session reports to, made for one port. Its handle overloads, one per kind of
// session event, log, update the state and emit as that kind requires.
class EventSink {
 public:
  EventSink(Emitter emit, std::weak_ptr<AppState> state, std::string port)
      : emit_(std::move(emit)), state_(std::move(state)), port_(std::move(port)) {}

  // The overload is picked at compile time, so a new SessionEvent alternative needs a handle
  // overload to go with it.
  void operator()(SessionEvent event) const noexcept {
    std::visit([this](auto& e) { handle(e); }, event);
  }

 private:
  void handle(const session_event::Event& e) const {
    emit_quietly(emit_, DEVICE_EVENT, to_json(e.event));
  }

  // Logs the text and shows it on the page, but leaves the stored state alone, unlike a
  // disconnect.
  void handle(const session_event::Error& e) const {
    warn_quietly("[" + port_ + "] " + e.text);
    appshell::Json payload = appshell::Json::object();
    payload["message"] = e.text;
    emit_quietly(emit_, DEVICE_ERROR_EVENT, payload);
  }

  void handle(const session_event::Disconnected& e) const {
    warn_quietly("[" + port_ + "] disconnected: " + e.reason);
    // The lock fails once the application state is gone; the page is still told below.
    if (auto state = state_.lock()) {
      // Released here, not closed: the reader reporting the loss ends by itself,
      // also when this was the last reference.
      (void)state->clear_if_port(port_);
    }
    // Comes after the state is cleared, so a page that reacts with a new command does not race the
    // clearing above.
    emit_connection_state(emit_, connection_state::Disconnected{e.reason});
  }

  void handle(const session_event::RawFrame& e) const {
    // A record nobody listens to is not even built.
    if (!emit_.listening(RAW_FRAME_EVENT)) return;
    const auto ts = unix_millis_now();
    emit_quietly(emit_, RAW_FRAME_EVENT, to_json(make_raw_frame_record(e.frame, e.direction, ts)));
  }

  Emitter emit_;
  // Weak: the state stores the session that holds this sink.
  std::weak_ptr<AppState> state_;
  // Prefixes the log lines and tells clear_if_port which connection was lost.
  std::string port_;
};

}  // namespace

// The views point at string literals and so stay valid for the whole run. Without a default case,
// compilers can warn when a new endpoint has no name here.
std::string_view upper_endpoint_name(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Id: return "ID";
    case Endpoint::Cfg: return "CFG";
    case Endpoint::DetectInsert: return "DETECT_INSERT";
    case Endpoint::OnInsert: return "ON_INSERT";
    case Endpoint::MesStatic: return "MES_STATIC";
    case Endpoint::OnStaticMes: return "ON_STATIC_MES";
    case Endpoint::MesButtonMech: return "MES_BUTTON_MECH";
    case Endpoint::OnButtonMech: return "ON_BUTTON_MECH";
    case Endpoint::MesButtonCap: return "MES_BUTTON_CAP";
    case Endpoint::OnButtonCap: return "ON_BUTTON_CAP";
    case Endpoint::DetectRemove: return "DETECT_REMOVE";
    case Endpoint::OnRemove: return "ON_REMOVE";
    case Endpoint::OnCalibDone: return "ON_CALIB_DONE";
    case Endpoint::BuzEr: return "BUZ_ER";
    case Endpoint::BuzOk: return "BUZ_OK";
    case Endpoint::EnterBoot: return "ENTER_BOOT";
    case Endpoint::Idle: return "IDLE";
  }
  // Reached only by a value that matches no enumerator.
  return "?";
}

// Decodes byte by byte, replacing each ill-formed part with U+FFFD, so the result is valid UTF-8.
// E2 82 41 gives one U+FFFD and then "A": 41 cannot continue the sequence, ends it, and is read
// again as a character of its own. The result can be longer than the input, as one bad byte
// becomes three.
std::string decode_utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0;  // continuation bytes still to come
  std::uint8_t lower = 0x80, upper = 0xBF;  // range of the next continuation byte
  // No increment here: a byte that breaks a sequence must be looked at a second time.
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t b = bytes[i];
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
        continue;
      }
      lower = 0x80;
      upper = 0xBF;
      // Starts at C2 because C0 and C1 could only begin overlong forms.
      if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;  // overlong
        if (b == 0xED) upper = 0x9F;  // surrogates
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;  // overlong
        if (b == 0xF4) upper = 0x8F;  // above U+10FFFF
        needed = 3;
        cp = b & 0x07;
      } else {
        // A stray continuation byte, C0, C1 or anything from F5 up: each is replaced on its own.
        append_utf8(out, REPLACEMENT);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The subpart so far is replaced as one; this byte starts afresh.
      needed = 0;
      append_utf8(out, REPLACEMENT);
      continue;
    }
    ++i;
    // The narrowed range holds only for the first continuation byte; later ones may be anything
    // from 80 to BF.
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits: for E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    if (--needed == 0) append_utf8(out, cp);
  }
  // The input ended inside a sequence; the unfinished part counts as one replacement.
  if (needed != 0) append_utf8(out, REPLACEMENT);
  return out;
}

std::string describe_frame(const Frame& frame) {
  std::string head = head_of(frame);
  // The head is only lent here, so it is still whole when the event decoding takes it over below.
  if (auto text = describe_exchange(frame, head)) return std::move(*text);
  return describe_event(frame, std::move(head));
}

// The drops stay in the tester's raw units of 20 mV, unlike in the frame text: a raw 35 is 35 here
// but "700 mV" there.
appshell::Json to_json(const PinPair& pair) {
  appshell::Json json = appshell::Json::object();
  json["pin_a"] = static_cast<int>(pair.pin_a);
  json["state_a"] = pin_state_name(pair.state_a);
  json["pin_b"] = static_cast<int>(pair.pin_b);
  json["state_b"] = pin_state_name(pair.state_b);
  json["vdrop_ab"] = static_cast<int>(pair.vdrop_ab);
  json["vdrop_ba"] = static_cast<int>(pair.vdrop_ba);
  return json;
}

appshell::Json to_json(const PinReading& reading) {
  appshell::Json json = appshell::Json::object();
  json["pin"] = static_cast<int>(reading.pin);
  json["state"] = pin_state_name(reading.state);
  return json;
}

// Events that carry nothing have no "payload" key at all. A new event type with data needs its own
// lambda, or the generic one silently sends it without a payload.
appshell::Json to_json(const DeviceEvent& event) {
  appshell::Json json = appshell::Json::object();
  json["kind"] = event_kind(event);
  std::visit(Overloaded{
                 [&](const event::StaticMeasure& e) { json["payload"] = pairs_payload(e.pairs); },
                 [&](const event::ButtonMech& e) { json["payload"] = pairs_payload(e.pairs); },
                 [&](const event::ButtonCap& e) {
                   appshell::Json pins = appshell::Json::array();
                   for (const auto& r : e.pins) pins.push_back(to_json(r));
                   json["payload"] = {{"pins", std::move(pins)}};
                 },
                 [&](const event::Ack& e) {
                   json["payload"] = {{"endpoint", upper_endpoint_name(e.endpoint)}};
                 },
                 [&](const event::Unknown& e) {
                   appshell::Json payload = appshell::Json::object();
                   // The endpoint is a number here, while an ack carries it as a name.
                   payload["endpoint"] = static_cast<unsigned>(e.endpoint);
                   payload["data"] = bytes_json(e.data);
                   json["payload"] = std::move(payload);
                 },
                 [](const auto&) {},  // insert, remove, calib_done carry nothing
             },
             event);
  return json;
}

// An unknown reason or port leaves its key out rather than setting it to null.
appshell::Json to_json(const ConnectionState& state) {
  appshell::Json json = appshell::Json::object();
  std::visit(Overloaded{
                 [&](const connection_state::Disconnected& s) {
                   json["state"] = "disconnected";
                   if (s.reason) json["reason"] = *s.reason;
                 },
                 [&](const connection_state::Connecting& s) {
                   json["state"] = "connecting";
                   if (s.port) json["port"] = *s.port;
                 },
                 [&](const connection_state::Connected& s) {
                   json["state"] = "connected";
                   json["info"] = to_json(s.info);
                 },
             },
             state);
  return json;
}

// The bytes are encoded again from the frame, and the hex is made from those same bytes, so the
// two agree.
RawFrameRecord make_raw_frame_record(const Frame& frame, Direction dir, std::uint64_t ts) {
  RawFrameRecord record;
  record.dir = dir;
  record.ts = ts;
  record.bytes = encode_frame(frame);
  record.hex = to_hex(record.bytes);
  record.decoded = describe_frame(frame);
  return record;
}

appshell::Json to_json(const RawFrameRecord& record) {
  appshell::Json json = appshell::Json::object();
  json["dir"] = record.dir == Direction::Tx ? "tx" : "rx";
  json["ts"] = record.ts;
  json["bytes"] = bytes_json(record.bytes);
  json["hex"] = record.hex;
  json["decoded"] = record.decoded;
  return json;
}

// Both lambdas hold their own copy of the handle, so the emitter does not depend on the caller's
// reference. The second answers the listening check that spares building raw frame records.
Emitter app_emitter(const appshell::AppHandle& app) {
  return Emitter([app](const std::string& event, const appshell::Json& payload) { app.emit(event, payload); },
                 [app](const std::string& event) { return app.listening(event); });
}

// Goes out as a device error, so the page gets it like any other tester error. The wording follows
// the count: "1 event was lost", "3 events were lost".
std::optional<appshell::PageEvent> report_lost_events(std::uint64_t lost) {
  appshell::Json payload = appshell::Json::object();
  payload["message"] = std::to_string(lost) + (lost == 1 ? " event was" : " events were") +
                       " lost: the window fell behind the tester. Check the tester's state before going on.";
  return appshell::PageEvent{DEVICE_ERROR_EVENT, std::move(payload)};
}

void emit_connection_state(const Emitter& emit, const ConnectionState& state) {
  emit_quietly(emit, CONNECTION_STATE_EVENT, to_json(state));
}

// The shared pointer becomes a weak one inside the sink, and this function's own reference ends on
// return. Keeping it would make state, session and sink hold each other alive.
DeviceEventSink make_device_event_sink(Emitter emit, std::shared_ptr<AppState> state, std::string port) {
  return EventSink(std::move(emit), state, std::move(port));
}

}  // namespace vx40b::factory
