#include "vx40b/sim/keypad_file.hpp"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vx40b/tester_device.hpp"

namespace vx40b::sim {
namespace {

using nlohmann::json;
using Error = tl::unexpected<std::string>;

// Returns the unexpected wrapper rather than an expected, so one call fits functions with
// different result types.
Error fail(const std::string& field, const std::string& problem) { return Error(field + ": " + problem); }

// Every key of `object` must be one of `allowed`; a typo must not pass as
// "not given".
tl::expected<void, std::string> only_keys(const json& object, const std::string& field,
                                          std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return fail(field, "expected an object");
  for (const auto& item : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) {
      // The top level passes an empty field, which must not leave a leading dot: "ledz" there, but
      // "leds[0].anod" further down.
      return fail(field.empty() ? item.key() : field + "." + item.key(), "unknown key");
    }
  }
  return {};
}

// Precondition: lo <= 0 <= hi. The lower bound is not tested for unsigned values, and hi is cast
// to unsigned. A number written with a fraction, even 1.0, is not an integer here.
tl::expected<long long, std::string> integer(const json& j, const std::string& field, long long lo,
                                             long long hi, std::string_view what = "") {
  const auto range = std::to_string(lo) + ".." + std::to_string(hi);
  if (!j.is_number_integer()) return fail(field, "expected an integer " + range);
  // The parser stores non-negative integers as unsigned. Comparing them as such keeps a huge value
  // from wrapping: 18446744073709551615 read as long long would be -1, and would be reported as
  // that.
  const bool above = j.is_number_unsigned() ? j.get<unsigned long long>() > static_cast<unsigned long long>(hi)
                                            : j.get<long long>() > hi;
  if (above || (!j.is_number_unsigned() && j.get<long long>() < lo)) {
    const auto shown = j.is_number_unsigned() ? std::to_string(j.get<unsigned long long>())
                                              : std::to_string(j.get<long long>());
    return fail(field, std::string(what.empty() ? "value" : what) + " " + shown + " is out of range " + range);
  }
  return j.get<long long>();
}

// A required member.
tl::expected<const json*, std::string> member(const json& object, const std::string& field, const char* key) {
  // The pointer returned refers into `object`, so it is valid only while the document lives
  // unchanged.
  const auto it = object.find(key);
  if (it == object.end()) return fail(field + "." + key, "missing");
  return &*it;
}

// The range check comes before the cast; without it, 256 would silently become pin 0.
tl::expected<std::uint8_t, std::string> pin(const json& object, const std::string& field, const char* key) {
  auto j = member(object, field, key);
  if (!j) return Error(j.error());
  auto v = integer(**j, field + "." + key, 0, MAX_PIN, "pin");
  if (!v) return Error(v.error());
  return static_cast<std::uint8_t>(*v);
}

tl::expected<std::int8_t, std::string> vdrop(const json& object, const std::string& field, const char* key,
                                             std::int8_t fallback) {
  const auto it = object.find(key);
  // Only an absent member takes the fallback. An explicit null is present, and integer() refuses
  // it.
  if (it == object.end()) return fallback;
  auto v = integer(*it, field + "." + key, -128, 127);
  if (!v) return Error(v.error());
  return static_cast<std::int8_t>(*v);
}

tl::expected<bool, std::string> flag(const json& j, const std::string& field) {
  if (!j.is_boolean()) return fail(field, "expected true or false");
  return j.get<bool>();
}

// A JSON number is taken as the code itself; a text goes through parse_code, so 4, "4", "0x04" and
// a command name are all accepted.
tl::expected<std::uint8_t, std::string> code(const json& j, const std::string& field) {
  if (j.is_string()) {
    auto c = parse_code(j.get<std::string>());
    if (!c) return fail(field, c.error());
    return *c;
  }
  auto v = integer(j, field, 0, 255, "code");
  if (!v) return Error(v.error());
  return static_cast<std::uint8_t>(*v);
}

// Key names are typed at the command line ("press K1"), so one word each.
tl::expected<std::string, std::string> key_name(const json& object, const std::string& field,
                                                std::set<std::string>& seen) {
  auto j = member(object, field, "name");
  if (!j) return Error(j.error());
  const auto name_field = field + ".name";
  if (!(*j)->is_string()) return fail(name_field, "expected a text");
  auto name = (*j)->get<std::string>();
  if (name.empty()) return fail(name_field, "must not be empty");
  if (name.find_first_of(" \t\r\n") != std::string::npos) return fail(name_field, "must be one word");
  // The insert both tests and records the name. Comparison is exact, so "K1" and "k1" are two
  // keys.
  if (!seen.insert(name).second) return fail(name_field, "duplicate key name \"" + name + "\"");
  return name;
}

// A missing list counts as empty. `parse` receives each element with its path, such as "leds[1]",
// and the first element that fails discards those already read.
template <class Item, class Parse>
tl::expected<std::vector<Item>, std::string> list(const json& doc, const char* key, Parse parse) {
  std::vector<Item> items;
  const auto it = doc.find(key);
  if (it == doc.end()) return items;
  if (!it->is_array()) return fail(key, "expected a list");
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto item = parse((*it)[i], std::string(key) + "[" + std::to_string(i) + "]");
    if (!item) return Error(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// only_keys has already refused unknown names, so a key matching no branch below cannot be dropped
// silently; a new fault needs both an entry in that list and a branch. Faults not mentioned keep
// their defaults.
tl::expected<Faults, std::string> parse_faults(const json& j) {
  const std::string field = "faults";
  if (auto ok = only_keys(j, field, {"no_confirm", "unconfirmed", "confirm_delay", "confirm_with", "noise",
                                     "bad_payload"});
      !ok)
    return Error(ok.error());
  Faults faults;
  for (const auto& item : j.items()) {
    const auto& key = item.key();
    const auto& value = item.value();
    const auto sub = field + "." + key;
    // Returns an empty text on success and leaves the target alone on failure. The caller stores
    // the text in `error`, which is tested once after the chain of branches.
    auto set_flag = [&](bool& target) -> std::string {
      auto f = flag(value, sub);
      if (!f) return f.error();
      target = *f;
      return {};
    };
    std::string error;
    if (key == "no_confirm") {
      error = set_flag(faults.confirm_nothing);
    } else if (key == "noise") {
      error = set_flag(faults.noise_before_frames);
    } else if (key == "bad_payload") {
      error = set_flag(faults.bad_event_payload);
    } else if (key == "confirm_delay") {
      auto ms = integer(value, sub, 0, 60000, "delay");
      if (!ms) return Error(ms.error());
      faults.confirm_delay = std::chrono::milliseconds(*ms);
    } else if (key == "confirm_with") {
      auto c = code(value, sub);
      if (!c) return Error(c.error());
      faults.confirm_with_code = *c;
    } else if (key == "unconfirmed") {
      if (!value.is_array()) return fail(sub, "expected a list of codes");
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = code(value[i], sub + "[" + std::to_string(i) + "]");
        if (!c) return Error(c.error());
        // Being a set, it folds different spellings of one code together: [4, "0x04"] leaves a
        // single entry.
        faults.unconfirmed.insert(*c);
      }
    }
    if (!error.empty()) return Error(error);
  }
  return faults;
}

}  // namespace

// Three rounds read one number each, with a dot required before the second and third. "1.2.0"
// gives 1, 2 and 0; "1.2" fails in the third round, where the text has ended before the dot.
tl::expected<FirmwareVersion, std::string> parse_firmware_version(std::string_view text) {
  unsigned parts[3];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return Error("firmware version \"" + std::string(text) + "\" is not X.Y.Z");
      ++p;
    }
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    // The error code must be tested first, because from_chars leaves parts[i] unset when it finds
    // no number. Reading into an unsigned also refuses signs and leading spaces.
    if (ec != std::errc{} || parts[i] > 255)
      return Error("firmware version \"" + std::string(text) + "\" is not X.Y.Z with numbers 0..255");
    p = next;
  }
  if (p != end) return Error("firmware version \"" + std::string(text) + "\" is not X.Y.Z");
  return FirmwareVersion{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                         static_cast<std::uint8_t>(parts[2])};
}

