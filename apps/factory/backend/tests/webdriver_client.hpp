// A small WebDriver client for the tests of the real window: it starts
// WebKitWebDriver on a free port, opens a session on the application and
// sends the few commands the tests use.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appshell/json.hpp"
#include "child_process.hpp"
#include "vx40b/test_support.hpp"

namespace vx40b::factory::testing {

using appshell::Json;

inline int free_port() {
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

// A free port that no other test's driver on this machine holds for as long
// as the lease lives. The kernel may hand the same free port to two tests that
// ask at once; each lease binds an abstract local socket named after its port,
// which only one process can hold and which goes with the process.
class PortLease {
 public:
  explicit PortLease(const std::function<int()>& pick = free_port) {
    for (int attempt = 0; attempt < 100 && lock_ < 0; ++attempt) {
      const int candidate = pick();
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un name{};
      name.sun_family = AF_UNIX;
      const std::string label = "vx40b-test-port-" + std::to_string(candidate);
      std::memcpy(name.sun_path + 1, label.data(), label.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + label.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&name), length) == 0) {
        lock_ = fd;
        port_ = candidate;
      } else {
        ::close(fd);
      }
    }
  }
  ~PortLease() {
    if (lock_ >= 0) ::close(lock_);
  }
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  int port() const { return port_; }

 private:
  int lock_ = -1;
  int port_ = 0;
};

