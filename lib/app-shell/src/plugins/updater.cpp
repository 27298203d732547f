/*
 * Checks for, downloads and installs application updates on behalf of script. Each command is
 * posted to one worker thread, where a step runs, reads or changes the Session, and resolves or
 * rejects the call. The steps build on each other: check stores an update, download turns it into
 * a verified package, and install uses that package up. Since the steps run one at a time on that
 * thread, the Session needs no lock. The cancel flag is atomic because the plugin's destructor may
 * set it from another thread.
 */
#include "appshell/updater.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "appshell/log.hpp"
#include "updater/paths.hpp"
#include "updater/update_client.hpp"

namespace appshell::updater {
namespace {

constexpr std::string_view LOG_TARGET = "appshell::updater";

// Runs the plugin's jobs one after another on a thread of its own, so a
// check never races a download and the main thread never waits. The queue
// outlives the worker: the application's last handle may go with a job, and
// then the worker is destroyed on its own thread.
class Worker {
 public:
  // stopping is set under the lock so that the loop cannot miss it between testing its condition
  // and going to sleep.
  ~Worker() {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->stopping = true;
    }
    queue_->wake.notify_all();
    if (!thread_.joinable()) return;
    // A thread cannot join itself, so it is detached. It holds its own reference to the queue,
    // sees stopping after the current job and returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void post(std::function<void()> job) {
    std::lock_guard lock(queue_->mutex);
    // The thread starts with the first job, so an application that never uses the updater has
    // none. It captures the queue and not this, because it may outlive the worker.
    if (!thread_.joinable()) thread_ = std::thread([queue = queue_] { loop(*queue); });
    queue_->jobs.push_back(std::move(job));
    queue_->wake.notify_one();
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };

  static void loop(Queue& queue) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(queue.mutex);
        // The predicate covers wake-ups without cause and a notify sent before the wait began.
        queue.wake.wait(lock, [&] { return queue.stopping || !queue.jobs.empty(); });
        // Jobs left when the application goes are dropped: their calls are
        // answered as ended without an answer.
        if (queue.stopping) return;
        job = std::move(queue.jobs.front());
        queue.jobs.pop_front();
      }
      // Runs without the lock, so post does not block during a long download.
      job();
    }
  }

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;
};

// date and body are left out, not set to null, when the release has none.
Json update_json(const Update& update) {
  Json out = Json::object();
  out["version"] = update.release.version_text;
  out["current_version"] = update.current_version;
  if (update.release.date) out["date"] = *update.release.date;
  if (update.release.notes) out["body"] = *update.release.notes;
  return out;
}

// Failure is ignored: a leftover file must not turn a finished step into an error.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
}

// Touched only on the worker thread.
struct Session {
  std::optional<Update> update;            // the last check's answer
  std::optional<VerifiedPackage> package;  // downloaded and verified, not installed yet

