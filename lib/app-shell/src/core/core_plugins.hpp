// The shell's own command modules: app, window and event.
#pragma once

#include <memory>
#include <vector>

#include "appshell/plugin.hpp"

namespace appshell::detail {

std::vector<std::unique_ptr<Plugin>> core_plugins();

}  // namespace appshell::detail
