#include "appshell/updater.hpp"

namespace appshell::updater {
namespace {

// Only the settings for now: the commands come with the update client, and
// until then a call ends in the core's "not found" instead of a fake answer.
class UpdaterPlugin : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  std::vector<Command> commands() override { return {}; }
  std::vector<std::string> permissions() const override {
    return {"updater:allow-check", "updater:allow-download", "updater:allow-install",
            "updater:allow-download-and-install"};
  }
  std::vector<PermissionSet> permission_sets() const override {
    return {{"updater:default",
             {"updater:allow-check", "updater:allow-download", "updater:allow-install",
              "updater:allow-download-and-install"}}};
  }
};

}  // namespace

UpdaterSettings settings(const AppHandle& app) { return app.context().config.updater; }

std::unique_ptr<Plugin> plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace appshell::updater
