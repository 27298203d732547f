// Naming threads, for the platform's tools (ps, top, gdb).
#pragma once

#include <string>
#include <string_view>

namespace vx40b::detail {

// The longest prefix of `name` that the platform keeps as a thread name.
std::string fit_thread_name(std::string_view name);

// Names the calling thread; failures are ignored.
void set_current_thread_name(const std::string& name);

}  // namespace vx40b::detail
