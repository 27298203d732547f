#include "vx40b/sim/keypad_file.hpp"

#include <gtest/gtest.h>

namespace vx40b::sim {
namespace {

using namespace std::chrono_literals;

TEST(KeypadFile, SampleFileDescribesTheWholeKeypad) {
  auto file = load_keypad_file(VX40B_SAMPLE_KEYPAD);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->firmware, (FirmwareVersion{1, 2, 0}));
  const auto& k = file->keypad;
  // The sizes are asserted rather than expected, because the lines below index into the lists and
  // would read past the end if an entry were absent.
  ASSERT_EQ(k.leds.size(), 2u);
  EXPECT_EQ(k.leds[0].anode, 3);
  EXPECT_EQ(k.leds[0].cathode, 7);
  EXPECT_EQ(k.leds[0].vdrop_ac, 20);  // defaults
  EXPECT_EQ(k.leds[0].vdrop_ca, -20);
  EXPECT_EQ(k.leds[1].vdrop_ac, 18);
  EXPECT_EQ(k.leds[1].vdrop_ca, -19);
  ASSERT_EQ(k.shorts.size(), 1u);
  EXPECT_EQ(k.shorts[0].pin_a, 10);
  EXPECT_EQ(k.shorts[0].pin_b, 11);
  ASSERT_EQ(k.mech_keys.size(), 3u);
  EXPECT_EQ(k.mech_keys[2].name, "K3");
  EXPECT_EQ(k.mech_keys[2].pin_a, 2);
  EXPECT_EQ(k.mech_keys[2].pin_b, 13);
  ASSERT_EQ(k.cap_keys.size(), 2u);
  EXPECT_EQ(k.cap_keys[1].name, "T2");
  EXPECT_EQ(k.cap_keys[1].pin, 21);
}

TEST(KeypadFile, ReadsEveryFault) {
  // A code may be given as a number, as hexadecimal text or as an endpoint name, even within one
  // list: 4, "0x06" and "BuzOk" become 0x04, 0x06 and 0x0E. confirm_with takes a name in the same
  // way, and confirm_delay is a count of milliseconds.
  auto file = parse_keypad_file(R"({"faults": {"no_confirm": true, "unconfirmed": [4, "0x06", "BuzOk"],
      "confirm_delay": 600, "confirm_with": "OnStaticMes", "noise": true, "bad_payload": true}})");
  ASSERT_TRUE(file.has_value()) << file.error();
  const auto& f = file->faults;
  EXPECT_TRUE(f.confirm_nothing);
  EXPECT_EQ(f.unconfirmed, (std::set<std::uint8_t>{0x04, 0x06, 0x0E}));
  EXPECT_EQ(f.confirm_delay, 600ms);
  EXPECT_EQ(f.confirm_with_code, 0x05);
  EXPECT_TRUE(f.noise_before_frames);
  EXPECT_TRUE(f.bad_event_payload);
  // A file without a firmware key leaves the version empty instead of filling in a default, so a
  // caller can tell "not given" from a given version.
  EXPECT_FALSE(file->firmware.has_value());
}

struct BadFile {
  const char* json;
  const char* error;  // the start of the message
};

// Readable, stable case names in test listings.
void PrintTo(const BadFile& c, std::ostream* os) {
  // Cuts the message at its first colon, so "leds[0].anode: pin 25 is out of range 0..24" is
  // listed as leds[0].anode. A message without a colon, such as "not valid JSON", is printed
  // whole, because find then gives npos and substr runs to the end.
  const std::string_view error = c.error;
  *os << error.substr(0, error.find(':'));
}

class KeypadFileError : public ::testing::TestWithParam<BadFile> {};

