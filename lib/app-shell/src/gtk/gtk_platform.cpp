// The GTK 3 / WebKitGTK backend: windows, web views, the page scheme, the
// command bridge, event delivery and browser automation.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "appshell/log.hpp"
#include "appshell/opener.hpp"
#include "core/core.hpp"
#include "gtk/gtk_services.hpp"

namespace appshell::detail {

// The message handler as the page's main world sees it at document start.
// The native side answers every call with the reply's message text (see
// on_script_message), so the answer is the rejection's message; a rejection
// that does not carry an answer (always a JSON object) stays a rejection.
std::string bridge_transport(const std::string& handler) {
  return "(function (handler) {"
         " function answer(error) {"
         "  var text = error && error.message;"
         "  if (typeof text === 'string' && text[0] === '{') { return text; }"
         "  throw error;"
         " }"
         " return function (text) { return handler.postMessage(text).then(null, answer); };"
         "})(window.webkit.messageHandlers." +
         handler + ")";
}

namespace {

// The arguments this process was started with, as the kernel kept them.
std::vector<std::string> own_arguments() {
  // Reads until end of file, since the command line may be longer than one buffer. If the file
  // can't be opened, the result is an empty list, which callers must expect.
  std::string all;
  // Opened close-on-exec: another thread may be starting a child meanwhile.
  if (int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      all.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  std::vector<std::string> args;
  std::string current;
  // Each argument ends in a NUL byte, so "app\0--automation\0" becomes {"app", "--automation"}. An
  // empty argument is kept as an empty string, which leaves the positions of the others unchanged.
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::exchange(current, {}));
    } else {
      current.push_back(c);
    }
  }
  return args;
}

// Only a build with automation, started with --automation, is driven.
bool automation_requested() {
#if APPSHELL_AUTOMATION
  auto args = own_arguments();
  // The search skips the program's own name. The check for an empty list keeps the start from
  // passing the end when the arguments could not be read.
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--automation") != args.end();
#else
  return false;
#endif
}

// Only an absolute path in the variable counts; an unset, empty or relative one falls back to the
// home directory. With HOME=/home/u and no XDG_CACHE_HOME, ".cache" gives /home/u/.cache.
std::string env_or_home(const char* name, const char* fallback) {
  if (const char* value = std::getenv(name); value && value[0] == '/') {
    return value;
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/" + fallback;
}

// Keeps the page's pending reply alive until it is answered; GObject
// references are dropped on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  ~PendingReply() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(data));
          return G_SOURCE_REMOVE;
        },
        reply, nullptr);
  }
};

class GtkPlatform;

// One window with its web view. Signal handlers get a raw pointer to it as their data, so its
// address must stay the same from create_view until on_destroy has disconnected them from the
// content manager and the web view.
struct View {
  GtkPlatform* owner = nullptr;
  ViewId id = 0;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Last geometry reported to the core. The starting values can't match a real event, so the first
  // configure event reports both size and position.
  int x = INT_MIN, y = INT_MIN, width = -1, height = -1;
};

class GtkPlatform : public Platform {
 public:
  ~GtkPlatform() override {
    *alive_ = false;
    {
      std::lock_guard lock(tasks_mutex_);
      if (tasks_scheduled_) {
        g_source_remove(tasks_source_);
      }
    }
    for (guint source : signal_sources_) {
      g_source_remove(source);
    }
    if (loop_) {
      g_main_loop_unref(loop_);
    }
    if (context_) {
      g_object_unref(context_);
    }
    if (application_) {
      g_object_unref(application_);
    }
  }

