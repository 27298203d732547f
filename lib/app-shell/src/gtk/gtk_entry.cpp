// The backend's side of the two entry points that depend on the platform.
#include "appshell/app.hpp"
#include "core/platform.hpp"
#include "gtk/gtk_services.hpp"

namespace appshell {

tl::expected<App, std::string> Builder::build(Context context) {
  return build_with(std::move(context), detail::make_gtk_platform());
}

bool automation_available() { return APPSHELL_AUTOMATION != 0; }

tl::expected<Context, std::string> make_context(Config config, AssetTable assets) {
  const std::string transport = detail::bridge_transport(config.message_handler);
  return detail::make_context_for(std::move(config), std::move(assets), transport);
}

}  // namespace appshell
