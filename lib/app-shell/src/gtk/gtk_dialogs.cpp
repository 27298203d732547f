// File and message dialogs on GTK's native file chooser.
#include <filesystem>

#include "gtk/gtk_services.hpp"

namespace appshell::detail {
namespace {

// Carries the caller's callback through GTK's untyped signal data pointer. Each dialog allocates
// one with new, and its response handler runs done and then deletes it, so nothing may use it
// after that.
template <class Done>
struct Pending {
  Done done;
};

// The user's documents folder, else the home folder.
std::string documents_folder() {
  std::error_code ec;
  if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
      documents && std::filesystem::is_directory(documents, ec)) {
    return documents;
  }
  return g_get_home_dir();
}

// Turns each filter into one GTK filter made of glob patterns. Extensions come without a dot:
// "png" gives "*.png" and then "*.PNG", while "*" stays a bare "*", which also matches names
// without a dot. An empty list adds no filter.
void add_filters(GtkFileChooser* chooser, const std::vector<dialog::Filter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    std::string label = filter.name;
    for (const auto& extension : filter.extensions) {
      std::string pattern = extension == "*" ? "*" : "*." + extension;
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
      // Patterns are case-sensitive; accept the upper-case form as well.
      std::string upper = pattern;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // A pattern with nothing to raise, such as "*" or "*.7Z", is not added a second time.
      if (upper != pattern) {
        gtk_file_filter_add_pattern(gtk_filter, upper.c_str());
      }
    }
    gtk_file_filter_set_name(gtk_filter, label.empty() ? nullptr : label.c_str());
    // The chooser takes over the new filter's floating reference, so there is no unref here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

class GtkDialogs : public dialog::Service {
 public:
  explicit GtkDialogs(std::function<GtkWindow*(const std::string&)> parent) : parent_(std::move(parent)) {}

  void open(const std::string& window, const dialog::FileOptions& options,
            std::function<void(std::optional<std::vector<std::string>>)> done) override {
    auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = !options.title.empty() ? options.title : options.directory ? "Open Folder" : "Open File";
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), parent_(window), action, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
    add_filters(chooser, options.filters);
    const auto place = dialog::start_place(options, false, documents_folder());
    if (!place.file.empty()) {
      gtk_file_chooser_set_filename(chooser, place.file.c_str());
    } else {
      gtk_file_chooser_set_current_folder(chooser, place.folder.c_str());
    }
    using Done = std::function<void(std::optional<std::vector<std::string>>)>;
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* pending = static_cast<Pending<Done>*>(data);
                       std::optional<std::vector<std::string>> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         paths.emplace();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* item = files; item; item = item->next) {
                           paths->emplace_back(static_cast<char*>(item->data));
                         }
                         g_slist_free_full(files, g_free);
                       }
                       pending->done(std::move(paths));
                       delete pending;
                       g_object_unref(dialog);
                     }),
                     new Pending<Done>{std::move(done)});
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  void save(const std::string& window, const dialog::FileOptions& options,
            std::function<void(std::optional<std::string>)> done) override {
    std::string title = options.title.empty() ? "Save File" : options.title;
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), parent_(window), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    const auto place = dialog::start_place(options, true, documents_folder());
    gtk_file_chooser_set_current_folder(chooser, place.folder.c_str());
    if (!place.name.empty()) {
      gtk_file_chooser_set_current_name(chooser, place.name.c_str());
    }
    using Done = std::function<void(std::optional<std::string>)>;
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* pending = static_cast<Pending<Done>*>(data);
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           path = name;
                           g_free(name);
                         }
                       }
                       pending->done(std::move(path));
                       delete pending;
                       g_object_unref(dialog);
                     }),
                     new Pending<Done>{std::move(done)});
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  // Shows a message with a single OK button without blocking the caller. Kinds other than error
  // and warning are shown as information.
  void message(const std::string& window, const std::string& title, const std::string& text,
               dialog::MessageKind kind, std::function<void()> done) override {
    GtkMessageType type = kind == dialog::MessageKind::error     ? GTK_MESSAGE_ERROR
                          : kind == dialog::MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
    // The text goes in through "%s" because this parameter is a printf format; a message like
    // "100% done" would otherwise be read as a conversion.
    GtkWidget* dialog = gtk_message_dialog_new(parent_(window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, GTK_BUTTONS_OK, "%s", text.c_str());
    if (!title.empty()) {
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    }
    using Done = std::function<void()>;
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
                       auto* pending = static_cast<Pending<Done>*>(data);
                       // The dialog is destroyed before done runs, so the callback can open
                       // another without the two overlapping. pending is separate heap memory and
                       // outlives the widget.
                       gtk_widget_destroy(GTK_WIDGET(self));
                       pending->done();
                       delete pending;
                     }),
                     new Pending<Done>{std::move(done)});
    gtk_widget_show(dialog);
  }

 private:
  // Asked for the window each time a dialog is made; a null result gives a dialog without a
  // parent.
  std::function<GtkWindow*(const std::string&)> parent_;
};

}  // namespace

std::shared_ptr<dialog::Service> make_gtk_dialogs(std::function<GtkWindow*(const std::string&)> parent) {
  return std::make_shared<GtkDialogs>(std::move(parent));
}

}  // namespace appshell::detail
