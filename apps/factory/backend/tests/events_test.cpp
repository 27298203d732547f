/*
 * Checks how frames and session events become log lines and JSON text, and how the sink built by
 * make_device_event_sink passes them on to an emitter, the process-wide log and AppState. The pure
 * conversions come first as tables of input and exact expected text. The sink tests then feed
 * events in by hand and look at what Recorder kept and what LogCapture finds in the log file. The
 * last tests open a DeviceSession on the simulator, so there emissions also arrive from the
 * session's reader thread and have to be waited for. A Recorder is held by pointer inside the
 * emitters it hands out, and LogCapture redirects a log that the whole process shares, so two
 * captures must not overlap.
 */
#include "events.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "appshell/json.hpp"
#include "appshell/log.hpp"
#include "vx40b/test_support.hpp"
#include "vx40b/device_session.hpp"
#include "vx40b/sim/tester_simulator.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b::factory {
namespace {

using namespace std::chrono_literals;
using appshell::Json;

// Generous: the suite runs on loaded CI machines.
constexpr auto WAIT = 10s;

// U+FFFD, the replacement character, spelled as its three UTF-8 bytes so that the expected strings
// do not depend on the encoding of the source.
const std::string FFFD = "\xEF\xBF\xBD";

// The tag is five bytes, 56 58 34 30 42 or "VX40B", so tag_then({1, 2, 0}) gives an eight-byte
// identify payload and tag_then({}) the bare tag.
Bytes tag_then(std::initializer_list<std::uint8_t> rest) {
  Bytes bytes;
  bytes.reserve(MODEL_TAG.size() + rest.size());
  for (auto b : MODEL_TAG) bytes.push_back(b);
  for (auto b : rest) bytes.push_back(b);
  return bytes;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Brace initialisation refuses 0xFF for a signed byte as a narrowing conversion, hence the
// explicit cast. It keeps the bit pattern: 0xFF becomes -1, 0xFE becomes -2 and 0x80 becomes -128.
std::int8_t s8(std::uint8_t byte) { return static_cast<std::int8_t>(byte); }

// Milliseconds since the epoch on the system clock, the scale of a record's "ts". A steady clock
// would not do, because its zero point is not the epoch.
std::uint64_t wall_clock_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// ---------------------------------------------------------------------------
// Names

TEST(UpperEndpointName, NamesEveryEndpoint) {
  // Written out by hand rather than derived from endpoint_name, so that a mistake in the naming
  // code cannot turn up on both sides of the comparison.
  const std::pair<Endpoint, std::string_view> cases[] = {
      {Endpoint::Id, "ID"},
      {Endpoint::Cfg, "CFG"},
      {Endpoint::DetectInsert, "DETECT_INSERT"},
      {Endpoint::OnInsert, "ON_INSERT"},
      {Endpoint::MesStatic, "MES_STATIC"},
      {Endpoint::OnStaticMes, "ON_STATIC_MES"},
      {Endpoint::MesButtonMech, "MES_BUTTON_MECH"},
      {Endpoint::OnButtonMech, "ON_BUTTON_MECH"},
      {Endpoint::MesButtonCap, "MES_BUTTON_CAP"},
      {Endpoint::OnButtonCap, "ON_BUTTON_CAP"},
      {Endpoint::DetectRemove, "DETECT_REMOVE"},
      {Endpoint::OnRemove, "ON_REMOVE"},
      {Endpoint::OnCalibDone, "ON_CALIB_DONE"},
      {Endpoint::BuzEr, "BUZ_ER"},
      {Endpoint::BuzOk, "BUZ_OK"},
      {Endpoint::EnterBoot, "ENTER_BOOT"},
      {Endpoint::Idle, "IDLE"},
  };
  for (const auto& [endpoint, name] : cases) {
    EXPECT_EQ(upper_endpoint_name(endpoint), name) << endpoint_name(endpoint);
  }
}

// ---------------------------------------------------------------------------
// UTF-8 with replacement

struct Utf8Case {
  const char* name;
  Bytes input;
  std::string expected;
  // GoogleTest finds PrintTo by argument-dependent lookup and shows the case name with a failure.
  // Without it, a struct that has no stream operator is printed as a dump of its raw bytes.
  friend void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }
};

class DecodeUtf8Lossy : public testing::TestWithParam<Utf8Case> {};

// A maximal subpart is the longest run that could still begin a valid sequence, and it costs one
// U+FFFD. F0 9F 98 41 gives one replacement and "A", since the three leading bytes were valid so
// far. ED A0 80 gives three: after ED the second byte may go no higher than 9F, so ED, A0 and 80
// each fail alone.
TEST_P(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
}

// Builds the expected run of replacement characters; zero or a negative count gives an empty
// string.
std::string fffd(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += FFFD;
  return out;
}

// The last argument turns the case name into the test name, so names must be unique within the
// table and hold only letters, digits and underscores. The "nul_kept" case passes the length 3 to
// std::string, because the plain literal would end at the zero byte. The Unicode example splits as
// 61, F1 80 80, E1 80, C2, 62, 80, 63, 80, BF, 64, which is where its groups of three, one and two
// replacements come from.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8Lossy,
    testing::Values(Utf8Case{"empty", {}, ""}, Utf8Case{"ascii", text_bytes("abc"), "abc"},
                    Utf8Case{"nul_kept", {0x41, 0x00, 0x42}, std::string("A\0B", 3)},
                    Utf8Case{"two_byte", {0xC3, 0xA9}, "\xC3\xA9"},
                    Utf8Case{"three_byte", {0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
                    Utf8Case{"four_byte", {0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
                    Utf8Case{"highest_code_point", {0xF4, 0x8F, 0xBF, 0xBF}, "\xF4\x8F\xBF\xBF"},
                    Utf8Case{"last_before_surrogates", {0xED, 0x9F, 0xBF}, "\xED\x9F\xBF"},
                    Utf8Case{"lone_continuation", {0x80}, fffd(1)},
                    Utf8Case{"two_continuations", {0x80, 0xBF}, fffd(2)},
                    Utf8Case{"overlong_two_byte", {0xC0, 0xAF}, fffd(2)},
                    Utf8Case{"c1_lead", {0xC1, 0xBF}, fffd(2)},
                    Utf8Case{"overlong_three_byte", {0xE0, 0x80, 0x80}, fffd(3)},
                    Utf8Case{"overlong_four_byte", {0xF0, 0x8F, 0xBF, 0xBF}, fffd(4)},
                    Utf8Case{"surrogate", {0xED, 0xA0, 0x80}, fffd(3)},
                    Utf8Case{"above_unicode", {0xF4, 0x90, 0x80, 0x80}, fffd(4)},
                    Utf8Case{"f5_lead", {0xF5, 0x80}, fffd(2)}, Utf8Case{"ff_fe", {0xFF, 0xFE}, fffd(2)},
                    // A truncated sequence is one subpart, however long it got.
                    Utf8Case{"truncated_three_at_end", {0xE2, 0x82}, fffd(1)},
                    Utf8Case{"truncated_four_at_end", {0xF0, 0x9F, 0x98}, fffd(1)},
                    Utf8Case{"truncated_then_ascii", {0xF0, 0x9F, 0x98, 0x41}, FFFD + "A"},
                    Utf8Case{"lead_then_lead", {0xC3, 0xC3, 0xA9}, FFFD + "\xC3\xA9"},
                    // The example of the Unicode standard's U+FFFD substitution practice.
                    Utf8Case{"unicode_example",
                             {0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64},
                             "a" + fffd(3) + "b" + FFFD + "c" + fffd(2) + "d"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Frame descriptions

struct DescribeCase {
  const char* name;
  // Listed as endpoint code, acknowledgement byte, payload. The endpoint is a raw byte rather than
  // an Endpoint, which lets the tables use codes that have no name.
  Frame frame;
  std::string expected;
  friend void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.name; }
};

// Four tables below instantiate this one fixture. Their prefixes keep the full test names apart,
// so a case name may come back in another table.
class DescribeFrame : public testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeFrame, GivesTheExpectedLine) {
  const auto& c = GetParam();
  EXPECT_EQ(describe_frame(c.frame), c.expected);
}

// The raw codes, stated separately from the Endpoint enumeration so that a changed enumerator
// shows up as a failing description. They are typed as bytes because a Frame is built from them in
// braces.
constexpr std::uint8_t ID = 0x00, CFG = 0x01, ON_INSERT = 0x03, ON_STATIC = 0x05, ON_MECH = 0x07,
                       MES_CAP = 0x08, ON_CAP = 0x09, ON_REMOVE = 0x0B, ON_CALIB = 0x0C, BUZ_OK = 0x0E,
                       ENTER_BOOT = 0x0F, IDLE = 0xFF;

// A confirmation is read as tag and version only when it starts with the tag and has at least
// three more bytes; bytes after those are ignored. Otherwise the payload is shown as lossily
// decoded text: the tag followed by '1' and '2' is seven bytes and prints as "VX40B12", while
// "VX40Cxyz" is long enough but has another beginning. An empty reply leaves a trailing space
// after the bracket. A request reads "ping" whether or not it carries the tag, and NO_ACK shows no
// payload.
INSTANTIATE_TEST_SUITE_P(
    Identify, DescribeFrame,
    testing::Values(
        DescribeCase{"request_as_sent", {ID, ACK_REQUEST, tag_then({})}, "ID (ACK_REQUEST) ping"},
        DescribeCase{"request_empty", {ID, ACK_REQUEST, {}}, "ID (ACK_REQUEST) ping"},
        DescribeCase{
            "reply_8", {ID, ACK_CONFIRMATION, tag_then({1, 2, 0})}, "ID (ACK_CONFIRMATION) VX40B V1.2.0"},
        DescribeCase{"reply_9_extra_ignored",
                     {ID, ACK_CONFIRMATION, tag_then({3, 10, 255, 9})},
                     "ID (ACK_CONFIRMATION) VX40B V3.10.255"},
        DescribeCase{"reply_5_tag_only", {ID, ACK_CONFIRMATION, tag_then({})}, "ID (ACK_CONFIRMATION) VX40B"},
        DescribeCase{"reply_6", {ID, ACK_CONFIRMATION, tag_then({'1'})}, "ID (ACK_CONFIRMATION) VX40B1"},
        DescribeCase{
            "reply_7", {ID, ACK_CONFIRMATION, tag_then({'1', '2'})}, "ID (ACK_CONFIRMATION) VX40B12"},
        DescribeCase{
            "reply_shorter_than_tag", {ID, ACK_CONFIRMATION, text_bytes("VX4")}, "ID (ACK_CONFIRMATION) VX4"},
        DescribeCase{"reply_other_beginning",
                     {ID, ACK_CONFIRMATION, text_bytes("VX40Cxyz")},
                     "ID (ACK_CONFIRMATION) VX40Cxyz"},
        DescribeCase{"reply_empty", {ID, ACK_CONFIRMATION, {}}, "ID (ACK_CONFIRMATION) "},
        DescribeCase{"reply_invalid_utf8",
                     {ID, ACK_CONFIRMATION, tag_then({0xFF, 0xC3})},
                     "ID (ACK_CONFIRMATION) VX40B" + FFFD + FFFD},
        DescribeCase{"no_ack", {ID, NO_ACK, tag_then({1, 2, 0})}, "ID (NO_ACK)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// CFG shows its values only from two payload bytes on, and only for a request; with 0 or 1 byte
// the line stops after the acknowledgement. Settings and requested pins are unsigned here, so 200
// stays 200, unlike the signed pins of the measurement events. A confirmation adds "ack" and drops
// its payload. An empty pin list is still printed as "pins []".
INSTANTIATE_TEST_SUITE_P(
    Requests, DescribeFrame,
    testing::Values(
        DescribeCase{"cfg_2", {CFG, ACK_REQUEST, {64, 100}}, "CFG (ACK_REQUEST) sensitivity=64 buzzer=100"},
        DescribeCase{"cfg_3_unsigned",
                     {CFG, ACK_REQUEST, {200, 255, 9}},
                     "CFG (ACK_REQUEST) sensitivity=200 buzzer=255"},
        DescribeCase{"cfg_1", {CFG, ACK_REQUEST, {64}}, "CFG (ACK_REQUEST)"},
        DescribeCase{"cfg_0", {CFG, ACK_REQUEST, {}}, "CFG (ACK_REQUEST)"},
        DescribeCase{"cfg_confirmation", {CFG, ACK_CONFIRMATION, {}}, "CFG (ACK_CONFIRMATION) ack"},
        DescribeCase{"cfg_no_ack", {CFG, NO_ACK, {64, 100}}, "CFG (NO_ACK)"},
        DescribeCase{
            "cap_pins", {MES_CAP, ACK_REQUEST, {3, 17}}, "MES_BUTTON_CAP (ACK_REQUEST) pins [3, 17]"},
        DescribeCase{"cap_empty", {MES_CAP, ACK_REQUEST, {}}, "MES_BUTTON_CAP (ACK_REQUEST) pins []"},
        DescribeCase{
            "cap_unsigned", {MES_CAP, ACK_REQUEST, {200}}, "MES_BUTTON_CAP (ACK_REQUEST) pins [200]"},
        DescribeCase{
            "cap_confirmation", {MES_CAP, ACK_CONFIRMATION, {3}}, "MES_BUTTON_CAP (ACK_CONFIRMATION) ack"},
        DescribeCase{"idle_request", {IDLE, ACK_REQUEST, {}}, "IDLE (ACK_REQUEST)"},
        DescribeCase{"idle_confirmation", {IDLE, ACK_CONFIRMATION, {}}, "IDLE (ACK_CONFIRMATION) ack"},
        DescribeCase{"idle_no_ack", {IDLE, NO_ACK, {}}, "IDLE (NO_ACK)"},
        DescribeCase{"request_payload_not_shown", {BUZ_OK, ACK_REQUEST, {1, 2}}, "BUZ_OK (ACK_REQUEST)"},
        DescribeCase{"enter_boot", {ENTER_BOOT, ACK_REQUEST, text_bytes("BOOT")}, "ENTER_BOOT (ACK_REQUEST)"},
        // Locally built frames only: the byte is named rather than lost.
        DescribeCase{"ack_byte_above_2", {IDLE, 7, {}}, "IDLE (ACK_0x07)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A measurement payload starts with a count, followed by six bytes a pair: pin, state, pin, state
// and the drops in both directions. Pins and drops are signed and a drop counts 20 mV, so 95
// prints as 1900, 0xFF as -20 and 0x80 as -2560. Capacitive readings take two bytes each, pin and
// state. If the length does not fit the count, as with a count of 2 and two bytes after it, or a
// state is not known for that list, the whole payload is shown as hex instead. An empty payload
// shows nothing, while a count of 0 gives an empty list with its trailing space.
INSTANTIATE_TEST_SUITE_P(
    Events, DescribeFrame,
    testing::Values(
        DescribeCase{"insert", {ON_INSERT, NO_ACK, {}}, "ON_INSERT (NO_ACK)"},
        DescribeCase{"insert_payload_ignored", {ON_INSERT, NO_ACK, {1, 2}}, "ON_INSERT (NO_ACK)"},
        DescribeCase{
            "remove_confirmation", {ON_REMOVE, ACK_CONFIRMATION, {}}, "ON_REMOVE (ACK_CONFIRMATION)"},
        DescribeCase{"calib_done", {ON_CALIB, NO_ACK, {}}, "ON_CALIB_DONE (NO_ACK)"},
        DescribeCase{"static_one_pair",
                     {ON_STATIC, NO_ACK, {1, 0, 0x01, 1, 0x02, 95, 0}},
                     "ON_STATIC_MES (NO_ACK) 1 pair(s): 0 LED_A <-> 1 LED_C 1900/0 mV"},
        DescribeCase{"mech_two_pairs_signed",
                     {ON_MECH, NO_ACK, {2, 0xFF, 0x11, 12, 0x11, 0xFF, 0x80, 3, 0x04, 4, 0x04, 5, 0x05}},
                     "ON_BUTTON_MECH (NO_ACK) 2 pair(s): -1 BUT1 <-> 12 BUT1 -20/-2560 mV; "
                     "3 SHORT <-> 4 SHORT 100/100 mV"},
        DescribeCase{"static_empty_list", {ON_STATIC, NO_ACK, {0}}, "ON_STATIC_MES (NO_ACK) 0 pair(s): "},
        DescribeCase{
            "static_as_request", {ON_STATIC, ACK_REQUEST, {0}}, "ON_STATIC_MES (ACK_REQUEST) 0 pair(s): "},
        DescribeCase{
            "static_count_mismatch", {ON_STATIC, NO_ACK, {2, 0, 1}}, "ON_STATIC_MES (NO_ACK) data 02 00 01"},
        DescribeCase{"static_bad_state",
                     {ON_STATIC, NO_ACK, {1, 0, 0x06, 1, 0x01, 0, 0}},
                     "ON_STATIC_MES (NO_ACK) data 01 00 06 01 01 00 00"},
        DescribeCase{"static_empty_payload", {ON_STATIC, NO_ACK, {}}, "ON_STATIC_MES (NO_ACK)"},
        DescribeCase{"cap_readings",
                     {ON_CAP, NO_ACK, {2, 5, 0x21, 0xFE, 0x20}},
                     "ON_BUTTON_CAP (NO_ACK) 2 pin(s): 5 TCH1; -2 TCH0"},
        DescribeCase{"cap_empty_list", {ON_CAP, NO_ACK, {0}}, "ON_BUTTON_CAP (NO_ACK) 0 pin(s): "},
        DescribeCase{
            "cap_bad_state", {ON_CAP, NO_ACK, {1, 5, 0x22}}, "ON_BUTTON_CAP (NO_ACK) data 01 05 22"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The codes 0x10 and 0xFE lie next to the named codes 0x0F and 0xFF. The code in the name is in
// lower-case hex and the payload in upper case: 0xAB appears as "EP_0xab" but as "AB" in the data.
// A confirmation gets no "ack" word here, unlike one under a named code.
INSTANTIATE_TEST_SUITE_P(
    UnnamedCodes, DescribeFrame,
    testing::Values(
        DescribeCase{"with_payload", {0x42, NO_ACK, {0x01, 0xAB}}, "EP_0x42 (NO_ACK) data 01 AB"},
        DescribeCase{"empty", {0x42, NO_ACK, {}}, "EP_0x42 (NO_ACK)"},
        DescribeCase{"lowest_as_request", {0x10, ACK_REQUEST, {0x0A}}, "EP_0x10 (ACK_REQUEST) data 0A"},
        DescribeCase{"highest_lower_case", {0xFE, ACK_CONFIRMATION, {}}, "EP_0xfe (ACK_CONFIRMATION)"},
        // Looks like an identify reply, but only the named Id code is read as one.
        DescribeCase{"tag_under_unnamed_code",
                     {0xAB, ACK_CONFIRMATION, tag_then({1, 2, 0})},
                     "EP_0xab (ACK_CONFIRMATION) data 56 58 34 30 42 01 02 00"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// JSON

// Each case holds the JSON as written and the text expected on the wire.
struct JsonCase {
  const char* name;
  // Converted before the test body runs, while GoogleTest builds the parameter list. The body
  // itself only turns the value into text.
  Json written;
  std::string expected;
  friend void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }
};

// Overload resolution of to_json happens here, so a table row can name an event alternative
// directly and have it converted to the DeviceEvent variant on the way in.
JsonCase event_case(const char* name, const DeviceEvent& event, std::string expected) {
  return {name, to_json(event), std::move(expected)};
}
JsonCase state_case(const char* name, const ConnectionState& state, std::string expected) {
  return {name, to_json(state), std::move(expected)};
}
JsonCase record_case(const char* name, const Frame& frame, Direction dir, std::uint64_t ts,
                     std::string expected) {
  // The time stamp is an argument of make_raw_frame_record, which is what makes the complete text
  // predictable; the sink supplies the clock value in real use.
  return {name, to_json(make_raw_frame_record(frame, dir, ts)), std::move(expected)};
}

class WrittenJson : public testing::TestWithParam<JsonCase> {};

// Compares text rather than Json values, because spacing and key order are part of what is
// checked. In a record "dir" comes before "bytes", an order that a Json type with sorted keys
// would not give.
TEST_P(WrittenJson, IsCompactWithKeysInOrder) {
  EXPECT_EQ(appshell::to_text(GetParam().written), GetParam().expected);
}

// Events without data have no "payload" key at all, while an empty measurement keeps its payload
// with an empty array. Drops stay in raw signed units here, so 32 is written as 32 and not as the
// 640 mV a frame description would show. An unknown event gives its code and bytes as decimal
// numbers, 0x42 becoming 66.
INSTANTIATE_TEST_SUITE_P(
    DeviceEvents, WrittenJson,
    testing::Values(
        event_case("insert", event::Insert{}, R"({"kind":"insert"})"),
        event_case("remove", event::Remove{}, R"({"kind":"remove"})"),
        event_case("calib_done", event::CalibDone{}, R"({"kind":"calib_done"})"),
        event_case("static_measure",
                   event::StaticMeasure{{{3, PinState::LED_A, 7, PinState::LED_C, 32, -32}}},
                   R"({"kind":"static_measure","payload":{"pairs":[{"pin_a":3,"state_a":"LED_A","pin_b":7,)"
                   R"("state_b":"LED_C","vdrop_ab":32,"vdrop_ba":-32}]}})"),
        event_case("static_measure_empty", event::StaticMeasure{},
                   R"({"kind":"static_measure","payload":{"pairs":[]}})"),
        event_case(
            "button_mech_signed_bytes",
            event::ButtonMech{{{s8(0xFF), PinState::BUT1, 24, PinState::BUT0, s8(0xFF), s8(0x80)},
                               {0, PinState::NOT_CONNECTED, 1, PinState::COM, 127, 0}}},
            R"({"kind":"button_mech","payload":{"pairs":[)"
            R"({"pin_a":-1,"state_a":"BUT1","pin_b":24,"state_b":"BUT0","vdrop_ab":-1,"vdrop_ba":-128},)"
            R"({"pin_a":0,"state_a":"NOT_CONNECTED","pin_b":1,"state_b":"COM","vdrop_ab":127,"vdrop_ba":0}]}})"),
        event_case("button_cap_empty", event::ButtonCap{}, R"({"kind":"button_cap","payload":{"pins":[]}})"),
        event_case(
            "button_cap", event::ButtonCap{{{5, PinState::TCH1}, {s8(0xFE), PinState::TCH0}}},
            R"({"kind":"button_cap","payload":{"pins":[{"pin":5,"state":"TCH1"},{"pin":-2,"state":"TCH0"}]}})"),
        event_case("ack_idle", event::Ack{Endpoint::Idle}, R"({"kind":"ack","payload":{"endpoint":"IDLE"}})"),
        event_case("ack_mes_button_mech", event::Ack{Endpoint::MesButtonMech},
                   R"({"kind":"ack","payload":{"endpoint":"MES_BUTTON_MECH"}})"),
        event_case("unknown", event::Unknown{0x42, {0x00, 0xAB, 0xFF}},
                   R"({"kind":"unknown","payload":{"endpoint":66,"data":[0,171,255]}})"),
        event_case("unknown_empty", event::Unknown{0xFE, {}},
                   R"({"kind":"unknown","payload":{"endpoint":254,"data":[]}})")),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The state is checked inside a PinReading, the smallest value here that carries one. The
// enumerators' spelling is the wire text, so renaming one in the JSON would break whoever reads
// the events.
TEST(PinStateJson, EveryStateByItsName) {
  const std::pair<PinState, const char*> states[] = {
      {PinState::NOT_CONNECTED, "NOT_CONNECTED"},
      {PinState::LED_A, "LED_A"},
      {PinState::LED_C, "LED_C"},
      {PinState::LED_AC, "LED_AC"},
      {PinState::SHORT, "SHORT"},
      {PinState::COM, "COM"},
      {PinState::BUT0, "BUT0"},
      {PinState::BUT1, "BUT1"},
      {PinState::TCH0, "TCH0"},
      {PinState::TCH1, "TCH1"},
  };
  for (const auto& [state, name] : states) {
    EXPECT_EQ(appshell::to_text(to_json(PinReading{1, state})),
              std::string(R"({"pin":1,"state":")") + name + R"("})");
  }
}

// An absent reason or port leaves its key out, whereas an empty reason is written as "" and so
// stays distinguishable from none. A missing serial number is treated differently: its key stays,
// with null. In the escaping case the expected text is a raw string, so its \n is a backslash and
// an n, as JSON writes a line break.
INSTANTIATE_TEST_SUITE_P(
    ConnectionStates, WrittenJson,
    testing::Values(
        state_case("disconnected", connection_state::Disconnected{}, R"({"state":"disconnected"})"),
        state_case("disconnected_reason", connection_state::Disconnected{"device reports hang-up"},
                   R"({"state":"disconnected","reason":"device reports hang-up"})"),
        state_case("disconnected_empty_reason", connection_state::Disconnected{""},
                   R"({"state":"disconnected","reason":""})"),
        state_case("disconnected_escaped", connection_state::Disconnected{"say \"no\"\n"},
                   R"({"state":"disconnected","reason":"say \"no\"\n"})"),
        state_case("connecting_port", connection_state::Connecting{"COM3"},
                   R"({"state":"connecting","port":"COM3"})"),
        state_case("connecting_detect", connection_state::Connecting{}, R"({"state":"connecting"})"),
        state_case("connected", connection_state::Connected{{"COM3", {1, 2, 0}, "A1B2"}},
                   R"({"state":"connected","info":{"port":"COM3","firmware":{"major":1,"minor":2,"patch":0},)"
                   R"("serial_number":"A1B2"}})"),
        state_case("connected_no_serial",
                   connection_state::Connected{{"/dev/ttyACM0", {0, 9, 17}, std::nullopt}},
                   R"({"state":"connected","info":{"port":"/dev/ttyACM0","firmware":{"major":0,"minor":9,)"
                   R"("patch":17},"serial_number":null}})")),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// On the wire the third byte counts what follows it: endpoint, payload, acknowledgement and two
// closing check bytes. An empty frame therefore has 4, and the identify reply with its eight
// payload bytes has 12. The largest stamp must come out digit for digit, which rules out a detour
// through a double or a signed integer. Some raw strings use the delimiter j because their text
// contains a bracket followed by a quote, which would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    RawFrameRecords, WrittenJson,
    testing::Values(
        record_case("idle_request_tx", {IDLE, ACK_REQUEST, {}}, Direction::Tx, 1704067200123,
                    R"({"dir":"tx","ts":1704067200123,"bytes":[85,0,4,255,1,14,209],)"
                    R"j("hex":"55 00 04 FF 01 0E D1","decoded":"IDLE (ACK_REQUEST)"})j"),
        record_case(
            "id_reply_rx", {ID, ACK_CONFIRMATION, tag_then({1, 2, 0})}, Direction::Rx, 0,
            R"({"dir":"rx","ts":0,"bytes":[85,0,12,0,86,88,52,48,66,1,2,0,2,184,146],)"
            R"("hex":"55 00 0C 00 56 58 34 30 42 01 02 00 02 B8 92","decoded":"ID (ACK_CONFIRMATION) VX40B V1.2.0"})"),
        record_case("largest_ts", {ON_INSERT, NO_ACK, {}}, Direction::Rx, UINT64_MAX,
                    R"({"dir":"rx","ts":18446744073709551615,"bytes":[85,0,4,3,0,72,92],)"
                    R"j("hex":"55 00 04 03 00 48 5C","decoded":"ON_INSERT (NO_ACK)"})j")),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The sink

struct Emitted {
  std::string event;
  std::string payload;  // compact JSON text
  friend bool operator==(const Emitted&, const Emitted&) = default;
  // Lets a failed comparison of emission lists print the event and its JSON instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Emitted& e) {
    return os << e.event << ' ' << e.payload;
  }
};

// Stands in for the shell: keeps every emission in order.
class Recorder {
 public:
  // The returned emitter keeps a pointer to this Recorder, so the Recorder must live as long as
  // any sink or session that may still emit. The payload is stored as text, which fixes it at the
  // moment of emission. Emissions can come from the test's thread and from a session's reader,
  // hence the lock.
  Emitter emitter() {
    return [this](const std::string& event, const Json& payload) {
      std::lock_guard lock(mutex_);
      emitted_.push_back({event, appshell::to_text(payload)});
      changed_.notify_all();
    };
  }
  // Returns a copy taken under the lock, so a test can look through it while a session goes on
  // emitting.
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
  }
  // Returns the last answer of the condition, so false means that WAIT ran out. The condition runs
  // with the mutex held: it must look only at the list it is given, since calling emitted() or
  // clear() from inside it would lock the same mutex twice.
  bool wait_until(const std::function<bool(const std::vector<Emitted>&)>& done) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, [&] { return done(emitted_); });
  }
  bool wait_for_event(const std::string& event) const {
    return wait_until([&](const auto& list) {
      for (const auto& e : list) {
        if (e.event == event) return true;
      }
      return false;
    });
  }

 private:
  // Mutable, as is the condition variable, so that the const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Emitted> emitted_;
};

// The process-wide log, pointed at a fresh folder and kept off stdout.
class LogCapture {
 public:
  LogCapture() {
    appshell::log::Settings settings;
    // The lowest level lets everything through to the file, so a test that expects no lines also
    // notices one logged at debug or trace level.
    settings.level = appshell::log::Level::trace;
    settings.to_stdout = false;
    settings.folder = folder_;
    settings.file_name = "events.log";
    appshell::log::configure(settings, "factory-events-test");
  }
  // Points the log away from the file before the members are destroyed. The destructor body runs
  // first, so the folder is removed only after the log has been told to stop writing into it.
  ~LogCapture() {
    appshell::log::Settings off;
    off.to_stdout = false;
    off.to_file = false;
    appshell::log::configure(off, "factory-events-test");
  }
  // A copy would switch the shared log off when it was destroyed, while the original still relied
  // on it.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Messages logged under the sink's target, with their level.
  std::vector<std::string> sink_lines() const {
    std::vector<std::string> lines;
    // Opened anew on each call, while the log is still configured, so a line counts only once the
    // logger has written it through. If the file does not exist the loop does not run and the
    // result is empty.
    std::ifstream in(folder_ / "events.log");
    const std::string marker = "[" + std::string(EVENTS_LOG_TARGET) + "] ";
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(marker);
      if (at == std::string::npos) continue;
      // "[date][time][LEVEL][target] message" -> "LEVEL message"
      const auto level_end = line.rfind(']', at - 1);
      // The search goes backwards from the target's opening bracket, so the form of the date and
      // time does not matter. With "[WARN]" at positions 10 to 15, level_end is 15 and level_start
      // is 10, and the four characters from 11 on are taken.
      const auto level_start = line.rfind('[', level_end);
      lines.push_back(line.substr(level_start + 1, level_end - level_start - 1) + ' ' +
                      line.substr(at + marker.size()));
    }
    return lines;
  }

 private:
  // Declared before folder_, which is initialised from it; members are initialised in order of
  // declaration, so swapping the two would read a directory not yet created.
  test_support::TempDir dir_{"factory-events-test"};
  const std::filesystem::path folder_ = dir_.path();
};

Json parsed(const Emitted& e) { return Json::parse(e.payload); }

TEST(DeviceEventSink, EventBecomesDeviceEventWithoutLogging) {
  LogCapture log;
  Recorder recorder;
  auto sink = make_device_event_sink(recorder.emitter(), std::make_shared<AppState>(), "COM7");
  sink(session_event::Event{event::Ack{Endpoint::Idle}});
  sink(session_event::Event{event::ButtonCap{}});
  EXPECT_EQ(recorder.emitted(),
            (std::vector<Emitted>{{"device-event", R"({"kind":"ack","payload":{"endpoint":"IDLE"}})"},
                                  {"device-event", R"({"kind":"button_cap","payload":{"pins":[]}})"}}));
  // Ordinary events must leave no trace in the log at any level.
  EXPECT_TRUE(log.sink_lines().empty());
}

// The port name goes into the log line only; the page receives the bare message.
TEST(DeviceEventSink, ErrorIsOneWarningAndOneDeviceError) {
  LogCapture log;
  Recorder recorder;
  auto sink = make_device_event_sink(recorder.emitter(), std::make_shared<AppState>(), "COM7");
  sink(session_event::Error{"CRC mismatch (expected 0x0ed1, got 0x0ed2)"});
  EXPECT_EQ(recorder.emitted(),
            (std::vector<Emitted>{
                {"device-error", R"j({"message":"CRC mismatch (expected 0x0ed1, got 0x0ed2)"})j"}}));
  EXPECT_EQ(log.sink_lines(),
            (std::vector<std::string>{"WARN [COM7] CRC mismatch (expected 0x0ed1, got 0x0ed2)"}));
}

TEST(DeviceEventSink, RawFrameIsStampedWithTheWallClock) {
  Recorder recorder;
  auto sink = make_device_event_sink(recorder.emitter(), std::make_shared<AppState>(), "COM7");
  // The stamp cannot be known beforehand, so it is bracketed by two readings of the same clock,
  // and both ends may be equal to it within one millisecond.
  const auto before = wall_clock_millis();
  sink(session_event::RawFrame{Frame{CFG, ACK_REQUEST, {64, 100}}, Direction::Tx});
  const auto after = wall_clock_millis();

  const auto emitted = recorder.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "raw-frame");
  const auto json = parsed(emitted[0]);
  const auto ts = json.at("ts").get<std::uint64_t>();
  EXPECT_LE(before, ts);
  EXPECT_LE(ts, after);
  // Everything but the stamp is fixed.
  EXPECT_EQ(emitted[0].payload,
            R"({"dir":"tx","ts":)" + std::to_string(ts) +
                R"(,"bytes":[85,0,6,1,64,100,1,56,22],"hex":"55 00 06 01 40 64 01 38 16",)"
                R"("decoded":"CFG (ACK_REQUEST) sensitivity=64 buzzer=100"})");
}

// The frame log costs nothing while no page listens to it: the record is not
// even built. Everything else goes as before.
TEST(DeviceEventSink, NoFrameRecordWhileNobodyListens) {
  Recorder recorder;
  // Records the questions the sink asks about listeners, in order.
  std::vector<std::string> asked;
  bool listening = false;
  // The second function is the question whether anyone listens to an event. It holds `listening`
  // by reference, so changing the variable later alters the answer for a sink that already exists.
  const Emitter emitter(recorder.emitter(), [&](const std::string& event) {
    asked.push_back(event);
    return event != RAW_FRAME_EVENT || listening;
  });
  auto sink = make_device_event_sink(emitter, std::make_shared<AppState>(), "COM7");
  sink(session_event::RawFrame{Frame{CFG, ACK_REQUEST, {64, 100}}, Direction::Tx});
  sink(session_event::Event{event::Insert{}});
  EXPECT_EQ(recorder.emitted(), (std::vector<Emitted>{{"device-event", R"({"kind":"insert"})"}}));
  // One question after two events: the sink asked about the frame but sent the device event
  // without asking.
  EXPECT_EQ(asked, std::vector<std::string>{RAW_FRAME_EVENT});
  listening = true;
  sink(session_event::RawFrame{Frame{CFG, ACK_REQUEST, {64, 100}}, Direction::Tx});
  // Asserted rather than expected, because the next line indexes the second element.
  ASSERT_EQ(recorder.emitted().size(), 2u);
  EXPECT_EQ(recorder.emitted()[1].event, "raw-frame");
}

// What a page that fell behind is told: a "device-error" that starts with
// the number lost.
TEST(ReportLostEvents, IsADeviceErrorThatCountsTheLoss) {
  // The count of 1 pins the singular "event was" and the other row the plural "events were".
  for (const auto& [lost, message] : std::vector<std::pair<std::uint64_t, std::string>>{
           {1, "1 event was lost: the window fell behind the tester. Check the tester's state before going on."},
           {48213, "48213 events were lost: the window fell behind the tester. Check the tester's state before going on."},
       }) {
    auto report = report_lost_events(lost);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->name, DEVICE_ERROR_EVENT);
    EXPECT_EQ(appshell::to_text(report->payload), appshell::to_text(Json{{"message", message}}));
  }
}

// Emitters that fail the way a shell without a reachable page might.
struct FailingEmitterCase {
  const char* name;
  // Built here from the emitting function alone, without a function that answers whether anyone
  // listens.
  Emitter emit;
  friend void PrintTo(const FailingEmitterCase& c, std::ostream* os) { *os << c.name; }
};

class SinkWithFailingEmitter : public testing::TestWithParam<FailingEmitterCase> {};

// All four kinds of session event are tried, plus the connection state sent outside a sink, since
// each takes its own way to the emitter.
TEST_P(SinkWithFailingEmitter, NeverThrowsIntoTheSession) {
  LogCapture log;  // keeps the warnings off stdout
  auto sink = make_device_event_sink(GetParam().emit, std::make_shared<AppState>(), "COM7");
  EXPECT_NO_THROW(sink(session_event::Event{event::Insert{}}));
  EXPECT_NO_THROW(sink(session_event::Error{"bad"}));
  EXPECT_NO_THROW(sink(session_event::RawFrame{Frame{IDLE, ACK_REQUEST, {}}, Direction::Tx}));
  EXPECT_NO_THROW(sink(session_event::Disconnected{"gone"}));
  EXPECT_NO_THROW(emit_connection_state(GetParam().emit, connection_state::Connecting{}));
  // The warnings are written before the emissions fail.
  EXPECT_EQ(log.sink_lines(),
            (std::vector<std::string>{"WARN [COM7] bad", "WARN [COM7] disconnected: gone"}));
}

// The thrown int is not derived from std::exception, so a handler for that class alone would let
// it through. The last case has no function to call at all, which must be just as quiet.
INSTANTIATE_TEST_SUITE_P(Failures, SinkWithFailingEmitter,
                         testing::Values(FailingEmitterCase{"runtime_error",
                                                            [](const std::string&, const Json&) {
                                                              throw std::runtime_error("no web view");
                                                            }},
                                         FailingEmitterCase{
                                             "non_standard_exception",
                                             [](const std::string&, const Json&) { throw 42; }},
                                         FailingEmitterCase{"empty_emitter", Emitter{}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EmitConnectionState, EmitsTheNamedEvent) {
  Recorder recorder;
  emit_connection_state(recorder.emitter(), connection_state::Connecting{"COM3"});
  emit_connection_state(recorder.emitter(), connection_state::Disconnected{});
  EXPECT_EQ(recorder.emitted(),
            (std::vector<Emitted>{{"connection-state", R"({"state":"connecting","port":"COM3"})"},
                                  {"connection-state", R"({"state":"disconnected"})"}}));
}

// A real session on the tester simulator, stored in a real AppState.
class SinkWithSession : public testing::Test {
 protected:
  // Runs anew before each test, so a hang-up or a stored session in one test does not reach the
  // next.
  void SetUp() override {
    sim_ = test_support::start_simulator();
    port_ = sim_->port_path();
  }

  // Opens the port with `sink` and stores the session; returns it.
  std::shared_ptr<DeviceSession> open_and_store(DeviceEventSink sink) {
    auto opened = DeviceSession::open(port_, std::move(sink));
    if (!opened) {
      // ASSERT macros need a function that returns void, so the failure is recorded by hand and a
      // null pointer returned; callers assert on it before they go on.
      ADD_FAILURE() << device_error_text(opened.error());
      return nullptr;
    }
    // Nothing was stored before, so nothing is replaced.
    (void)state_->set(opened->session, ConnectionInfo{port_, opened->firmware, std::nullopt});
    return opened->session;
  }

  std::unique_ptr<sim::TesterSimulator> sim_;
  std::string port_;
  // Members are destroyed in reverse order, so the state lets go of its session before the
  // simulator at the other end of the port goes away.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

TEST_F(SinkWithSession, LinkLossOnTheStoredPortEmptiesTheStateWithoutClosing) {
  LogCapture log;
  // The session gets an empty sink, so what the Recorder sees comes solely from the sink called by
  // hand below.
  auto session = open_and_store(DeviceEventSink{});
  ASSERT_TRUE(session);

  Recorder recorder;
  auto sink = make_device_event_sink(recorder.emitter(), state_, port_);
  // The loss is only announced; the link itself still works, which is what allows the request
  // further down to succeed.
  sink(session_event::Disconnected{"read failed"});

  EXPECT_EQ(state_->device(), nullptr);
  EXPECT_EQ(state_->connection(), std::nullopt);
  EXPECT_EQ(
      recorder.emitted(),
      (std::vector<Emitted>{{"connection-state", R"({"state":"disconnected","reason":"read failed"})"}}));
  EXPECT_EQ(log.sink_lines(), (std::vector<std::string>{"WARN [" + port_ + "] disconnected: read failed"}));
  // Released, not closed: whoever still holds it can go on using it.
  EXPECT_FALSE(session->stopped());
  // A successful exchange shows more than the flag above: the session still talks to the tester
  // although the state has dropped it.
  EXPECT_TRUE(session->request(Endpoint::Idle));
  session->close();
}

// A late message from an earlier session must not drop the session that has replaced it, so the
// port has to match exactly before the state is emptied. The page is told in either case.
TEST_F(SinkWithSession, LinkLossOnAnotherPortLeavesTheStateButStillEmits) {
  auto session = open_and_store(DeviceEventSink{});
  ASSERT_TRUE(session);
  std::string upper = port_;
  // std::toupper is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast to unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Near misses of the stored port: other letter case, a trailing space, and the last character
  // cut off. A comparison that ignored case, trimmed or matched a prefix would fail on one of
  // them.
  const std::string other_ports[] = {"COM9", upper, port_ + " ", port_.substr(0, port_.size() - 1)};

  for (const auto& other : other_ports) {
    // Created inside the loop, so each round starts with an empty log and an empty Recorder, and
    // the previous capture has ended before the next one begins.
    LogCapture log;
    Recorder recorder;
    auto sink = make_device_event_sink(recorder.emitter(), state_, other);
    sink(session_event::Disconnected{"old session"});

    EXPECT_EQ(state_->device(), session) << other;
    EXPECT_EQ(state_->connection(), (ConnectionInfo{port_, {1, 2, 0}, std::nullopt})) << other;
    EXPECT_EQ(
        recorder.emitted(),
        (std::vector<Emitted>{{"connection-state", R"({"state":"disconnected","reason":"old session"})"}}))
        << other;
    EXPECT_EQ(log.sink_lines(), (std::vector<std::string>{"WARN [" + other + "] disconnected: old session"}));
  }
  session->close();
}

TEST_F(SinkWithSession, ReceivedFramesThenHangUpEndToEnd) {
  LogCapture log;
  Recorder recorder;
  {
    auto session = open_and_store(make_device_event_sink(recorder.emitter(), state_, port_));
    ASSERT_TRUE(session);
  }  // the state now holds the only reference, so the hang-up releases the last one on the reader

  // The identify exchange of the opening: the request's raw frame is emitted
  // on this thread, so it may land anywhere; the reply's raw frame precedes
  // its event.
  ASSERT_TRUE(recorder.wait_until([](const auto& list) { return list.size() >= 3; }));
  {
    const auto opening = recorder.emitted();
    ASSERT_EQ(opening.size(), 3u);
    std::vector<std::string> lines;
    for (const auto& e : opening) {
      if (e.event == "raw-frame") {
        const auto json = parsed(e);
        lines.push_back(json.at("dir").get<std::string>() + " " + json.at("decoded").get<std::string>());
      } else {
        lines.push_back(e.event + " " + e.payload);
      }
    }
    // Takes out the one line whose place is not fixed. As exactly three emissions were counted
    // before, the two that remain also show that the request was recorded exactly once.
    std::erase(lines, "tx ID (ACK_REQUEST) ping");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"rx ID (ACK_CONFIRMATION) VX40B V1.2.0",
                                        R"(device-event {"kind":"ack","payload":{"endpoint":"ID"}})"}));
  }

  // Cleared before the frame is sent: the reader may emit as soon as the bytes arrive, and a later
  // clear could throw that away.
  recorder.clear();
  sim_->send_frame(Frame{ON_INSERT, NO_ACK, {}});
  ASSERT_TRUE(recorder.wait_until([](const auto& list) { return list.size() >= 2; }));
  const auto emitted = recorder.emitted();
  // Waiting asked for at least two emissions; this holds it to exactly two, the raw frame followed
  // by its event.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "raw-frame");
  const auto raw = parsed(emitted[0]);
  EXPECT_EQ(raw.at("dir"), "rx");
  EXPECT_EQ(raw.at("hex"), "55 00 04 03 00 48 5C");
  EXPECT_EQ(raw.at("bytes"), Json::parse("[85,0,4,3,0,72,92]"));
  EXPECT_EQ(raw.at("decoded"), "ON_INSERT (NO_ACK)");
  EXPECT_EQ(emitted[1], (Emitted{"device-event", R"({"kind":"insert"})"}));

  recorder.clear();
  sim_->hang_up();
  ASSERT_TRUE(recorder.wait_for_event("connection-state"));
  const auto after = recorder.emitted();
  // The hang-up yields a single emission, with no device error ahead of the state change.
  ASSERT_EQ(after.size(), 1u);
  const auto state = parsed(after[0]);
  EXPECT_EQ(state.at("state"), "disconnected");
  const auto reason = state.at("reason").get<std::string>();
  // The wording of the reason is left open and only has to be non-empty; it is used again below to
  // check that the log carries the same text.
  EXPECT_FALSE(reason.empty());
  // Read without waiting, although the reader thread does the work. This holds because the sink
  // empties the state and writes its warning before it emits; emitting first would make these
  // checks a race.
  EXPECT_EQ(state_->device(), nullptr);
  EXPECT_EQ(state_->connection(), std::nullopt);
  EXPECT_EQ(log.sink_lines(), (std::vector<std::string>{"WARN [" + port_ + "] disconnected: " + reason}));
}

}  // namespace
}  // namespace vx40b::factory
