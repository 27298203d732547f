/*
 * Builds the updater's installer settings from the build's constants and, with the test hooks
 * compiled in, lets environment variables replace parts of them. The hooks come last in each
 * function, so a variable that is set wins over the compiled-in value. Without the hooks,
 * apply_update_test_settings does nothing.
 */
#include "app_updater.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "factory_config.hpp"

namespace vx40b::factory {

#if VX40B_UPDATER_TEST_HOOKS
namespace {

// An empty variable counts as unset, so callers need only one null check.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// Stands in for pkexec and the helper: the test's program gets the same
// fixed arguments, and any copy of the program may install.
class TestInstaller : public appshell::updater::Installer {
 public:
  explicit TestInstaller(std::string program) : program_(std::move(program)) {}
  tl::expected<void, std::string> can_install(const std::string&) const override { return {}; }
  tl::expected<void, std::string> install(const std::filesystem::path& package,
                                          const std::filesystem::path& signature) override {
    // Two ways to fail: run_program gives no result at all, or the program ran and ended with a
    // non-zero status, in which case the last line of its error output becomes the reason.
    auto result = appshell::updater::run_program({program_, package.string(), signature.string()}, std::nullopt);
    if (!result) return tl::unexpected("the update could not be installed: " + result.error());
    if (result->status != 0) {
      return tl::unexpected("the update could not be installed: " + appshell::updater::last_line(result->err));
    }
    return {};
  }

 private:
  std::string program_;
};

}  // namespace
#endif

appshell::updater::Options updater_options() {
  appshell::updater::Options options;
  appshell::updater::PackageInstallerSettings installer;
  installer.product_name = "VX40B Factory";
  installer.package = build::PACKAGE_NAME;
  installer.program = build::PROGRAM_PATH;
  installer.helper = build::UPDATE_HELPER_PATH;
  options.installer = appshell::updater::package_installer(std::move(installer));
#if VX40B_UPDATER_TEST_HOOKS
  if (const char* ca = env("VX40B_TEST_UPDATE_CA")) {
    std::ifstream in(ca);
    std::ostringstream pem;
    pem << in.rdbuf();
    options.extra_ca_pem = pem.str();
  }
  // Replaces the package installer set above; the two are not combined.
  if (const char* program = env("VX40B_TEST_UPDATE_INSTALL")) {
    options.installer = std::make_shared<TestInstaller>(program);
  }
#endif
  return options;
}

void apply_update_test_settings([[maybe_unused]] appshell::UpdaterSettings& settings) {
#if VX40B_UPDATER_TEST_HOOKS
  // The whole endpoint list is replaced, so the compiled-in address is not tried as a fallback.
  if (const char* endpoint = env("VX40B_TEST_UPDATE_ENDPOINT")) settings.endpoints = {endpoint};
  if (const char* pubkey = env("VX40B_TEST_UPDATE_PUBKEY")) settings.pubkey = pubkey;
#endif
}

}  // namespace vx40b::factory
