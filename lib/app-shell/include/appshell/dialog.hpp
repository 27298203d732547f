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

// Where a file dialog begins. Never the program's working directory: with
// no default path, or one that is not absolute (a page often gives a file
// name only), it begins in `documents` (the user's documents folder, else
// the home folder), and a save dialog keeps the name as its suggestion.
struct StartPlace {
  std::string folder;  // shown first
  std::string file;    // open: an existing file to select there (then it is in `folder`)
  std::string name;    // save: the suggested file name
};
StartPlace start_place(const FileOptions& options, bool save, const std::string& documents);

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
