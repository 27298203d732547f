// Platform services of the GTK backend.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "appshell/dialog.hpp"

namespace appshell::detail {

// Dialogs parented to the window that `parent` finds by label.
std::shared_ptr<dialog::Service> make_gtk_dialogs(std::function<GtkWindow*(const std::string&)> parent);

}  // namespace appshell::detail
