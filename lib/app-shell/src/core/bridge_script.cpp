// The script every page of the application gets at document start: the one
// global through which the page reaches native code.
#include <string>
#include <string_view>

#include "appshell/json.hpp"
#include "core/core.hpp"

namespace appshell::detail {

// Fills four placeholders in a fixed script. The name, key and version go in as JSON string
// literals, so a quote or backslash in them cannot end the string early; the transport goes in
// raw, as it must be a JavaScript expression that yields a function. make_context_for hashes the
// finished text for the policy, so any change made to it after that would leave the hash without a
// match.
std::string bridge_script(std::string_view transport, std::string_view global, std::string_view key,
                          std::string_view version) {
  // What the page's own scripts do later cannot change what is captured
  // here: the transport, the key and the JSON functions.
  std::string script = R"JS((function () {
  'use strict';
  var name = @GLOBAL@;
  if (Object.prototype.hasOwnProperty.call(window, name)) { return; }
  var post = @TRANSPORT@;
  var key = @KEY@;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var listeners = new Map();
  var registering = new Map();
  var nextId = 1;
  function invoke(command, args) {
    var text;
    try {
      text = stringify({ key: key, cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    var sent;
    try {
      sent = Promise.resolve(post(text));
    } catch (e) {
      return Promise.reject(String(e));
    }
    return sent.then(function (reply) {
      var answer = parse(reply);
      if (answer.ok) { return answer.value; }
      throw answer.error;
    });
  }
  // The native side sends an event only while the page listens to it.
  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return Promise.reject('listen needs a handler function');
    }
    var event_name = String(event);
    var handlers = listeners.get(event_name);
    if (!handlers) {
      handlers = new Map();
      listeners.set(event_name, handlers);
      var asked = invoke('plugin:event|listen', { event: event_name });
      registering.set(event_name, asked);
      asked.then(function () {
        if (registering.get(event_name) === asked) { registering.delete(event_name); }
      }, function () {
        if (registering.get(event_name) === asked) { registering.delete(event_name); }
        if (listeners.get(event_name) === handlers) { listeners.delete(event_name); }
      });
    }
    var id = nextId++;
    handlers.set(id, handler);
    function unlisten() {
      var current = listeners.get(event_name);
      if (!current || !current.delete(id)) { return; }
      if (current.size === 0) {
        listeners.delete(event_name);
        invoke('plugin:event|unlisten', { event: event_name }).catch(function () {});
      }
    }
    return (registering.get(event_name) || Promise.resolve()).then(function () {
      return unlisten;
    }, function (error) {
      handlers.delete(id);
      throw error;
    });
  }
  // One batch from the native side; the next comes once this returns.
  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var event_name = batch[i][0];
      var handlers = listeners.get(event_name);
      if (!handlers) { continue; }
      var list = Array.from(handlers.values());
      for (var j = 0; j < list.length; j++) {
        try {
          list[j]({ event: event_name, payload: batch[i][1] });
        } catch (e) {
          console.error(e);
        }
      }
    }
  }
  Object.defineProperty(window, name, {
    value: Object.freeze({ invoke: invoke, listen: listen, version: @VERSION@, inShell: true, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
  // Each placeholder must occur in the script: with at equal to npos, std::string::replace throws
  // std::out_of_range. One call replaces one occurrence, so a placeholder written twice would need
  // two calls.
  auto replace = [&script](std::string_view placeholder, std::string_view value) {
    auto at = script.find(placeholder);
    script.replace(at, placeholder.size(), value);
  };
  replace("@GLOBAL@", to_text(Json(std::string(global))));
  // Code, not a string: the bridge calls it with one JSON text. It may return a promise or a plain
  // value, since Promise.resolve takes both, but the result must be the reply's JSON text.
  replace("@TRANSPORT@", transport);
  replace("@KEY@", to_text(Json(std::string(key))));
  replace("@VERSION@", to_text(Json(std::string(version))));
  return script;
}

std::string delivery_function(std::string_view global) {
  std::string body = "window.";
  body += global;
  body += "&&window.";
  body += global;
  body += ".__deliver(JSON.parse(batch));";
  return body;
}

}  // namespace appshell::detail
