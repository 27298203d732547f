// The real application driven through WebKitWebDriver: the start page's
// button makes one round trip to the back end, and a screenshot is kept; the
// page's bridge connects to a simulated tester and starts a measurement.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "appshell/json.hpp"
#include "child_process.hpp"
#include "tester_firmware_version.hpp"
#include "vx40b/sim/tester_simulator.hpp"

namespace vx40b::factory {
namespace {

using appshell::Json;
using namespace std::chrono_literals;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One WebDriver request; nullopt when the driver did not answer in time.
std::optional<Json> request(const std::string& method, const std::string& url, const Json* body, long seconds) {
  CURL* curl = curl_easy_init();
  std::string answer;
  std::string text = body ? appshell::to_text(*body) : "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    return std::nullopt;
  }
  Json parsed = Json::parse(answer, nullptr, false);
  return parsed.is_discarded() ? std::nullopt : std::optional<Json>(parsed);
}

// Retries `step` until it gives a value or the deadline passes.
template <class Step>
auto poll(std::chrono::seconds limit, Step step) -> decltype(step()) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto value = step();
    if (value || std::chrono::steady_clock::now() > deadline) return value;
    std::this_thread::sleep_for(100ms);
  }
}

class Driver {
 public:
  Driver() {
    port_ = free_port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    auto env = testing::environment({}, {});
    pid_ = testing::spawn({DRIVER_BINARY, "--port=" + std::to_string(port_), "--host=127.0.0.1"}, env, nullptr);
  }
  ~Driver() {
    if (!session_.empty()) request("DELETE", base_ + "/session/" + session_, nullptr, 20);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() {
    return poll(30s, [&]() -> std::optional<bool> {
             auto status = request("GET", base_ + "/status", nullptr, 5);
             if (status && (*status)["value"].value("ready", false)) return true;
             return std::nullopt;
           }).has_value();
  }
  bool start(const std::string& binary) {
    Json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
    // Session creation hangs when the program does not allow automation.
    auto answer = request("POST", base_ + "/session", &capabilities, 90);
    if (!answer || !(*answer)["value"].contains("sessionId")) return false;
    session_ = (*answer)["value"]["sessionId"];
    return true;
  }
  std::optional<Json> call(const std::string& method, const std::string& path, const Json* body = nullptr) {
    return request(method, base_ + "/session/" + session_ + path, body, 30);
  }
  std::optional<std::string> find(const std::string& css) {
    Json query = {{"using", "css selector"}, {"value", css}};
    auto answer = call("POST", "/element", &query);
    if (!answer || !(*answer)["value"].is_object() || (*answer)["value"].empty()) return std::nullopt;
    auto& value = (*answer)["value"];
    if (value.contains("error")) return std::nullopt;
    return value.begin().value().get<std::string>();
  }

 private:
  int port_ = 0;
  std::string base_;
  pid_t pid_ = -1;
  std::string session_;
};

TEST(WebDriver, StartPageButtonMakesARoundTrip) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  ASSERT_TRUE(std::filesystem::exists(DRIVER_BINARY)) << "WebKitWebDriver (webkit2gtk-driver) is missing";
  Driver driver;
  ASSERT_TRUE(driver.ready()) << "the driver did not come up";
  ASSERT_TRUE(driver.start(APP_BINARY)) << "no session (is automation allowed?)";

  auto button = poll(30s, [&] { return driver.find("[data-testid=\"roundtrip-button\"]"); });
  ASSERT_TRUE(button) << "the start page's button never appeared";
  const Json empty = Json::object();
  auto clicked = driver.call("POST", "/element/" + *button + "/click", &empty);
  ASSERT_TRUE(clicked);

  auto text = poll(30s, [&]() -> std::optional<std::string> {
    auto result = driver.find("[data-testid=\"roundtrip-result\"]");
    if (!result) return std::nullopt;
    auto answer = driver.call("GET", "/element/" + *result + "/text");
    if (!answer || !(*answer)["value"].is_string() || (*answer)["value"].get<std::string>().empty()) {
      return std::nullopt;
    }
    return (*answer)["value"].get<std::string>();
  });
  ASSERT_TRUE(text) << "no answer appeared";
  EXPECT_EQ(*text, "Bundled tester firmware " + to_string(TESTER_FIRMWARE_VERSION));

  auto shot = driver.call("GET", "/screenshot");
  ASSERT_TRUE(shot && (*shot)["value"].is_string());
  const std::string encoded = (*shot)["value"];
  std::vector<unsigned char> png(encoded.size());
  std::size_t size = 0;
  ASSERT_EQ(sodium_base642bin(png.data(), png.size(), encoded.c_str(), encoded.size(), nullptr, &size, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_GT(size, 8u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  std::filesystem::create_directories(ARTIFACT_DIR);
  std::ofstream(std::string(ARTIFACT_DIR) + "/factory-window.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(size));
}

TEST(WebDriver, PageBridgeConnectsToATesterAndMeasures) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  sim::Options options;
  options.keypad.leds = {{3, 7}};
  auto tester = sim::TesterSimulator::start(options);
  ASSERT_TRUE(tester) << tester.error();
  (*tester)->insert_keypad();

  Driver driver;
  ASSERT_TRUE(driver.ready()) << "the driver did not come up";
  ASSERT_TRUE(driver.start(APP_BINARY)) << "no session (is automation allowed?)";
  ASSERT_TRUE(poll(30s, [&] { return driver.find("#root"); })) << "the page never loaded";

  // Everything through window.__VX40B_SHELL__, as the operator interface does.
  const Json script = {
      {"script", R"js(
        const [port, done] = arguments;
        const shell = window.__VX40B_SHELL__;
        const seen = [];
        shell.listen('device-event', (e) => seen.push(e.payload))
          .then(() => shell.invoke('connect', { port }))
          .then((info) => shell.invoke('mes_static').then((r) => [info, r]))
          .then(([info, r]) => {
            const wait = (n) => seen.some((p) => p.kind === 'static_measure') || n === 0
              ? done({ ok: true, info, result: r, events: seen })
              : setTimeout(() => wait(n - 1), 50);
            wait(100);
          }, (error) => done({ ok: false, error }));
      )js"},
      {"args", {(*tester)->port_path()}}};
  auto answer = driver.call("POST", "/execute/async", &script);
  ASSERT_TRUE(answer);
  const Json& value = (*answer)["value"];
  ASSERT_TRUE(value.value("ok", false)) << value.dump();
  EXPECT_EQ(value["info"]["port"], (*tester)->port_path());
  EXPECT_TRUE(value["result"].is_null());

  // The driver hands objects back with their keys in an order of its own.
  const nlohmann::json expected_pairs = nlohmann::json::parse(
      R"([{"pin_a":3,"state_a":"LED_A","pin_b":7,"state_b":"LED_C","vdrop_ab":20,"vdrop_ba":-20}])");
  bool measured = false;
  for (const auto& event : value["events"]) {
    if (event["kind"] == "static_measure") {
      measured = nlohmann::json::parse(event["payload"]["pairs"].dump()) == expected_pairs;
    }
  }
  EXPECT_TRUE(measured) << value["events"].dump();
  auto received = (*tester)->received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().code, code_of(Endpoint::MesStatic));
}

}  // namespace
}  // namespace vx40b::factory
