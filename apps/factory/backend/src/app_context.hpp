// The application's compiled-in configuration: window, policy, permissions,
// updater settings and the embedded page.
#pragma once

#include <tl/expected.hpp>

#include "appshell/config.hpp"

namespace vx40b::factory {

// The one window; it owns the tester connection.
inline constexpr const char* MAIN_WINDOW = "main";

// What the page and the system see of the shell: the page is served from
// vx40b://app/, reaches native code through window.__VX40B_SHELL__, whose
// bridge posts to the message handler "vx40b".
inline constexpr const char* PAGE_SCHEME = "vx40b";
inline constexpr const char* PAGE_HOST = "app";
inline constexpr const char* IPC_SCHEME = "vx40b-ipc";
inline constexpr const char* BRIDGE_GLOBAL = "__VX40B_SHELL__";
inline constexpr const char* MESSAGE_HANDLER = "vx40b";

// The embedded page (generated from apps/factory/dist at build time).
appshell::AssetTable factory_assets();
// The application icons (from apps/factory/backend/icons).
appshell::AssetTable factory_icons();

// The configuration as written here, before the shell derives its context.
appshell::Config app_config();

tl::expected<appshell::Context, std::string> build_app_context();

}  // namespace vx40b::factory
