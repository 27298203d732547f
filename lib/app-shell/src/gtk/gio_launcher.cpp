// Opening URLs and revealing files through GIO and the desktop's file
// manager; nothing goes through a shell.
#include <gio/gio.h>

#include <filesystem>

#include "appshell/opener.hpp"

namespace appshell::opener {
namespace {

// Takes ownership of the error and frees it after copying the text, so callers must not use it
// again.
std::string take_message(GError* error) {
  std::string message = error ? error->message : "unknown error";
  if (error) {
    g_error_free(error);
  }
  return message;
}

class GioLauncher : public Launcher {
 public:
  tl::expected<void, std::string> open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      return tl::unexpected("cannot open " + uri + ": " + take_message(error));
    }
    return {};
  }

  tl::expected<void, std::string> reveal(const std::string& path) override {
    std::filesystem::path item(path);
    std::error_code ec;
    if (!item.is_absolute()) {
      return tl::unexpected("cannot reveal " + path + ": not an absolute path");
    }
    // With the error code passed in, a failed lookup does not throw and counts as missing.
    if (!std::filesystem::exists(item, ec)) {
      return tl::unexpected("cannot reveal " + path + ": no such file or folder");
    }
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string item_uri = uri;
    g_free(uri);

    // The file manager selects the item; without one, open its folder.
    GError* error = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
      // The "^as" format reads strings up to the closing null pointer.
      const char* uris[] = {item_uri.c_str(), nullptr};
      // Blocks the calling thread for at most 3000 milliseconds before the folder is tried
      // instead.
      GVariant* result = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
      g_object_unref(bus);
      if (result) {
        g_variant_unref(result);
        return {};
      }
    }
    // Set by a failed bus connection or a failed call. Neither is reported, since opening the
    // folder may still succeed.
    if (error) {
      g_error_free(error);
    }
    // For "/home/x/a.txt" this opens "/home/x", without selecting the item.
    GFile* folder = g_file_new_for_path(item.parent_path().c_str());
    char* folder_uri = g_file_get_uri(folder);
    g_object_unref(folder);
    std::string target = folder_uri;
    g_free(folder_uri);
    return open_uri(target);
  }
};

}  // namespace

std::shared_ptr<Launcher> system_launcher() { return std::make_shared<GioLauncher>(); }

}  // namespace appshell::opener
