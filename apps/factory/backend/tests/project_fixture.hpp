// Project files for the window tests, as the page writes them: a plain grey
// membrane of 300 × 200, the default test settings, the markers and the
// static reference a test gives.
#pragma once

#include <string>

#include "webdriver_client.hpp"

namespace vx40b::factory::testing {

struct ProjectMeta {
  std::string name;
  std::string client;
  std::string operator_name;
  std::string lot;
};

// A key marker at (x, y) on the membrane, with its contact or null.
inline Json key_marker(const std::string& id, double x, double y, Json contact) {
  return Json{{"id", id}, {"kind", "button"}, {"name", id}, {"x", x}, {"y", y}, {"contact", std::move(contact)}};
}

// An LED marker named `name` at (x, y), on the pins of its contact.
inline Json led_marker(const std::string& id, const std::string& name, double x, double y, int pin_a, int pin_b) {
  return Json{{"id", id},
              {"kind", "led"},
              {"name", name},
              {"x", x},
              {"y", y},
              {"contact", {{"kind", "led"}, {"pin_a", pin_a}, {"pin_b", pin_b}}}};
}

inline Json project_file(const ProjectMeta& meta, Json markers, Json static_pairs = Json::array()) {
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"200\" viewBox=\"0 0 300 200\">"
      "<rect width=\"300\" height=\"200\" rx=\"16\" fill=\"#dee2e6\"/></svg>";
  return Json{
      {"schemaVersion", 1},
      {"meta",
       {{"name", meta.name},
        {"client", meta.client},
        {"operator", meta.operator_name},
        {"lot", meta.lot},
        {"notes", ""},
        {"createdAt", "2026-12-14T08:00:00.000Z"},
        {"updatedAt", "2026-12-14T08:00:00.000Z"}}},
      {"config",
       {{"sensitivity", 64}, {"buzzer", 100}, {"capacitive", false}, {"dutTimeoutS", 30}, {"detectAutoSkipMs", 2000}}},
      {"image", {{"dataUrl", "data:image/svg+xml;base64," + base64(svg)}, {"width", 300}, {"height", 200}}},
      {"markers", std::move(markers)},
      {"reference", {{"static", std::move(static_pairs)}}}};
}

}  // namespace vx40b::factory::testing
