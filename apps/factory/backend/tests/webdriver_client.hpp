// A small WebDriver client for the window tests: a WebKitWebDriver of its own
// on a free port, one session running the application, elements found by CSS
// or XPath, clicks, typed keys, texts and scripts.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appshell/json.hpp"
#include "child_process.hpp"

namespace vx40b::factory::testing {

using appshell::Json;

inline int free_tcp_port() {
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
inline std::optional<Json> webdriver_request(const std::string& method, const std::string& url, const Json* body,
                                             long seconds) {
  CURL* curl = curl_easy_init();
  std::string answer;
  std::string text = body ? appshell::to_text(*body) : "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  Json parsed = Json::parse(answer, nullptr, false);
  return parsed.is_discarded() ? std::nullopt : std::optional<Json>(parsed);
}

// Retries `step` until it gives a value or the deadline passes.
template <class Step>
auto poll_for(std::chrono::milliseconds limit, Step step) -> decltype(step()) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto value = step();
    if (value || std::chrono::steady_clock::now() > deadline) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class WebDriverSession {
 public:
  // The driver gets `env`; the application it starts inherits it.
  WebDriverSession(const std::string& driver_binary, std::vector<std::string> env) {
    port_ = free_tcp_port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    pid_ = spawn({driver_binary, "--port=" + std::to_string(port_), "--host=127.0.0.1"}, std::move(env), nullptr);
  }
  ~WebDriverSession() {
    if (!session_.empty()) webdriver_request("DELETE", base_ + "/session/" + session_, nullptr, 20);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  bool ready() {
    return poll_for(std::chrono::seconds(30), [&]() -> std::optional<bool> {
             auto status = webdriver_request("GET", base_ + "/status", nullptr, 5);
             if (status && (*status)["value"].value("ready", false)) return true;
             return std::nullopt;
           }).has_value();
  }

  bool start(const std::string& binary) {
    Json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
    // Session creation hangs when the program does not allow automation.
    auto answer = webdriver_request("POST", base_ + "/session", &capabilities, 90);
    if (!answer || !(*answer)["value"].contains("sessionId")) return false;
    session_ = (*answer)["value"]["sessionId"];
    return true;
  }

  std::optional<Json> call(const std::string& method, const std::string& path, const Json* body = nullptr,
                           long seconds = 30) {
    return webdriver_request(method, base_ + "/session/" + session_ + path, body, seconds);
  }

  // The first element matching now; nullopt when there is none.
  std::optional<std::string> find(const std::string& strategy, const std::string& selector) {
    Json query = {{"using", strategy}, {"value", selector}};
    auto answer = call("POST", "/element", &query);
    if (!answer || !(*answer)["value"].is_object() || (*answer)["value"].empty()) return std::nullopt;
    auto& value = (*answer)["value"];
    if (value.contains("error")) return std::nullopt;
    return value.begin().value().get<std::string>();
  }
  std::optional<std::string> css(const std::string& selector) { return find("css selector", selector); }
  std::optional<std::string> xpath(const std::string& selector) { return find("xpath", selector); }

  // Waits for the element, then clicks it; false when it never appeared or the click failed.
  bool click(const std::string& strategy, const std::string& selector,
             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto element = poll_for(limit, [&] { return find(strategy, selector); });
    if (!element) return false;
    const Json empty = Json::object();
    auto answer = call("POST", "/element/" + *element + "/click", &empty);
    return answer && !((*answer)["value"].is_object() && (*answer)["value"].contains("error"));
  }

  bool type(const std::string& element, const std::string& text) {
    const Json body = {{"text", text}};
    auto answer = call("POST", "/element/" + element + "/value", &body);
    return answer && !((*answer)["value"].is_object() && (*answer)["value"].contains("error"));
  }

  // The element's text; nullopt when it is not there.
  std::optional<std::string> text(const std::string& strategy, const std::string& selector) {
    const std::string lookup = strategy == "xpath"
                                   ? "document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, "
                                     "null).singleNodeValue"
                                   : "document.querySelector(arguments[0])";
    auto value = execute("const e = " + lookup + "; return e ? e.textContent : null;", Json::array({selector}));
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }

  // Waits until the element's text equals `expected`; gives the last text seen.
  std::string wait_text(const std::string& strategy, const std::string& selector, const std::string& expected,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string last;
    poll_for(limit, [&]() -> std::optional<bool> {
      last = text(strategy, selector).value_or("");
      return last == expected ? std::optional<bool>(true) : std::nullopt;
    });
    return last;
  }

  std::optional<Json> execute(const std::string& script, const Json& args = Json::array()) {
    const Json body = {{"script", script}, {"args", args}};
    auto answer = call("POST", "/execute/sync", &body);
    if (!answer) return std::nullopt;
    return (*answer)["value"];
  }

 private:
  int port_ = 0;
  std::string base_;
  pid_t pid_ = -1;
  std::string session_;
};

}  // namespace vx40b::factory::testing
