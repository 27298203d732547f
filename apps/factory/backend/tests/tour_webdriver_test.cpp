// The guided tour's veil in the real window, on its last step (the File menu
// at the window's top left): the window's far corners are dimmed like the rest
// of the veil. A window-wide spread shadow left WebKitGTK's bottom right corner
// bright, which chromium's screenshots never showed. The window's screenshot is
// read pixel by pixel and compared with the same window once the tour has ended.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webdriver_client.hpp"

namespace vx40b::factory {
namespace {

using namespace std::chrono_literals;
using testing::button;
using testing::click_xpath;
using testing::Driver;
using testing::Json;
using testing::poll;
using testing::wait_text;

using Rgb = std::array<int, 3>;

struct Point {
  int x;
  int y;
};

// The colours of a PNG file at the given points; empty when the file cannot
// be read or a point lies outside it.
std::vector<Rgb> colours_at(const std::string& png, const std::vector<Point>& points) {
  GError* error = nullptr;
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> image(gdk_pixbuf_new_from_file(png.c_str(), &error),
                                                              g_object_unref);
  if (!image) {
    ADD_FAILURE() << png << ": " << (error ? error->message : "unreadable");
    if (error) g_error_free(error);
    return {};
  }
  const int width = gdk_pixbuf_get_width(image.get());
  const int height = gdk_pixbuf_get_height(image.get());
  const int stride = gdk_pixbuf_get_rowstride(image.get());
  const int channels = gdk_pixbuf_get_n_channels(image.get());
  const guchar* bytes = gdk_pixbuf_read_pixels(image.get());
  std::vector<Rgb> colours;
  for (const Point& p : points) {
    if (p.x < 0 || p.y < 0 || p.x >= width || p.y >= height) {
      ADD_FAILURE() << png << " (" << width << "x" << height << ") has no pixel at " << p.x << "," << p.y;
      return {};
    }
    const guchar* at = bytes + p.y * stride + p.x * channels;
    colours.push_back({at[0], at[1], at[2]});
  }
  return colours;
}

// The window's size in screenshot pixels.
std::optional<Point> viewport(Driver& driver) {
  auto size = driver.script(
      "return [Math.round(innerWidth * devicePixelRatio), Math.round(innerHeight * devicePixelRatio)];");
  if (!size || !size->is_array() || size->size() != 2) return std::nullopt;
  return Point{(*size)[0].get<int>(), (*size)[1].get<int>()};
}

// Waits until nothing moves, no notification is shown (one fades in at the
// bottom right when the demo connects) and exactly `dialogs` dialogs are open,
// then until the window has painted that: two screenshots then differ only by
// the tour.
bool still(Driver& driver, int dialogs) {
  const bool quiet = poll(30s, [&]() -> std::optional<bool> {
                       auto shown = driver.script(
                           "return [document.querySelector('[data-testid=\"notification\"]') === null,"
                           " document.querySelectorAll('[role=\"dialog\"]').length];");
                       return shown && *shown == Json::array({true, dialogs}) && testing::settled(driver)
                                  ? std::optional(true)
                                  : std::nullopt;
                     }).has_value();
  if (!quiet) return false;
  auto painted = driver.execute_async(
      "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
      Json::array());
  return painted && (*painted)["value"] == true;
}

TEST(TourWindow, DimsTheWholeWindowAroundTheFileMenu) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string shots = std::string(ARTIFACT_DIR) + "/tour-window-";

  // A first start: the welcome dialog offers the tour.
  Driver driver({"VX40B_UPDATE_CHECK=off"});
  ASSERT_TRUE(driver.ready()) << "the driver did not come up";
  ASSERT_TRUE(driver.start(APP_BINARY)) << "no session (is automation allowed?)";
  ASSERT_TRUE(poll(30s, [&] { return driver.find("[data-tour=\"status-bar\"]"); })) << "no page";
  ASSERT_TRUE(click_xpath(driver, "//*[@role='dialog']" + button("Take the tour with the demo keypad")));
  const std::string step = "[role='dialog'] .MuiTypography-overline";
  ASSERT_EQ(wait_text(driver, step, "Step 1 / 10"), "Step 1 / 10");
  for (int n = 2; n <= 10; ++n) {
    const std::string expected = "Step " + std::to_string(n) + " / 10";
    ASSERT_TRUE(click_xpath(driver, "//*[@role='dialog']" + button("Next"))) << "no Next before " << expected;
    ASSERT_EQ(wait_text(driver, step, expected), expected);
  }

