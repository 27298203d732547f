// What the GTK backend's files share.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "appshell/dialog.hpp"
#include "core/platform.hpp"

namespace appshell::detail {

std::unique_ptr<Platform> make_gtk_platform();

// The bridge's post function over the script message handler `handler`.
std::string bridge_transport(const std::string& handler);

// Dialogs parented to the window that `parent` finds by label.
std::shared_ptr<dialog::Service> make_gtk_dialogs(std::function<GtkWindow*(const std::string&)> parent);

}  // namespace appshell::detail