  // Must come before start(). The environment is cleaned before GTK and WebKit get to read it, and
  // a failed display connection is returned as an error text instead of ending the process.
  tl::expected<void, std::string> init() override {
    // WebKit opens its remote inspector's loopback port, through which a
    // driver runs every command, whenever these are set. Only automation
    // may have it; nothing else, not even our children, gets them.
    automation_ = automation_requested();
    if (!automation_) {
      g_unsetenv("WEBKIT_INSPECTOR_SERVER");
      g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      return tl::unexpected(display && *display ? "cannot open display " + std::string(display)
                                                : std::string("cannot open display (DISPLAY is not set)"));
    }
    // Ctrl+C or a polite kill takes the normal way out, so that destroyed
    // listeners still close what they hold. Installed before WebKit starts
    // any process, so no early signal finds the default action.
    for (int signal : {SIGINT, SIGTERM}) {
      // GLib calls on_signal from the main loop, not from inside the signal handler, so it may
      // destroy windows and allocate memory. The exit code follows the shell's habit of 128 plus
      // the signal number: 130 for SIGINT, 143 for SIGTERM.
      signal_sources_.push_back(g_unix_signal_add_full(
          G_PRIORITY_DEFAULT, signal, &GtkPlatform::on_signal, new SignalExit{this, 128 + signal},
          +[](gpointer exit) { delete static_cast<SignalExit*>(exit); }));
    }
    return {};
  }

