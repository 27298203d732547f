// The script every page of the application gets at document start: the one
// global through which the page reaches native code.
#include <string>
#include <string_view>

#include "appshell/json.hpp"
#include "core/core.hpp"

namespace appshell::detail {

std::string bridge_script(std::string_view post_expression, std::string_view version) {
  std::string script = R"JS((function () {
  'use strict';
  if (window.__VX40B_SHELL__) { return; }
  var post = function (text) { return POST_EXPRESSION; };
  var listeners = new Map();
  var nextId = 1;
  function invoke(name, args) {
    var text;
    try {
      text = JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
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
      var answer = JSON.parse(reply);
      if (answer.ok) { return answer.value; }
      throw answer.error;
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return Promise.reject('listen needs a handler function');
    }
    var name = String(event);
    var id = nextId++;
    if (!listeners.has(name)) { listeners.set(name, new Map()); }
    listeners.get(name).set(id, handler);
    return Promise.resolve(function unlisten() {
      var handlers = listeners.get(name);
      if (handlers) {
        handlers.delete(id);
        if (handlers.size === 0) { listeners.delete(name); }
      }
    });
  }
  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var name = batch[i][0];
      var handlers = listeners.get(name);
      if (!handlers) { continue; }
      var list = Array.from(handlers.values());
      for (var j = 0; j < list.length; j++) {
        try {
          list[j]({ event: name, payload: batch[i][1] });
        } catch (e) {
          console.error(e);
        }
      }
    }
  }
  Object.defineProperty(window, '__VX40B_SHELL__', {
    value: Object.freeze({ invoke: invoke, listen: listen, version: VERSION, inShell: true, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
  auto replace = [&script](std::string_view key, std::string_view value) {
    auto at = script.find(key);
    script.replace(at, key.size(), value);
  };
  replace("POST_EXPRESSION", post_expression);
  replace("VERSION", to_text(Json(std::string(version))));
  return script;
}

}  // namespace appshell::detail
