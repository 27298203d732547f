// The simulator's keypad file, as a person writes it. Whatever the text, the
// answer is a keypad or an error (no exception escapes); a keypad that is
// read holds only pins the tester has and one-word, distinct key names, and
// written back as a file it reads the same.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vx40b/sim/keypad_file.hpp"
#include "vx40b/tester_device.hpp"

using namespace vx40b;
using namespace vx40b::sim;
using nlohmann::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

json file_of(const KeypadFile& file) {
  json doc = json::object();
  if (file.firmware) {
    doc["firmware"] = std::to_string(file.firmware->major) + "." + std::to_string(file.firmware->minor) + "." +
                      std::to_string(file.firmware->patch);
  }
  for (const auto& led : file.keypad.leds) {
    doc["leds"].push_back({{"anode", led.anode}, {"cathode", led.cathode}, {"vdrop_ac", led.vdrop_ac},
                           {"vdrop_ca", led.vdrop_ca}});
  }
  for (const auto& s : file.keypad.shorts) doc["shorts"].push_back({{"a", s.pin_a}, {"b", s.pin_b}});
  for (const auto& k : file.keypad.mech_keys) doc["mech_keys"].push_back({{"name", k.name}, {"a", k.pin_a}, {"b", k.pin_b}});
  for (const auto& k : file.keypad.cap_keys) doc["cap_keys"].push_back({{"name", k.name}, {"pin", k.pin}});
  const auto& f = file.faults;
  json faults = {{"no_confirm", f.confirm_nothing},
                 {"noise", f.noise_before_frames},
                 {"bad_payload", f.bad_event_payload},
                 {"confirm_delay", f.confirm_delay.count()},
                 {"unconfirmed", json::array()}};
  for (auto code : f.unconfirmed) faults["unconfirmed"].push_back(code);
  if (f.confirm_with_code) faults["confirm_with"] = *f.confirm_with_code;
  doc["faults"] = faults;
  return doc;
}

bool same(const KeypadFile& a, const KeypadFile& b) {
  auto leds_equal = [](const Led& x, const Led& y) {
    return x.anode == y.anode && x.cathode == y.cathode && x.vdrop_ac == y.vdrop_ac && x.vdrop_ca == y.vdrop_ca;
  };
  const auto &ka = a.keypad, &kb = b.keypad;
  bool keys = ka.leds.size() == kb.leds.size() && ka.shorts.size() == kb.shorts.size() &&
              ka.mech_keys.size() == kb.mech_keys.size() && ka.cap_keys.size() == kb.cap_keys.size();
  for (std::size_t i = 0; keys && i < ka.leds.size(); ++i) keys = leds_equal(ka.leds[i], kb.leds[i]);
  for (std::size_t i = 0; keys && i < ka.shorts.size(); ++i)
    keys = ka.shorts[i].pin_a == kb.shorts[i].pin_a && ka.shorts[i].pin_b == kb.shorts[i].pin_b;
  for (std::size_t i = 0; keys && i < ka.mech_keys.size(); ++i)
    keys = ka.mech_keys[i].name == kb.mech_keys[i].name && ka.mech_keys[i].pin_a == kb.mech_keys[i].pin_a &&
           ka.mech_keys[i].pin_b == kb.mech_keys[i].pin_b;
  for (std::size_t i = 0; keys && i < ka.cap_keys.size(); ++i)
    keys = ka.cap_keys[i].name == kb.cap_keys[i].name && ka.cap_keys[i].pin == kb.cap_keys[i].pin;
  const auto &fa = a.faults, &fb = b.faults;
  return keys && a.firmware == b.firmware && fa.unconfirmed == fb.unconfirmed &&
         fa.confirm_nothing == fb.confirm_nothing && fa.confirm_delay == fb.confirm_delay &&
         fa.confirm_with_code == fb.confirm_with_code && fa.noise_before_frames == fb.noise_before_frames &&
         fa.bad_event_payload == fb.bad_event_payload;
}

void check_names(const KeypadFile& file) {
  std::set<std::string> names;
  auto one = [&](const std::string& name) {
    check(!name.empty() && name.find_first_of(" \t\r\n") == std::string::npos);
    check(names.insert(name).second);
  };
  for (const auto& k : file.keypad.mech_keys) one(k.name);
  for (const auto& k : file.keypad.cap_keys) one(k.name);
}

void check_pins(const KeypadFile& file) {
  for (const auto& led : file.keypad.leds) check(led.anode <= MAX_PIN && led.cathode <= MAX_PIN);
  for (const auto& s : file.keypad.shorts) check(s.pin_a <= MAX_PIN && s.pin_b <= MAX_PIN);
  for (const auto& k : file.keypad.mech_keys) check(k.pin_a <= MAX_PIN && k.pin_b <= MAX_PIN);
  for (const auto& k : file.keypad.cap_keys) check(k.pin <= MAX_PIN);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = parse_keypad_file(text);
  if (!file) {
    check(!file.error().empty());
    return 0;
  }
  check_pins(*file);
  check_names(*file);
  auto again = parse_keypad_file(file_of(*file).dump());
  check(again && same(*again, *file));
  return 0;
}