  tl::expected<void, std::string> start(Core& core) override {
    core_ = &core;
    const auto& config = core.context().config;
    g_set_prgname(config.package_name.c_str());
    g_set_application_name(config.product_name.c_str());
    // WM_CLASS, which the desktop file's StartupWMClass names.
    gdk_set_program_class(config.package_name.c_str());
    // The icon installed under the package's name in the hicolor theme,
    // unless the program carries its own.
    gtk_window_set_default_icon_name(config.package_name.c_str());
    if (!config.window_icon_png.empty()) {
      set_default_icon(config.window_icon_png);
    }
    if (config.single_instance && hand_over_to_running_instance(config)) {
      log::info("appshell::window", config.product_name + " is running already: its window was raised");
      return {};  // no window: the loop ends at once
    }

    WebKitWebsiteDataManager* data = nullptr;
    if (config.ephemeral_storage) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      std::string base = env_or_home("XDG_DATA_HOME", ".local/share") + "/" + config.package_name + "/webview";
      std::string cache = env_or_home("XDG_CACHE_HOME", ".cache") + "/" + config.package_name + "/webview";
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const std::string& page_scheme = config.page_scheme;
    const std::string& ipc_scheme = config.ipc_scheme;
    webkit_web_context_register_uri_scheme(context_, page_scheme.c_str(), &GtkPlatform::on_page_request, this,
                                           nullptr);
    webkit_web_context_register_uri_scheme(context_, ipc_scheme.c_str(), &GtkPlatform::on_ipc_request, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme.c_str());

    // A driver's session brings its own window: the one the configuration
    // names first, controlled by the driver. Nothing else is opened, so one
    // window gets the events and owns what the application keeps for it.
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkPlatform::on_automation_started), this);
      log::info("appshell::window", "waiting for the automation session to open the window");
      return {};
    }

    for (const auto& window : config.windows) {
      create_view(window, false);
    }
    return {};
  }

  int run_loop() override {
    // The loop ends when the last window is destroyed, so with no window to wait for it would
    // never return. Under automation an empty list is normal, because the window comes only with
    // the driver's session.
    if (views_.empty() && !automation_) {
      return exit_code_;
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    return exit_code_;
  }

  // May be called from any thread. Tasks gather in one list and share one idle source, so ten
  // posts before the loop gets around to them cost a single wake-up, and they run in the order
  // posted. Default priority is used because the usual idle priority would let redraws and input
  // hold them back.
  void post(std::function<void()> task) override {
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
    if (!tasks_scheduled_) {
      tasks_scheduled_ = true;
      // The id is stored while the lock is held. run_tasks needs the same lock, so it can't clear
      // the flag before the id is in place.
      tasks_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkPlatform::run_tasks, this, nullptr);
    }
  }

  // Runs the task once on the main loop after the delay; a negative delay counts as zero. No
  // source id is kept, so the timer can outlive the platform. It therefore holds its own share of
  // the alive flag and skips the task if the platform is gone.
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    struct Delayed {
      std::shared_ptr<bool> alive;
      std::function<void()> task;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())),
        +[](gpointer data) -> gboolean {
          auto* delayed = static_cast<Delayed*>(data);
          if (*delayed->alive) {
            delayed->task();
          }
          return G_SOURCE_REMOVE;
        },
        new Delayed{alive_, std::move(task)}, +[](gpointer data) { delete static_cast<Delayed*>(data); });
  }

  void deliver_events(ViewId id, const std::string& batch, std::function<void()> done) override {
    View* view = find_view(id);
    const char* uri = view ? webkit_web_view_get_uri(view->web) : nullptr;
    if (!uri || !core_->context().trusts(uri)) {
      post(std::move(done));
      return;
    }
    if (delivery_body_.empty()) {
      delivery_body_ = delivery_function(core_->context().config.bridge_global);
    }
    // The call ends when the page's handlers have run the batch: that is the
    // page's acknowledgement, and the next batch may go. The batch goes as
    // the argument of one unchanging function body, which the engine
    // compiles once.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(batch.c_str()));
    GVariant* packed = g_variant_ref_sink(g_variant_dict_end(&arguments));
    auto* pending = new PendingDelivery{alive_, std::move(done)};
    webkit_web_view_call_async_javascript_function(view->web, delivery_body_.c_str(),
                                                   static_cast<gssize>(delivery_body_.size()), packed, nullptr,
                                                   nullptr, nullptr, &GtkPlatform::on_delivered, pending);
    g_variant_unref(packed);
  }

  void close_window(const std::string& label) override {
    for (auto* view : with_label(label)) {
      // Takes the same road as the close button: on_delete runs and the core may refuse. quit()
      // destroys windows without asking.
      gtk_window_close(GTK_WINDOW(view->window));
    }
  }

  bool set_window_title(const std::string& label, const std::string& title) override {
    auto views = with_label(label);
    for (auto* view : views) {
      gtk_window_set_title(GTK_WINDOW(view->window), title.c_str());
    }
    // False tells the caller that no open window has this label.
    return !views.empty();
  }

  std::optional<std::string> window_title(const std::string& label) override {
    auto views = with_label(label);
    if (views.empty()) {
      return std::nullopt;
    }
    const char* title = gtk_window_get_title(GTK_WINDOW(views.front()->window));
    // An open window without a title gives an empty string, while nullopt is kept for an unknown
    // label.
    return title ? std::string(title) : std::string();
  }

  std::optional<std::pair<int, int>> window_inner_size(const std::string& label) override {
    auto views = with_label(label);
    if (views.empty()) {
      return std::nullopt;
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(views.front()->window), &width, &height);
    return std::pair{width, height};
  }

  bool toggle_maximize(const std::string& label) override {
    auto views = with_label(label);
    for (auto* view : views) {
      GtkWindow* window = GTK_WINDOW(view->window);
      gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
    }
    return !views.empty();
  }

  // Closes all windows without asking the core for leave and makes code the result of run_loop.
  // The code is stored first, because destroying the last window already stops the loop.
  void quit(int code) override {
    exit_code_ = code;
    std::vector<GtkWidget*> windows;
    for (auto& view : views_) {
      // The widgets are collected first because each gtk_widget_destroy runs on_destroy, which
      // erases from views_ and would invalidate an iterator over it.
      windows.push_back(view->window);
    }
    for (auto* window : windows) {
      gtk_widget_destroy(window);
    }
    // Needed when there was no window to destroy, as under automation before a session begins.
    // After the last on_destroy the loop has been told to quit already, and a second call does no
    // harm.
    if (views_.empty() && loop_) {
      g_main_loop_quit(loop_);
    }
  }

  std::string exec_again() override {
    // The new program registers the same name: it must find it free, not
    // still held by this process until the bus notices it went.
    release_instance_name();
    auto args = own_arguments();
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // After an update the package manager has replaced the program file:
    // start the file now at the program's path, not the old image that
    // /proc/self/exe still refers to.
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    if (!ec && ::access(path.c_str(), X_OK) == 0) ::execv(path.c_str(), argv.data());
    ::execv("/proc/self/exe", argv.data());
    return std::strerror(errno);
  }

  Services services() override {
    Services services;
    services.launcher = opener::system_launcher();
    // The label is looked up when a dialog opens, so a window closed in the meantime gives a null
    // parent and not a stale pointer. The lambda holds this, so the dialog service must not be
    // used after the platform is gone.
    services.dialogs = make_gtk_dialogs([this](const std::string& label) -> GtkWindow* {
      auto views = with_label(label);
      return views.empty() ? nullptr : GTK_WINDOW(views.front()->window);
    });
    return services;
  }

 private:
  // Registers the program on the session bus under its identifier. True
  // when another instance holds it: that one was asked to raise its window.
  bool hand_over_to_running_instance(const Config& config) {
    if (!g_application_id_is_valid(config.identifier.c_str())) {
      log::warn("appshell::window", "\"" + config.identifier +
                                        "\" is no application id: every start of the program opens a window");
      return false;
    }
    // A driver starts the program itself, and tests start several at once:
    // such a program neither finds the running one nor is found by others.
    const auto flags = automation_ ? G_APPLICATION_NON_UNIQUE : static_cast<GApplicationFlags>(0);
    application_ = gtk_application_new(config.identifier.c_str(), flags);
    g_signal_connect(application_, "activate", G_CALLBACK(&GtkPlatform::on_activate), this);
    GApplication* application = G_APPLICATION(application_);
    GError* error = nullptr;
    if (!g_application_register(application, nullptr, &error)) {
      log::warn("appshell::window", std::string("cannot register on the session bus (") + error->message +
                                        "): a second start of the program opens a window of its own");
      g_error_free(error);
      return false;
    }
    if (!g_application_get_is_remote(application)) {
      if (!automation_ && !g_application_get_dbus_connection(application)) {
        log::info("appshell::window", "no D-Bus session bus: a second start of the program opens a window of its own");
      }
      return false;
    }
    g_application_activate(application);
    // The request is on its way only once written; the process ends next.
    if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return true;
  }

  void release_instance_name() {
    GApplication* application = application_ ? G_APPLICATION(application_) : nullptr;
    GDBusConnection* bus = application ? g_application_get_dbus_connection(application) : nullptr;
    if (!bus || g_application_get_is_remote(application) ||
        (g_application_get_flags(application) & G_APPLICATION_NON_UNIQUE)) {
      return;
    }
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", g_application_get_application_id(application)), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (answer) {
      g_variant_unref(answer);
    } else {
      log::warn("appshell::window", std::string("cannot give up the program's name on the session bus: ") +
                                        error->message);
      g_error_free(error);
    }
  }

  // Another start of the program asks for the window.
  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    if (self->views_.empty()) {
      return;
    }
    log::info("appshell::window", "the program was started again: raising its window");
    gtk_window_present(GTK_WINDOW(self->views_.front()->window));
  }

  static void set_default_icon(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    // Closing the loader ends the decoding and reports a truncated image, so the pixbuf is taken
    // only after both steps succeed. A failure costs only a warning, and the icon name set earlier
    // stays in effect.
    bool ok = loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    if (ok) {
      gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
    } else {
      log::warn("appshell::window", std::string("window icon not usable: ") + (error ? error->message : "no PNG loader"));
    }
    if (error) {
      g_error_free(error);
    }
    if (loader) {
      g_object_unref(loader);
    }
  }

  // Travels with one script evaluation. It shares the alive flag because the evaluation may end
  // after the platform has been destroyed.
  struct PendingDelivery {
    std::shared_ptr<bool> alive;
    std::function<void()> done;
  };

  static void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingDelivery> pending(static_cast<PendingDelivery*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) {
      g_object_unref(value);
    }
    if (error) {
      g_error_free(error);
    }
    if (*pending->alive) {
      pending->done();
    }
  }

  // Ids count up from 1 and are not given out again, so the id of a closed window finds nothing
  // and not a newer window.
  View* find_view(ViewId id) {
    for (auto& view : views_) {
      if (view->id == id) {
        return view.get();
      }
    }
    return nullptr;
  }

  // Returns a separate list, so callers can loop over it while an operation changes views_.
  // create_view refuses a label that is in use.
  std::vector<View*> with_label(const std::string& label) {
    std::vector<View*> found;
    for (auto& view : views_) {
      if (view->label == label) {
        found.push_back(view.get());
      }
    }
    return found;
  }

  View* create_view(const WindowConfig& config, bool automation) {
    if (!with_label(config.label).empty()) {
      log::warn("appshell::window", "window " + config.label + " is open already");
      return nullptr;
    }
    const std::string& handler = core_->context().config.message_handler;
    auto view = std::make_unique<View>();
    view->owner = this;
    view->id = next_view_id_++;
    view->label = config.label;

    view->content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(core_->context().bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view->content, script);
    webkit_user_script_unref(script);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(view->content, signal.c_str(), G_CALLBACK(&GtkPlatform::on_script_message), view.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(view->content, handler.c_str(), nullptr);

    WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    // WebKitWebDriver's screenshots of a still page fail for a view painted
    // without compositing (WebKitGTK 2.50): a view under automation
    // composites whatever the configuration says.
    if (!core_->context().config.accelerated_compositing && !automation) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    view->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             view->content, "settings", settings, "is-controlled-by-automation",
                                             automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view->web, "decide-policy", G_CALLBACK(&GtkPlatform::on_decide_policy), view.get());
    g_signal_connect(view->web, "load-changed", G_CALLBACK(&GtkPlatform::on_load_changed), view.get());
    g_signal_connect(view->web, "web-process-terminated", G_CALLBACK(&GtkPlatform::on_web_process_ended),
                     view.get());

    view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(view->window);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web));
    g_signal_connect(view->window, "delete-event", G_CALLBACK(&GtkPlatform::on_delete), view.get());
    g_signal_connect(view->window, "destroy", G_CALLBACK(&GtkPlatform::on_destroy), view.get());
    g_signal_connect(view->window, "configure-event", G_CALLBACK(&GtkPlatform::on_configure), view.get());
    g_signal_connect(view->window, "focus-in-event", G_CALLBACK(&GtkPlatform::on_focus), view.get());
    g_signal_connect(view->window, "focus-out-event", G_CALLBACK(&GtkPlatform::on_focus), view.get());
    g_signal_connect(view->web, "notify::title", G_CALLBACK(&GtkPlatform::on_page_title), view.get());

    core_->view_opened(view->id, view->label);
    std::string uri = core_->context().window_url(config);
    webkit_web_view_load_uri(view->web, uri.c_str());
    gtk_widget_show_all(view->window);
    views_.push_back(std::move(view));
    return views_.back().get();
  }

  struct SignalExit {
    GtkPlatform* self;
    int code;
  };

  static gboolean on_signal(gpointer data) {
    auto* exit = static_cast<SignalExit*>(data);
    exit->self->quit(exit->code);
    // The source stays installed, so a later signal also goes through quit() and not to the
    // default action.
    return G_SOURCE_CONTINUE;
  }

  static gboolean run_tasks(gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(self->tasks_mutex_);
      // The list is swapped out under the lock and run without it, so a task can call post()
      // without a deadlock. The flag is already cleared by then, so what a task posts gets a new
      // source and runs in a later turn of the loop.
      tasks.swap(self->tasks_);
      self->tasks_scheduled_ = false;
    }
    for (auto& task : tasks) {
      task();
    }
    return G_SOURCE_REMOVE;
  }

  // Answers a scheme request with the whole body at once. g_bytes_new copies the body, so answer
  // may go away when this returns even though WebKit reads the stream later.
  static void finish(WebKitURISchemeRequest* request, const AssetResponse& answer) {
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                          soup_status_get_phrase(static_cast<guint>(answer.status)));
    webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The page's fetch() sees only these headers, not the response's type.
    soup_message_headers_append(headers, "Content-Type", answer.mime.c_str());
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The response takes ownership of the headers, which is why they alone are not released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    finish(request, serve_asset(self->core_->context(), webkit_uri_scheme_request_get_uri(request)));
  }

  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
    // Commands reach the core through the script message handler, so every request to this scheme
    // is answered with 404.
    finish(request, AssetResponse{404, "text/plain", "not found", {}});
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* view = static_cast<View*>(data);
    std::string text;
    if (jsc_value_is_string(value)) {
      char* chars = jsc_value_to_string(value);
      text = chars;
      g_free(chars);
    }
    const char* uri = webkit_web_view_get_uri(view->web);
    webkit_script_message_reply_ref(reply);
    auto pending = std::shared_ptr<PendingReply>(new PendingReply{reply});
    // The answer goes back as the reply's message text, which the page's
    // transport reads off the rejection; this process makes no script value
    // for it. A value reply must be made in WebKit's own script context, which
    // it lets go and makes anew after a quiet spell: made in a context of our
    // own, values corrupted the engine's string table and crashed the program
    // (within seconds under a stream of calls); held in WebKit's, they outlived
    // it and crashed the program as WebKit tore the context down.
    view->owner->core_->on_message(view->id, uri ? uri : "", text, [pending](std::string out) {
      webkit_script_message_reply_return_error_message(pending->reply, out.c_str());
    });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // Response decisions are left to WebKit's default. They must leave here, because the cast
    // below is valid only for navigation and new-window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      return FALSE;
    }
    auto* view = static_cast<View*>(data);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    bool gesture = webkit_navigation_action_is_user_gesture(action);
    // The core's rules decide from the target, whether a new window is wanted and whether the user
    // caused it. An allowed target loads in WebKit, an external one goes to the system launcher
    // while the page stays, and a blocked one is only logged.
    switch (classify_navigation(view->owner->core_->context(), target, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, gesture)) {
      case Navigation::allow:
        webkit_policy_decision_use(decision);
        return TRUE;
      case Navigation::external: {
        webkit_policy_decision_ignore(decision);
        auto launcher = view->owner->core_->services().launcher;
        if (launcher) {
          if (auto ok = opener::open_url(*launcher, target, {}); !ok) {
            log::warn("appshell::window", ok.error());
          }
        }
        return TRUE;
      }
      case Navigation::block:
        webkit_policy_decision_ignore(decision);
        log::warn("appshell::window", "blocked navigation to " + target);
        return TRUE;
    }
    return FALSE;
  }

  // Every new document starts without listeners: what the old one asked
  // for is forgotten, and so is what was queued for it.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Committed is the point where the new document replaces the old one. At the earlier load
    // events the old page is still there and its listeners still count.
    if (event == WEBKIT_LOAD_COMMITTED) {
      auto* view = static_cast<View*>(data);
      view->owner->core_->document_started(view->id);
    }
  }

  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* view = static_cast<View*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went past its memory limit"
                                                                           : "it was ended";
    log::warn("appshell::window", "the page of window \"" + view->label + "\" is gone: " + why);
    view->owner->core_->document_started(view->id);
  }

  // The close button, Alt+F4 or the window manager. TRUE keeps the window.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    // Listeners hear of the request before the core is asked for its decision. If the window may
    // close, FALSE lets GTK destroy it, which leads to on_destroy.
    view->owner->core_->window_event(view->label, {WindowEvent::Kind::close_requested});
    return view->owner->core_->close_requested(view->id) ? FALSE : TRUE;
  }

  // The single place where a view ends, whether through the close button, close_window or quit().
  // The order matters: handlers are disconnected while the View still exists, the core then closes
  // the view, the entry leaves views_, and only then do listeners hear that the window is
  // destroyed.
  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* view = static_cast<View*>(data);
    auto* self = view->owner;
    // Off the screen before the listeners close what they hold.
    gtk_widget_hide(widget);
    // Without the flush the hide request could wait in the client's buffer while slow listeners
    // run, and the window would stay visible.
    gdk_display_flush(gtk_widget_get_display(widget));
    std::string label = view->label;
    g_signal_handlers_disconnect_by_data(view->content, view);
    g_signal_handlers_disconnect_by_data(view->web, view);
    g_object_unref(view->content);
    self->core_->view_closed(view->id);
    auto it = std::find_if(self->views_.begin(), self->views_.end(),
                           [view](const std::unique_ptr<View>& v) { return v.get() == view; });
    // Holds the View until the function returns, so it outlives its entry in the list. Listeners
    // of the event below no longer find the window by its label.
    std::unique_ptr<View> gone = std::move(*it);
    self->views_.erase(it);
    self->core_->window_event(label, {WindowEvent::Kind::destroyed});
    // Checked after the listeners have run, so a window opened by one of them keeps the loop
    // going.
    if (self->views_.empty() && self->loop_) {
      g_main_loop_quit(self->loop_);
    }
  }

  // GTK sends one event for both moves and size changes, so each half is compared with the last
  // known values. A window of 800x600 dragged from x=10 to x=30 reports only a move, and a
  // repeated event reports nothing. FALSE lets GTK's own handling go on.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (event->width != view->width || event->height != view->height) {
      view->width = event->width;
      view->height = event->height;
      WindowEvent resized{WindowEvent::Kind::resized};
      resized.width = event->width;
      resized.height = event->height;
      view->owner->core_->window_event(view->label, resized);
    }
    if (event->x != view->x || event->y != view->y) {
      view->x = event->x;
      view->y = event->y;
      WindowEvent moved{WindowEvent::Kind::moved};
      moved.x = event->x;
      moved.y = event->y;
      view->owner->core_->window_event(view->label, moved);
    }
    return FALSE;
  }

  // The title bar shows the page's title, so the page can name what is open
  // without any right to set the window's title itself. An empty page title
  // (the page is being replaced) leaves the last one standing.
  static void on_page_title(WebKitWebView* web, GParamSpec*, gpointer data) {
    auto* view = static_cast<View*>(data);
    const char* title = webkit_web_view_get_title(web);
    if (title && *title) {
      gtk_window_set_title(GTK_WINDOW(view->window), title);
    }
  }

  // Serves focus-in and focus-out alike; the event's in field tells them apart.
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    WindowEvent focused{WindowEvent::Kind::focused};
    focused.focused = event->in != 0;
    view->owner->core_->window_event(view->label, focused);
    return FALSE;
  }

  // Tells the driver the application's name and version, then waits for its request for a web
  // view. The session needs the create-web-view handler, since start() opens no window under
  // automation.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    const auto& config = self->core_->context().config;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, config.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // The zeros set above stand for parts that are not there: "2.5" gives 2, 5, 0, and
    // "1.4.2-beta" gives 1, 4, 2 because reading stops after the third number.
    std::sscanf(config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkPlatform::on_create_web_view), self);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    // The driver's view is the first window: same page, bridge and
    // permissions. There is only one.
    View* view = self->create_view(self->core_->context().config.windows.front(), true);
    return view ? view->web : nullptr;
  }

  Core* core_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string delivery_body_;
  ViewId next_view_id_ = 1;
  bool automation_ = false;
  WebKitWebContext* context_ = nullptr;
  GtkApplication* application_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<std::unique_ptr<View>> views_;
  int exit_code_ = 0;

  // Guards the task list, the scheduled flag and the source id below, the state that post()
  // changes from other threads. The rest belongs to the main thread.
  std::mutex tasks_mutex_;
  std::vector<std::function<void()>> tasks_;
  bool tasks_scheduled_ = false;
  guint tasks_source_ = 0;
  std::vector<guint> signal_sources_;
};

}  // namespace

// The object is inert until init(), start() and run_loop() are called in that order.
std::unique_ptr<Platform> make_gtk_platform() { return std::make_unique<GtkPlatform>(); }

}  // namespace appshell::detail