  // The highlight and its cut-out of the veil stand on the File button.
  ASSERT_TRUE(poll(20s, [&]() -> std::optional<bool> {
    auto placed = driver.script(
        "const box = (e) => { const r = e?.getBoundingClientRect(); return r ? [r.x, r.y, r.width, r.height] : null; };"
        "const file = box(document.querySelector('[data-tour=\"file-menu\"]'));"
        "const high = box(document.querySelector('[data-testid=\"tour-highlight\"]'));"
        "const cut = box(document.querySelector('[data-testid=\"tour-cutout\"]'));"
        "if (!file || !high || !cut) return false;"
        "const want = [file[0] - 6, file[1] - 6, file[2] + 12, file[3] + 12];"
        "return [high, cut].every((b) => b.every((v, i) => Math.abs(v - want[i]) < 0.5));");
    return placed && *placed == true ? std::optional(true) : std::nullopt;
  })) << "the highlight never reached the File button";
  ASSERT_TRUE(still(driver, 1)) << "the window did not settle with the tour's card alone";
  auto size = viewport(driver);
  ASSERT_TRUE(size);
  auto highlight = driver.script(
      "const r = document.querySelector('[data-testid=\"tour-highlight\"]').getBoundingClientRect();"
      "return [r.right * devicePixelRatio, r.bottom * devicePixelRatio];");
  ASSERT_TRUE(highlight);
  const std::string touring = shots + "file-menu.png";
  ASSERT_TRUE(driver.screenshot(touring));

  // The same window without the tour.
  ASSERT_TRUE(click_xpath(driver, "//*[@role='dialog']" + button("Finish")));
  ASSERT_TRUE(poll(10s, [&]() -> std::optional<bool> {
    auto veil = driver.script("return document.querySelector('[data-testid=\"tour-veil\"]') !== null;");
    return veil && *veil == false ? std::optional(true) : std::nullopt;
  })) << "the veil stayed after Finish";
  ASSERT_TRUE(still(driver, 0)) << "the window did not settle without a dialog";
  const std::string plain = shots + "ended.png";
  ASSERT_TRUE(driver.screenshot(plain));

  // The window's other three corners, 2 px inside it (the top left one is the
  // File button's, under the highlight), its middle and its left edge: all far
  // from the highlight and its 3 px outline.
  const int w = size->x;
  const int h = size->y;
  const std::vector<Point> points = {{2, h - 3}, {w - 3, 2}, {w - 3, h - 3}, {w / 2, h / 2}, {2, h / 2}};
  const char* const names[] = {"bottom left", "top right", "bottom right", "middle", "left edge"};
  for (const Point& p : points) {
    ASSERT_TRUE(p.x > (*highlight)[0].get<double>() + 10 || p.y > (*highlight)[1].get<double>() + 10)
        << p.x << "," << p.y << " is next to the highlight";
  }
  const auto dimmed = colours_at(touring, points);
  const auto undimmed = colours_at(plain, points);
  ASSERT_EQ(dimmed.size(), points.size());
  ASSERT_EQ(undimmed.size(), points.size());
  // Half-transparent black over the window: every channel at half its value.
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(dimmed[i][c], undimmed[i][c] / 2.0, 2.0)
          << names[i] << " (" << points[i].x << "," << points[i].y << ") channel " << c << ": " << dimmed[i][c]
          << " in the tour, " << undimmed[i][c] << " without it";
    }
  }
}

}  // namespace
}  // namespace vx40b::factory