// One WebDriver request; nullopt when the driver did not answer in time.
inline std::optional<Json> request(const std::string& method, const std::string& url, const Json* body, long seconds) {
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

using test_support::read_file;

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Retries `step` until it gives a value or the deadline passes.
template <class Step>
auto poll(std::chrono::seconds limit, Step step) -> decltype(step()) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto value = step();
    if (value || std::chrono::steady_clock::now() > deadline) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class Driver {
 public:
  // `home` holds the program's storage; a test that restarts the program
  // passes the first driver's on to the next.
  explicit Driver(std::vector<std::string> extra_env = {},
                  std::shared_ptr<const XdgHome> home = std::make_shared<const XdgHome>())
      : home_(std::move(home)), env_(environment({}, home_->variables(extra_env))) {
    launch();
  }
  ~Driver() {
    if (!session_.empty()) request("DELETE", base_ + "/session/" + session_, nullptr, 20);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const std::shared_ptr<const XdgHome>& home() const { return home_; }

  // Waits for the driver's status; a driver that could not listen on its
  // port (something outside these tests took it meanwhile) is started again
  // on another.
  bool ready() {
    int restarts = 0;
    return poll(std::chrono::seconds(30), [&]() -> std::optional<bool> {
             if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
               pid_ = -1;
               if (restarts++ < 3) launch();
               return std::nullopt;
             }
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
  // The application the driver started from `binary`.
  std::optional<pid_t> app_pid(const std::string& binary) const {
    for (const auto& [child, name] : children_of(pid_)) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
      if (!ec && std::filesystem::equivalent(exe, binary, ec)) return child;
    }
    return std::nullopt;
  }
  // Runs an asynchronous script (its last argument is the callback).
  std::optional<Json> execute_async(const std::string& body, const Json& args) {
    const Json request_body = {{"script", body}, {"args", args}};
    return call("POST", "/execute/async", &request_body);
  }
  std::optional<std::string> find(const std::string& css) {
    Json query = {{"using", "css selector"}, {"value", css}};
    return element(query);
  }
  std::optional<std::string> find_xpath(const std::string& xpath) {
    Json query = {{"using", "xpath"}, {"value", xpath}};
    return element(query);
  }
  bool click(const std::string& element) { return click_refusal(element).empty(); }
  // What the driver said when it did not click `element`; empty when it did.
  std::string click_refusal(const std::string& element) {
    const Json empty = Json::object();
    auto answer = call("POST", "/element/" + element + "/click", &empty);
    if (!answer) return "the driver did not answer";
    const Json& value = (*answer)["value"];
    if (value.is_null()) return {};
    return value.is_object() ? value.value("error", std::string("?")) + ": " + value.value("message", std::string())
                             : value.dump();
  }
  std::optional<std::string> text(const std::string& element) {
    auto answer = call("GET", "/element/" + element + "/text");
    if (!answer || !(*answer)["value"].is_string()) return std::nullopt;
    return (*answer)["value"].get<std::string>();
  }
  // Runs a synchronous script; nullopt on a script error, whose text then
  // stays in last_script_error().
  std::optional<Json> script(const std::string& body, Json args = Json::array()) {
    Json request_body = {{"script", body}, {"args", std::move(args)}};
    auto answer = call("POST", "/execute/sync", &request_body);
    if (!answer) {
      last_script_error_ = "the driver did not answer";
      return std::nullopt;
    }
    if (const Json& value = (*answer)["value"]; value.is_object() && value.contains("error")) {
      last_script_error_ = value.value("error", std::string("?")) + ": " + value.value("message", std::string());
      return std::nullopt;
    }
    return (*answer)["value"];
  }
  const std::string& last_script_error() const { return last_script_error_; }
  // Gives the window this outer size; false when the driver refused.
  bool resize(int width, int height) {
    const Json body = {{"width", width}, {"height", height}};
    auto answer = call("POST", "/window/rect", &body);
    return answer && (*answer)["value"].is_object() && !(*answer)["value"].contains("error");
  }
  // Saves the window's screenshot as PNG; false when the driver gave none.
  bool screenshot(const std::string& path) {
    auto shot = call("GET", "/screenshot");
    if (!shot || !(*shot)["value"].is_string()) return false;
    const std::string encoded = (*shot)["value"];
    std::vector<unsigned char> png(encoded.size());
    std::size_t size = 0;
    if (sodium_base642bin(png.data(), png.size(), encoded.c_str(), encoded.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        size < 8 || std::string(png.begin() + 1, png.begin() + 4) != "PNG") {
      return false;
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(size));
    return true;
  }

 private:
  std::optional<std::string> element(const Json& query) {
    auto answer = call("POST", "/element", &query);
    if (!answer || !(*answer)["value"].is_object() || (*answer)["value"].empty()) return std::nullopt;
    auto& value = (*answer)["value"];
    if (value.contains("error")) return std::nullopt;
    return value.begin().value().get<std::string>();
  }

  void launch() {
    port_ = std::make_unique<PortLease>();
    base_ = "http://127.0.0.1:" + std::to_string(port_->port());
    pid_ = spawn({DRIVER_BINARY, "--port=" + std::to_string(port_->port()), "--host=127.0.0.1"}, env_, nullptr);
  }

  // Declared first, so it goes last, after the driver and its program.
  std::shared_ptr<const XdgHome> home_;
  std::vector<std::string> env_;
  std::unique_ptr<PortLease> port_;
  std::string base_;
  pid_t pid_ = -1;
  std::string session_;
  std::string last_script_error_;
};

// Waits until no transition or finite animation runs in the page (a menu or
// dialog still growing in): a click on it before that can miss what it aims
// at on a busy machine. Endless animations (a pulsing marker) do not count.
inline bool settled(Driver& driver) {
  return poll(std::chrono::seconds(20), [&]() -> std::optional<bool> {
           auto running = driver.script(
               "return document.getAnimations().filter((a) => a.playState === 'running' && "
               "a.effect?.getTiming().iterations !== Infinity).length;");
           return running && *running == 0 ? std::optional<bool>(true) : std::nullopt;
         })
      .has_value();
}

// The key that names an element in WebDriver's answers and arguments.
inline const std::string ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// Moves the mouse to (dx, dy) from the element's centre, then does the
// pointer actions `then` (a press, say). Only once nothing moves and nothing
// (a fading menu or dialog) lies over that point, since a raw pointer action
// goes to whatever is on top.
inline bool point_at(Driver& driver, const std::string& element, int dx, int dy, const Json& then = Json::array()) {
  const Json target = {{ELEMENT_KEY, element}};
  const bool uncovered = settled(driver) &&
                         poll(std::chrono::seconds(20), [&]() -> std::optional<bool> {
                           auto hit = driver.script(
                               "const [e, dx, dy] = arguments; const r = e.getBoundingClientRect();"
                               "const hit = document.elementFromPoint(r.x + r.width / 2 + dx, r.y + r.height / 2 + dy);"
                               "return hit !== null && e.contains(hit);",
                               Json::array({target, dx, dy}));
                           return hit && *hit == true ? std::optional(true) : std::nullopt;
                         }).has_value();
  if (!uncovered) return false;
  Json actions = Json::array(
      {{{"type", "pointerMove"}, {"duration", 0}, {"origin", target}, {"x", dx}, {"y", dy}}});
  for (const Json& action : then) actions.push_back(action);
  const Json body = {{"actions",
                      {{{"type", "pointer"},
                        {"id", "mouse"},
                        {"parameters", {{"pointerType", "mouse"}}},
                        {"actions", actions}}}}};
  auto answer = driver.call("POST", "/actions", &body);
  return answer && (*answer)["value"].is_null();
}

// The XPath of the button labelled `label`.
inline std::string button(const std::string& label) { return "//button[normalize-space(.)='" + label + "']"; }

// The element's text content; nullopt while there is no such element.
inline std::optional<std::string> text_of(Driver& driver, const std::string& css) {
  auto value = driver.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                             Json::array({css}));
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The element's text as shown (lines as the layout breaks them), without
// trailing white space; nullopt while there is no such element.
inline std::optional<std::string> shown_text(Driver& driver, const std::string& css) {
  auto value = driver.script("const e = document.querySelector(arguments[0]); return e ? e.innerText.trimEnd() : null;",
                             Json::array({css}));
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Waits until the element's text content is `expected`; gives the last text seen.
inline std::string wait_text(Driver& driver, const std::string& css, const std::string& expected,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::string last;
  poll(limit, [&]() -> std::optional<bool> {
    last = text_of(driver, css).value_or("");
    return last == expected ? std::optional<bool>(true) : std::nullopt;
  });
  return last;
}

// Clicks the element at `xpath` once it is there, nothing on the page is
// moving and its place has stayed the same between two looks (a menu that
// still grows in moves its items, and a click aimed at one then lands beside
// it). When it never was, says what stood in the way the last time.
inline ::testing::AssertionResult click_xpath(Driver& driver, const std::string& xpath,
                                              std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::optional<Json> last;
  std::string obstacle = "nothing was looked at";
  const bool clicked =
      poll(limit, [&]() -> std::optional<bool> {
        auto seen = driver.script(
            "const e = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, "
            "null).singleNodeValue;"
            "if (!e) return {missing: true};"
            "const moving = document.getAnimations().filter((a) => a.playState === 'running' && "
            "a.effect?.getTiming().iterations !== Infinity).map((a) => (a.animationName || a.transitionProperty || "
            "'animation') + ' on ' + (a.effect?.target?.className?.baseVal ?? a.effect?.target?.className ?? '?'));"
            "const r = e.getBoundingClientRect();"
            "return {moving, place: [r.x, r.y, r.width, r.height], disabled: e.disabled === true};",
            Json::array({xpath}));
        if (!seen || !seen->is_object()) {
          obstacle = "the page did not answer the look (" + driver.last_script_error() + ")";
          last.reset();
          return std::nullopt;
        }
        if (seen->value("missing", false)) {
          obstacle = "there was no such element";
          last.reset();
          return std::nullopt;
        }
        if (const auto& moving = (*seen)["moving"]; !moving.empty()) {
          obstacle = "the page was moving: " + moving.dump();
          last.reset();
          return std::nullopt;
        }
        const Json place = (*seen)["place"];
        const bool still = last == place;
        last = place;
        if (!still) {
          obstacle = "it had not stayed in one place: " + place.dump();
          return std::nullopt;
        }
        auto element = driver.find_xpath(xpath);
        if (!element) {
          obstacle = "the driver did not find it";
          return std::nullopt;
        }
        const std::string refusal = driver.click_refusal(*element);
        if (refusal.empty()) return true;
        obstacle = "the click was refused" + std::string(seen->value("disabled", false) ? " (disabled)" : "") + ": " +
                   refusal;
        return std::nullopt;
      }).has_value();
  if (clicked) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no click on " << xpath << " within " << limit.count()
                                       << " s; the last time " << obstacle;
}

// Chooses `item` in the menu behind the button `menu`. The menu closes
// when an item is chosen, so a menu still open afterwards means the click
// went astray, and it is repeated.
inline bool choose(Driver& driver, const std::string& menu, const std::string& item) {
  const std::string entry = "//li[@role='menuitem' and normalize-space(.)='" + item + "']";
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!driver.find_xpath(entry) && !click_xpath(driver, button(menu))) return false;
    if (!poll(std::chrono::seconds(10), [&] { return driver.find_xpath(entry); })) continue;
    if (!click_xpath(driver, entry)) return false;
    if (poll(std::chrono::seconds(10), [&]() -> std::optional<bool> {
          return driver.find_xpath(entry) ? std::nullopt : std::optional<bool>(true);
        })) {
      return true;
    }
  }
  return false;
}

// Answers the welcome dialog of a first start ("I have an VX40B, skip") when
// the window shows it; call it once the page is there. False when the dialog
// stayed. A web storage kept from an earlier start shows none.
inline bool skip_welcome(Driver& driver) {
  // The welcome dialog comes once the window is drawn: wait for the page's
  // mark that its start is complete before looking for it.
  const bool started = poll(std::chrono::seconds(30), [&]() -> std::optional<bool> {
                         auto marks = driver.script("return performance.getEntriesByName('vx40b:complete').length;");
                         return marks && marks->is_number() && *marks > 0 ? std::optional<bool>(true) : std::nullopt;
                       }).has_value();
  if (!started) return false;
  auto skip = driver.find_xpath("//*[@role='dialog']//button[normalize-space()='I have an VX40B, skip']");
  if (!skip) return true;
  // It takes clicks once it has faded in.
  if (!settled(driver) || !driver.click(*skip)) return false;
  return poll(std::chrono::seconds(10), [&]() -> std::optional<bool> {
           auto open = driver.script("return document.querySelectorAll('[role=\"dialog\"]').length;");
           return open && *open == 0 ? std::optional<bool>(true) : std::nullopt;
         })
      .has_value();
}

// Opens the driver's session on the program and waits for the operator
// interface, past the welcome dialog of a first start.
inline ::testing::AssertionResult open_operator_window(Driver& driver) {
  if (!driver.ready()) return ::testing::AssertionFailure() << "the driver did not come up";
  if (!driver.start(APP_BINARY)) return ::testing::AssertionFailure() << "no session (is automation allowed?)";
  if (!poll(std::chrono::seconds(30), [&] { return driver.find("[data-tour=\"status-bar\"]"); })) {
    return ::testing::AssertionFailure() << "the operator interface never appeared";
  }
  if (!skip_welcome(driver)) return ::testing::AssertionFailure() << "the welcome dialog stayed";
  return ::testing::AssertionSuccess();
}

// Chooses the entry that reads `label` in the status bar's port selector.
// The list closes when an entry is chosen, and the selector then shows it;
// a list still open or another entry shown means the click went astray, and
// it is repeated.
inline bool choose_port(Driver& driver, const std::string& label) {
  const std::string selector = "//*[@data-testid='port-select']//*[@role='combobox']";
  const std::string entry = "//li[@role='option' and normalize-space(.)='" + label + "']";
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!driver.find_xpath(entry) && !click_xpath(driver, selector)) return false;
    if (!poll(std::chrono::seconds(10), [&] { return driver.find_xpath(entry); })) continue;
    if (!click_xpath(driver, entry)) return false;
    const bool chosen = poll(std::chrono::seconds(10), [&]() -> std::optional<bool> {
                          if (driver.find_xpath(entry)) return std::nullopt;
                          auto shown = driver.script(
                              "return document.evaluate(arguments[0], document, null, "
                              "XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue?.textContent ?? null;",
                              Json::array({selector}));
                          return shown && *shown == label ? std::optional<bool>(true) : std::nullopt;
                        }).has_value();
    if (chosen) return true;
  }
  return false;
}

// Connects the program to the tester on `port` through the page's bridge,
// as the port selector does, whether or not the port is listed (a simulated
// tester's pseudo-terminal is on no system list; choose_port takes the
// selector's own path for a program started with it in VX40B_SIM_PORTS).
// The port the connection reports, or what went wrong.
inline std::string connect_through_page(Driver& driver, const std::string& port) {
  auto answer = driver.execute_async(
      "const [port, done] = arguments; window.__VX40B_SHELL__.invoke('connect', { port })"
      ".then((info) => done(info.port), (e) => done('failed: ' + JSON.stringify(e)));",
      Json::array({port}));
  if (!answer) return "no answer from the driver";
  const Json& value = (*answer)["value"];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace vx40b::factory::testing
