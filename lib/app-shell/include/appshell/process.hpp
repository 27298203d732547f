// Plugin "process": exit with a code, restart with the same arguments.
#pragma once

#include <memory>

#include "appshell/plugin.hpp"

namespace appshell::process {

std::unique_ptr<Plugin> plugin();

}  // namespace appshell::process
