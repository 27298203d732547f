// Naming threads, so that ps, top and gdb show what each one is for.
#pragma once

#include <string>

namespace taskrt::detail {

// Names the calling thread (cut to what the platform keeps); failures are
// ignored.
void set_current_thread_name(const std::string& name);

}  // namespace taskrt::detail
