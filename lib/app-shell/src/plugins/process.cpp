/*
 * Lets script end or restart the application through two commands. Both answer the call first and
 * then act on the application handle that came with it.
 */
#include "appshell/process.hpp"

#include <limits>

namespace appshell::process {
namespace {

class ProcessPlugin : public Plugin {
 public:
  std::string name() const override { return "process"; }

  std::vector<Command> commands() override {
    return {
        {"exit", "process:allow-exit",
         [](CommandCall& call) {
           auto code = optional_argument<long long>(call.args, call.command, "code").value_or(0);
           // Checked as long long, because the cast below would change a value such as 3000000000
           // where int has 32 bits. A missing code means 0.
           if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max()) {
             throw ArgumentError(call.command, "code", "out of range");
           }
           // Resolved before exit, as afterwards the application may no longer be there to deliver
           // the answer.
           call.resolver.resolve(nullptr);
           call.app.exit(static_cast<int>(code));
         }},
        {"restart", "process:allow-restart",
         [](CommandCall& call) {
           call.resolver.resolve(nullptr);
           call.app.restart();
         }},
    };
  }

  std::vector<std::string> permissions() const override { return {"process:allow-exit", "process:allow-restart"}; }
  std::vector<PermissionSet> permission_sets() const override {
    return {{"process:default", {"process:allow-exit", "process:allow-restart"}}};
  }
};

}  // namespace

std::unique_ptr<Plugin> plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace appshell::process