  // Deletes the files as well as the record. Calling it with no package does nothing.
  void forget_package() {
    if (package) {
      remove_quietly(package->package);
      remove_quietly(package->signature);
    }
    package.reset();
  }
};

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(Options options) : options_(std::move(options)) {}

  // Runs before the members are destroyed. fetch passes this flag to the download, so a running
  // one can be told to stop before the worker's destructor waits for its thread.
  ~UpdaterPlugin() override { cancel_ = true; }

  std::string name() const override { return "updater"; }

  std::vector<Command> commands() override {
    return {
        {"check", "updater:allow-check", [this](CommandCall& call) { run(call, &UpdaterPlugin::check); }},
        {"download", "updater:allow-download", [this](CommandCall& call) { run(call, &UpdaterPlugin::download); }},
        {"install", "updater:allow-install", [this](CommandCall& call) { run(call, &UpdaterPlugin::install); }},
        {"download_and_install", "updater:allow-download-and-install",
         [this](CommandCall& call) { run(call, &UpdaterPlugin::download_and_install); }},
        // Dropping what a check found is part of checking.
        {"close", "updater:allow-check", [this](CommandCall& call) { run(call, &UpdaterPlugin::close); }},
    };
  }

  std::vector<std::string> permissions() const override {
    return {"updater:allow-check", "updater:allow-download", "updater:allow-install",
            "updater:allow-download-and-install"};
  }
  std::vector<PermissionSet> permission_sets() const override {
    return {{"updater:default",
             {"updater:allow-check", "updater:allow-download", "updater:allow-install",
              "updater:allow-download-and-install"}}};
  }

 private:
  using Step = tl::expected<Json, std::string> (UpdaterPlugin::*)(const AppHandle&);

  // Queues the step and returns at once; the answer comes later from the worker thread. The
  // application handle, resolver and command name are copied because the call may be gone by then.
  void run(CommandCall& call, Step step) {
    worker_.post([this, step, app = call.app, resolver = call.resolver, command = call.command] {
      tl::expected<Json, std::string> answer = tl::unexpected(std::string());
      try {
        answer = (this->*step)(app);
      } catch (const std::exception& e) {
        // An exception leaving the job would end the process, since nothing above it on the worker
        // thread catches it.
        answer = tl::unexpected(std::string(e.what()));
      }
      if (answer) {
        resolver.resolve(std::move(*answer));
      } else {
        log::warn(LOG_TARGET, command + ": " + answer.error());
        resolver.reject(Json(answer.error()));
      }
    });
  }

  // Built anew for each check or download from the application's configuration and the plugin's
  // options.
  UpdateClient client(const AppHandle& app) const {
    const auto& config = app.context().config;
    ClientSettings s;
    s.endpoints = config.updater.endpoints;
    s.pubkey_base64 = config.updater.pubkey;
    s.current_version = config.version;
    s.download_dir =
        options_.download_dir.empty() ? default_download_dir(config.package_name) : options_.download_dir;
    s.user_agent = config.product_name + "/" + config.version;
    s.extra_ca_pem = options_.extra_ca_pem;
    s.manifest_limits.max_bytes = options_.max_manifest_bytes;
    s.package_limits.max_bytes = options_.max_package_bytes;
    return UpdateClient(std::move(s));
  }

  tl::expected<Json, std::string> check(const AppHandle& app) {
    // A failed check returns before the session is touched, so an earlier update and its package
    // stay usable.
    auto found = client(app).check();
    if (!found) return tl::unexpected(found.error());
    // The old package belongs to the previous answer and must go before the update is replaced, or
    // install could use a package that does not fit it.
    session_.forget_package();
    session_.update = std::move(*found);
    // Null tells script that there is no update.
    return session_.update ? update_json(*session_.update) : Json(nullptr);
  }

  tl::expected<Json, std::string> download(const AppHandle& app) {
    if (!session_.update) return tl::unexpected(std::string("there is no update to download: check for updates first"));
    if (auto done = fetch(app); !done) return tl::unexpected(done.error());
    return Json(nullptr);
  }

  // A package exists only while an update is stored, since fetch needs one. If ready_to_install
  // refuses, the package is kept; once the installer has run it is gone, whether that worked or
  // not.
  tl::expected<Json, std::string> install(const AppHandle&) {
    if (!session_.package) return tl::unexpected(std::string("there is no downloaded update to install"));
    auto ready = ready_to_install();
    if (!ready) return tl::unexpected(ready.error());
    auto installed = options_.installer->install(session_.package->package, session_.package->signature);
    // Copied now because forget_package destroys the record that holds it.
    const std::string version = session_.package->version;
    // The installer kept its own copy; ours is of no further use either way.
    session_.forget_package();
    if (!installed) return tl::unexpected(installed.error());
    // Cleared on success only, so after a failed install the same update can be downloaded again
    // without another check.
    session_.update.reset();
    log::info(LOG_TARGET, "installed version " + version);
    return Json(nullptr);
  }

  tl::expected<Json, std::string> download_and_install(const AppHandle& app) {
    if (!session_.update) return tl::unexpected(std::string("there is no update to install: check for updates first"));
    // Refused before a long download that could not be used.
    if (auto ready = ready_to_install(); !ready) return tl::unexpected(ready.error());
    if (auto done = fetch(app); !done) return tl::unexpected(done.error());
    // install runs ready_to_install again, this time with the package in place.
    return install(app);
  }

  tl::expected<Json, std::string> close(const AppHandle&) {
    session_.forget_package();
    session_.update.reset();
    return Json(nullptr);
  }

  // Without an installer the refusal names the package file, so the user knows what to install by
  // hand. Otherwise the installer judges by the file name, which is known before the download.
  tl::expected<void, std::string> ready_to_install() const {
    const std::string file = package_file_name(session_.update ? session_.update->release.url : std::string(),
                                               "the package");
    if (!options_.installer) {
      return tl::unexpected(std::string("this build cannot install updates; install the new version's package ") +
                            file + " by hand");
    }
    return options_.installer->can_install(file);
  }

  tl::expected<void, std::string> fetch(const AppHandle& app) {
    // Dropped first, so a failed download leaves no package to install. The update stays, and the
    // download can be tried again.
    session_.forget_package();
    DownloadEvents events{
        [app](std::optional<std::uint64_t> length) {
          Json data = Json::object();
          // A known length of 1000 gives {"contentLength": 1000}; an unknown one leaves data an
          // empty object.
          if (length) data["contentLength"] = *length;
          app.emit(std::string(PROGRESS_EVENT), Json{{"event", "Started"}, {"data", std::move(data)}});
        },
        [app](std::size_t chunk) {
          app.emit(std::string(PROGRESS_EVENT), Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
        },
        [app] { app.emit(std::string(PROGRESS_EVENT), Json{{"event", "Finished"}}); },
    };
    auto package = client(app).download(*session_.update, events, &cancel_);
    if (!package) return tl::unexpected(package.error());
    log::info(LOG_TARGET, "downloaded and verified " + package->package.string());
    session_.package = std::move(*package);
    return {};
  }

  Options options_;
  std::atomic<bool> cancel_{false};
  Session session_;
  Worker worker_;  // last: its thread stops before the rest goes
};

}  // namespace

UpdaterSettings settings(const AppHandle& app) { return app.context().config.updater; }

std::unique_ptr<Plugin> plugin(Options options) { return std::make_unique<UpdaterPlugin>(std::move(options)); }

}  // namespace appshell::updater