// Names are tried first by walking all 256 codes and comparing exactly, including case. Text that
// matches none is read as a number.
tl::expected<std::uint8_t, std::string> parse_code(std::string_view text) {
  for (unsigned c = 0; c < 256; ++c) {
    auto e = endpoint_from_code(static_cast<std::uint8_t>(c));
    if (e && endpoint_name(*e) == text) return static_cast<std::uint8_t>(c);
  }
  unsigned value = 0;
  // from_chars does not accept a 0x prefix, so it is cut off here: "0x04" leaves "04" and gives 4.
  // A bare "0x" is too short to count as hexadecimal, is read as decimal and fails at the x. "010"
  // is decimal ten.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const auto digits = hex ? text.substr(2) : text;
  auto [next, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  // The number must use up the whole text, so "4x" is refused although it starts well; "256"
  // parses but exceeds a byte.
  if (digits.empty() || ec != std::errc{} || next != digits.data() + digits.size() || value > 255)
    return Error("\"" + std::string(text) + "\" is not a command code (0..255, 0x00..0xFF or a name like MesStatic)");
  return static_cast<std::uint8_t>(value);
}

tl::expected<KeypadFile, std::string> parse_keypad_file(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::exception& e) {  // a syntax error, or a number beyond a double (out_of_range)
    return Error(std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) return Error("top level: expected an object");
  if (auto ok = only_keys(doc, "", {"firmware", "leds", "shorts", "mech_keys", "cap_keys", "faults"}); !ok)
    return Error(ok.error());

  KeypadFile file;
  if (auto it = doc.find("firmware"); it != doc.end()) {
    if (!it->is_string()) return fail("firmware", "expected a text like \"1.2.0\"");
    auto v = parse_firmware_version(it->get<std::string>());
    if (!v) return fail("firmware", v.error());
    file.firmware = *v;
  }

  auto leds = list<Led>(doc, "leds", [](const json& j, const std::string& f) -> tl::expected<Led, std::string> {
    if (auto ok = only_keys(j, f, {"anode", "cathode", "vdrop_ac", "vdrop_ca"}); !ok) return Error(ok.error());
    Led led{};
    auto a = pin(j, f, "anode");
    if (!a) return Error(a.error());
    auto c = pin(j, f, "cathode");
    if (!c) return Error(c.error());
    auto ac = vdrop(j, f, "vdrop_ac", led.vdrop_ac);
    if (!ac) return Error(ac.error());
    auto ca = vdrop(j, f, "vdrop_ca", led.vdrop_ca);
    if (!ca) return Error(ca.error());
    return Led{*a, *c, *ac, *ca};
  });
  if (!leds) return Error(leds.error());

  auto shorts = list<Short>(doc, "shorts", [](const json& j, const std::string& f) -> tl::expected<Short, std::string> {
    if (auto ok = only_keys(j, f, {"a", "b"}); !ok) return Error(ok.error());
    auto a = pin(j, f, "a");
    if (!a) return Error(a.error());
    auto b = pin(j, f, "b");
    if (!b) return Error(b.error());
    return Short{*a, *b};
  });
  if (!shorts) return Error(shorts.error());

  std::set<std::string> names;
  auto mech = list<MechKey>(doc, "mech_keys", [&](const json& j, const std::string& f) -> tl::expected<MechKey, std::string> {
    if (auto ok = only_keys(j, f, {"name", "a", "b"}); !ok) return Error(ok.error());
    auto name = key_name(j, f, names);
    if (!name) return Error(name.error());
    auto a = pin(j, f, "a");
    if (!a) return Error(a.error());
    auto b = pin(j, f, "b");
    if (!b) return Error(b.error());
    return MechKey{*name, *a, *b};
  });
  if (!mech) return Error(mech.error());

  auto cap = list<CapKey>(doc, "cap_keys", [&](const json& j, const std::string& f) -> tl::expected<CapKey, std::string> {
    if (auto ok = only_keys(j, f, {"name", "pin"}); !ok) return Error(ok.error());
    auto name = key_name(j, f, names);
    if (!name) return Error(name.error());
    auto p = pin(j, f, "pin");
    if (!p) return Error(p.error());
    return CapKey{*name, *p};
  });
  if (!cap) return Error(cap.error());

  file.keypad = Keypad{std::move(*leds), std::move(*shorts), std::move(*mech), std::move(*cap)};

  if (auto it = doc.find("faults"); it != doc.end()) {
    auto faults = parse_faults(*it);
    if (!faults) return Error(faults.error());
    file.faults = std::move(*faults);
  }
  return file;
}

tl::expected<KeypadFile, std::string> load_keypad_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file opens without trouble and fails here, since empty text is not valid JSON.
  auto file = parse_keypad_file(text.str());
  if (!file) return Error(path + ": " + file.error());
  return file;
}

}  // namespace vx40b::sim
