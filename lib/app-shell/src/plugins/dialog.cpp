#include "appshell/dialog.hpp"

#include <filesystem>

namespace appshell::dialog {

StartPlace start_place(const FileOptions& options, bool save, const std::string& documents) {
  namespace fs = std::filesystem;
  StartPlace place{documents, {}, {}};
  const fs::path path(options.default_path);
  std::error_code ec;
  if (path.empty()) return place;
  if (!path.is_absolute()) {
    const auto name = path.filename();
    if (save && !name.empty() && name != "." && name != "..") place.name = name.string();
    return place;
  }
  if (fs::is_directory(path, ec)) {
    place.folder = path.string();
    return place;
  }
  if (fs::is_directory(path.parent_path(), ec)) place.folder = path.parent_path().string();
  if (save) {
    place.name = path.filename().string();
  } else if (fs::is_regular_file(path, ec) && place.folder == path.parent_path().string()) {
    place.file = path.string();
  }
  return place;
}

namespace {

// Options left out become empty text or false. A filter may omit its name, but extensions has no
// fallback here. One bad filter entry fails the whole call, because the throw discards the options
// read so far.
FileOptions read_options(const CommandCall& call) {
  FileOptions options;
  options.title = optional_argument<std::string>(call.args, call.command, "title").value_or("");
  options.default_path = optional_argument<std::string>(call.args, call.command, "default_path").value_or("");
  options.multiple = optional_argument<bool>(call.args, call.command, "multiple").value_or(false);
  options.directory = optional_argument<bool>(call.args, call.command, "directory").value_or(false);
  if (auto filters = optional_argument<Json>(call.args, call.command, "filters")) {
    if (!filters->is_array()) {
      throw ArgumentError(call.command, "filters", "expected an array");
    }
    for (const auto& entry : *filters) {
      if (!entry.is_object()) {
        throw ArgumentError(call.command, "filters", "expected objects with name and extensions");
      }
      Filter filter;
      filter.name = optional_argument<std::string>(entry, call.command, "name").value_or("");
      filter.extensions = argument<std::vector<std::string>>(entry, call.command, "extensions");
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

// The match is exact: "warning" is accepted, "Warning" is refused.
MessageKind read_kind(const CommandCall& call) {
  auto kind = optional_argument<std::string>(call.args, call.command, "kind").value_or("info");
  if (kind == "info") return MessageKind::info;
  if (kind == "warning") return MessageKind::warning;
  if (kind == "error") return MessageKind::error;
  throw ArgumentError(call.command, "kind", "unknown kind " + kind + " (info, warning or error)");
}

class DialogPlugin : public Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  std::string name() const override { return "dialog"; }

  std::vector<Command> commands() override {
    return {
        {"open", "dialog:allow-open",
         [this](CommandCall& call) {
           auto options = read_options(call);
           // Copied by value because the callback may run after this handler has returned and its
           // options are gone.
           bool multiple = options.multiple;
           service_->open(call.window, options,
                          [resolver = call.resolver, multiple](std::optional<std::vector<std::string>> paths) {
                            // No value and an empty list both answer null, which also keeps
                            // front() below from reading an empty vector.
                            if (!paths || paths->empty()) {
                              resolver.resolve(nullptr);
                            } else if (multiple) {
                              // With multiple set, script gets an array even for one path: ["/a"]
                              // here, plain "/a" in the branch below.
                              resolver.resolve(*paths);
                            } else {
                              resolver.resolve(paths->front());
                            }
                          });
         }},
        {"save", "dialog:allow-save",
         [this](CommandCall& call) {
           auto options = read_options(call);
           // read_options is shared with open, so flags sent by the caller are cleared before
           // saving.
           options.multiple = false;
           options.directory = false;
           service_->save(call.window, options, [resolver = call.resolver](std::optional<std::string> path) {
             path ? (void)resolver.resolve(*path) : (void)resolver.resolve(nullptr);
           });
         }},
        {"message", "dialog:allow-message",
         [this](CommandCall& call) {
           auto text = argument<std::string>(call.args, call.command, "message");
           auto title = optional_argument<std::string>(call.args, call.command, "title").value_or("");
           service_->message(call.window, title, text, read_kind(call),
                             [resolver = call.resolver] { resolver.resolve(nullptr); });
         }},
    };
  }

  std::vector<std::string> permissions() const override {
    return {"dialog:allow-open", "dialog:allow-save", "dialog:allow-message"};
  }
  std::vector<PermissionSet> permission_sets() const override {
    return {{"dialog:default", {"dialog:allow-open", "dialog:allow-save", "dialog:allow-message"}}};
  }

  // A service given to the constructor replaces the shared one; otherwise the shared one is
  // adopted. The handlers read service_ through this at call time, so commands() may run before
  // setup.
  void setup(const AppHandle&, Services& services) override {
    if (service_) {
      services.dialogs = service_;
    } else {
      service_ = services.dialogs;
    }
  }

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace

std::unique_ptr<Plugin> plugin(std::shared_ptr<Service> service) {
  return std::make_unique<DialogPlugin>(std::move(service));
}

}  // namespace appshell::dialog
