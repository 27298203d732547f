// Native file open/save dialogs and message dialogs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appshell/plugin.hpp"

namespace appshell::dialog {

struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileOptions {
  std::string title;
  std::vector<Filter> filters;
  std::string default_path;  // a folder, a file name or a full path
  bool multiple = false;     // open only
  bool directory = false;    // open only
};

enum class MessageKind { info, warning, error };

// Dialogs answer through their callbacks on the main thread.
class Service {
 public:
  virtual ~Service() = default;
  // nullopt when cancelled.
  virtual void open(const std::string& window, const FileOptions& options,
                    std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void save(const std::string& window, const FileOptions& options,
                    std::function<void(std::optional<std::string>)> done) = 0;
  virtual void message(const std::string& window, const std::string& title,
                       const std::string& text, MessageKind kind, std::function<void()> done) = 0;
};

// Plugin "dialog"; without a service it uses the platform's.
std::unique_ptr<Plugin> plugin(std::shared_ptr<Service> service = nullptr);

}  // namespace appshell::dialog