TEST_P(KeypadFileError, NamesTheField) {
  auto file = parse_keypad_file(GetParam().json);
  ASSERT_FALSE(file.has_value());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. Table rows may therefore leave out the tail of a message, for instance the range after
  // "is out of range".
  EXPECT_EQ(file.error().rfind(GetParam().error, 0), 0u) << file.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeypadFileError,
    ::testing::Values(
        BadFile{R"({"leds": [{"anode": 25, "cathode": 7}]})", "leds[0].anode: pin 25 is out of range 0..24"},
        BadFile{R"({"leds": [{"anode": 3, "cathode": -1}]})", "leds[0].cathode: pin -1 is out of range 0..24"},
        BadFile{R"({"leds": [{"anode": 3}]})", "leds[0].cathode: missing"},
        BadFile{R"({"leds": [{"anode": 3, "cathod": 7}]})", "leds[0].cathod: unknown key"},
        BadFile{R"({"leds": [{"anode": 3, "cathode": 7, "vdrop_ac": 128}]})",
                "leds[0].vdrop_ac: value 128 is out of range -128..127"},
        BadFile{R"({"leds": {"anode": 3}})", "leds: expected a list"},
        BadFile{R"({"shorts": [{"a": 1, "b": "2"}]})", "shorts[0].b: expected an integer 0..24"},
        BadFile{R"({"shorts": [{"a": 1, "b": 2}, {"a": 1.5, "b": 2}]})", "shorts[1].a: expected an integer"},
        BadFile{R"({"mech_keys": [{"name": "K1", "a": 0, "b": 18446744073709551615}]})",
                "mech_keys[0].b: pin 18446744073709551615 is out of range"},
        BadFile{R"({"mech_keys": [{"a": 0, "b": 1}]})", "mech_keys[0].name: missing"},
        BadFile{R"({"mech_keys": [{"name": "K1", "a": 0, "b": 1}], "cap_keys": [{"name": "K1", "pin": 3}]})",
                "cap_keys[0].name: duplicate key name \"K1\""},
        BadFile{R"({"cap_keys": [{"name": "", "pin": 3}]})", "cap_keys[0].name: must not be empty"},
        BadFile{R"({"cap_keys": [{"name": "T 1", "pin": 3}]})", "cap_keys[0].name: must be one word"},
        BadFile{R"({"cap_keys": [{"name": "T1", "pins": 3}]})", "cap_keys[0].pins: unknown key"},
        BadFile{R"({"ledz": []})", "ledz: unknown key"},
        BadFile{R"({"firmware": "1.2"})", "firmware: firmware version \"1.2\" is not X.Y.Z"},
        BadFile{R"({"firmware": 120})", "firmware: expected a text"},
        BadFile{R"({"faults": {"nois": true}})", "faults.nois: unknown key"},
        BadFile{R"({"faults": {"noise": 1}})", "faults.noise: expected true or false"},
        BadFile{R"({"faults": {"unconfirmed": ["MesStatik"]}})", "faults.unconfirmed[0]: \"MesStatik\" is not a command code"},
        BadFile{R"({"faults": {"unconfirmed": [256]}})", "faults.unconfirmed[0]: code 256 is out of range 0..255"},
        BadFile{R"({"faults": {"confirm_delay": -5}})", "faults.confirm_delay: delay -5 is out of range 0..60000"},
        BadFile{R"([1, 2])", "top level: expected an object"},
        BadFile{R"({"leds": [)", "not valid JSON"},
        // Beyond a double: the JSON library refuses it with an exception of another kind.
        BadFile{R"({"mech_keys": [{"name": "K1", "a": 1e400, "b": 1}]})", "not valid JSON"}));

TEST(KeypadFile, LoadErrorsNameTheFile) {
  auto file = load_keypad_file("no/such/keypad.json");
  ASSERT_FALSE(file.has_value());
  // The path comes first in the message, in the place where parse errors put the field.
  EXPECT_EQ(file.error(), "no/such/keypad.json: cannot be read");
}

struct CodeCase {
  const char* text;
  std::optional<std::uint8_t> code;
};

// GoogleTest finds this overload by argument type and uses it in place of a dump of the raw bytes,
// which would contain a pointer value that can change between runs.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CodeText : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CodeText, ParsesNumbersAndNames) {
  auto code = parse_code(GetParam().text);
  // A failed parse is turned into nullopt, so good and bad texts share one comparison; the wording
  // of the error is not checked here.
  EXPECT_EQ(code ? std::optional(*code) : std::nullopt, GetParam().code);
}

// Text is read to its end, so "4a" fails instead of giving 4, and "0x" fails for want of digits.
// The hexadecimal prefix may be in either case, but names must match exactly: MesStatic gives 4
// and messtatic nothing.
INSTANTIATE_TEST_SUITE_P(Cases, CodeText,
                         ::testing::Values(CodeCase{"4", 4}, CodeCase{"0x0f", 15}, CodeCase{"0XFF", 255},
                                           CodeCase{"MesStatic", 4}, CodeCase{"Idle", 255}, CodeCase{"Id", 0},
                                           CodeCase{"256", std::nullopt}, CodeCase{"0x", std::nullopt},
                                           CodeCase{"4a", std::nullopt}, CodeCase{"", std::nullopt},
                                           CodeCase{"-1", std::nullopt}, CodeCase{"messtatic", std::nullopt}));

struct VersionCase {
  const char* text;
  std::optional<FirmwareVersion> version;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class VersionText : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionText, ParsesThreeBytes) {
  auto v = parse_firmware_version(GetParam().text);
  EXPECT_EQ(v ? std::optional(*v) : std::nullopt, GetParam().version);
}

// Exactly three numbers are needed and a part must fit in one byte: 255 is accepted, 256 is not.
// An empty part, a fourth part or a leading letter makes the whole text invalid.
INSTANTIATE_TEST_SUITE_P(Cases, VersionText,
                         ::testing::Values(VersionCase{"1.2.0", FirmwareVersion{1, 2, 0}},
                                           VersionCase{"0.10.255", FirmwareVersion{0, 10, 255}},
                                           VersionCase{"1.256.0", std::nullopt}, VersionCase{"1.2", std::nullopt},
                                           VersionCase{"1.2.0.1", std::nullopt}, VersionCase{"1..0", std::nullopt},
                                           VersionCase{"V1.2.0", std::nullopt}, VersionCase{"", std::nullopt}));

}  // namespace
}  // namespace vx40b::sim
