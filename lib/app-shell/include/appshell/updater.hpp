// Plugin "updater": for now it only holds the compiled-in update settings
// (endpoints, public key) and defines its permissions; it answers no command
// yet, so the page's update calls end in "command ... not found".
#pragma once

#include <memory>

#include "appshell/config.hpp"
#include "appshell/plugin.hpp"

namespace appshell::updater {

// The settings the plugin was set up with (from the context).
UpdaterSettings settings(const AppHandle& app);

std::unique_ptr<Plugin> plugin();

}  // namespace appshell::updater
