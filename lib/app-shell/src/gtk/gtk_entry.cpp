// The backend's side of the two entry points that depend on the platform.
#include "appshell/app.hpp"
#include "core/platform.hpp"

namespace appshell {

tl::expected<App, std::string> Builder::build(Context context) {
  return build_with(std::move(context), detail::make_platform());
}

tl::expected<Context, std::string> make_context(Config config, AssetTable assets) {
  return detail::make_context_for(std::move(config), assets, detail::bridge_transport());
}

}  // namespace appshell
