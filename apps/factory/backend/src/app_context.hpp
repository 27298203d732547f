// The application's compiled-in configuration: window, policy, permissions,
// updater settings and the embedded page.
#pragma once

#include <tl/expected.hpp>

#include "appshell/config.hpp"

namespace vx40b::factory {

// The embedded page (generated from apps/factory/dist at build time).
appshell::AssetTable factory_assets();
// The application icons (from apps/factory/backend/icons).
appshell::AssetTable factory_icons();

// The configuration as written here, before the shell derives its context.
appshell::Config app_config();

tl::expected<appshell::Context, std::string> build_app_context();

}  // namespace vx40b::factory
