#include "app_context.hpp"

#include <string>

#include "app_updater.hpp"
#include "events.hpp"
#include "factory_config.hpp"

namespace vx40b::factory {

appshell::Config app_config() {
  appshell::Config config;
  config.page_scheme = PAGE_SCHEME;
  config.page_host = PAGE_HOST;
  config.ipc_scheme = IPC_SCHEME;
  config.bridge_global = BRIDGE_GLOBAL;
  config.message_handler = MESSAGE_HANDLER;
  config.product_name = "VX40B Factory";
  config.package_name = "vx40b-factory";
  config.version = build::VERSION;
  config.identifier = "com.quorvane.vx40b-factory";
  // Two windows would compete for the one tester.
  config.single_instance = true;
  config.description = "VX40B Factory - production test application for the QUORVANE VX40B keypad/LED tester";
  config.authors = {"Quorvane <factory@quorvane.com>"};

  appshell::WindowConfig main;
  main.label = MAIN_WINDOW;
  main.title = "VX40B Factory";
  main.url = "index.html";
  main.width = 1400;
  main.height = 900;
  main.min_width = 1100;
  main.min_height = 700;
  // The page guards a close through the window's frame like File > Quit
  // (unsaved changes, a running series or firmware update); a page that
  // does not answer within 3 s does not keep the window open.
  main.page_confirms_close = true;
  main.close_hold_timeout = std::chrono::milliseconds(3000);
  config.windows = {main};
  // The operator page animates little (dialogs fading in, the tab
  // indicator): painted by the processor it comes up as fast and holds
  // about half the web process's memory that composited layers take on a
  // station without a GPU driver.
  config.accelerated_compositing = false;

  // The page scheme serves the embedded assets too.
  const std::string page_origin = std::string(PAGE_SCHEME) + "://" + PAGE_HOST;
  const std::string ipc_origin = std::string(IPC_SCHEME) + "://localhost";
  config.csp = {
      {"default-src", {"'self'"}},
      {"connect-src", {"'self'", std::string(IPC_SCHEME) + ":", ipc_origin}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "blob:", std::string(PAGE_SCHEME) + ":", page_origin}},
      {"font-src", {"'self'", "data:"}},
  };
  // MUI injects its styles at run time; a hash in style-src would switch
  // 'unsafe-inline' off.
  config.csp_hash_exempt = {"style-src"};

  config.capabilities = {{
      "main-capability",
      {MAIN_WINDOW},
      {
          {"core:default", {}},
          {"core:window:allow-close", {}},
          {"dialog:allow-message", {}},
          {"dialog:allow-open", {}},
          {"dialog:allow-save", {}},
          {"log:allow-log", {}},
          {"opener:allow-open-url", {"mailto:*", "tel:*", "http://*", "https://*"}},
          {"opener:allow-reveal-item-in-dir", {}},
          {"process:allow-exit", {}},
          {"process:allow-restart", {}},
          {"updater:allow-check", {}},
          {"updater:allow-download", {}},
          {"updater:allow-install", {}},
          {"updater:allow-download-and-install", {}},
      },
  }};

  config.updater.endpoints = {"https://" + std::string(build::UPDATE_HOST) + "/dist/vx40b/factory/latest.json"};
  config.updater.pubkey = build::UPDATE_PUBKEY;
  apply_update_test_settings(config.updater);

  // The frame log is what a page that falls behind gives up first.
  config.events.droppable = DROPPABLE_EVENTS;

#if VX40B_DEV_SERVER
  // Hot reload inside the real window: the page comes from the development
  // server, whose origin the bridge then answers as well.
  config.trusted_origins.push_back(build::DEV_SERVER_ORIGIN);
  config.content_origin = build::DEV_SERVER_ORIGIN;
#endif

  if (const auto* icon = factory_icons().find("/32x32.png")) {
    config.window_icon_png = appshell::decompress(*icon).value_or("");
  }
  return config;
}

tl::expected<appshell::Context, std::string> build_app_context() {
  return appshell::make_context(app_config(), factory_assets());
}

}  // namespace vx40b::factory
