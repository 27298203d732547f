// The JSON value type of the shell's API (commands, events, settings).
#pragma once

#include <nlohmann/json.hpp>

namespace appshell {

// Ordered: the back end's records have a fixed key order on the wire.
using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on,
// because the text ends up in the page either way.
std::string to_text(const Json& value);

}  // namespace appshell
