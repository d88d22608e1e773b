/*
 * Answers the page's "check", "download", "download_and_install" and "install" commands, each run
 * as a blocking job on the plugin's own runtime. A check reads the feed and stores any offered
 * update in a map under a new resource id, which the later commands name. Each update's own mutex
 * is only tried, so a second download or install of the same update is refused rather than queued,
 * and the mutex is released before the answer. An install replaces the target file and then
 * relaunches, through a hook or by exec on the main thread.
 */
#include "shell/plugins/updater/updater_plugin.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "shell/core/app.hpp"
#include "shell/core/format.hpp"
#include "shell/core/http_limits.hpp"
#include "shell/core/runtime.hpp"
#include "shell/core/test_hooks.hpp"
#include "shell/core/url.hpp"
#include "shell/plugins/updater/feed.hpp"
#include "shell/plugins/updater/http_get.hpp"
#include "shell/plugins/updater/install.hpp"
#include "shell/plugins/updater/package.hpp"

namespace shell::plugins {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using updater::ClientSettings;
using updater::Feed;
using updater::Update;

void resolve_ordered(const IpcReply& reply, const ordered_json& value) {
  // The ordered JSON is sent as its dumped text, so its keys keep the order they were set in.
  reply(IpcAnswer{true, value.dump()});
}

// A whole-number argument from 0 up.
std::optional<std::uint64_t> natural_arg(const json& args, const char* name) {
  if (!args.is_object() || !args.contains(name)) return std::nullopt;
  const json& value = args[name];
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Negative integers, floats and other types give no value: -1 and 3.0 are refused, while 3 is
  // taken.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options)
      : options_(std::move(options)), runtime_(std::make_unique<Runtime>(1, 2)) {
    if (options_.target.empty()) options_.target = update_target();
    // Settling here with an empty config makes the feed usable before initialize, which settles it
    // again with the app's config.
    updater::settle_feed(feed_, options_, {});
  }
  // Resetting the runtime in the destructor's body destroys it while every other member still
  // exists.
  ~UpdaterPlugin() override { runtime_.reset(); }

  std::string_view name() const override { return "updater"; }

  void initialize(App& app) override {
    app_ = &app;
    const Config& config = app.config();
    json from_config;
    if (auto it = config.plugins.find("updater"); it != config.plugins.end())
      from_config = json::parse(it->second.dump());
    updater::settle_feed(feed_, options_, from_config);
    // A current version given in the options is kept; otherwise the app's package version is used.
    if (!options_.current_version) feed_.current = app.context().package_info.version;
    // What an interrupted install left beside the target goes at start-up, off the main thread.
    runtime_->spawn_blocking<bool>(
        [target = install_target()] {
          updater::remove_stale_copies(target);
          return true;
        },
        [](std::expected<bool, JoinError>) {});
  }

  bool invoke(std::string_view command, PluginCall& call) override {
    if (command == "check") {
      check(call);
    } else if (command == "download") {
      download(call, false);
    } else if (command == "download_and_install") {
      download(call, true);
    } else if (command == "install") {
      install(call);
    } else {
      // Unknown commands return false; the four known ones are answered through their replies.
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path install_target() const {
    return options_.install_path ? *options_.install_path : updater::running_executable();
  }

  ClientSettings client() const { return {options_.ca_file, options_.allow_loopback_http}; }

  updater::PackageLimits package_limits() const {
    std::filesystem::path temp = options_.temp_dir;
    if (temp.empty()) {
      std::error_code ec;
      temp = std::filesystem::temp_directory_path(ec);
      // Falls back to /tmp when the system temp directory cannot be determined.
      if (ec) temp = "/tmp";
    }
    return {temp, options_.max_package_bytes, options_.max_legacy_signed_bytes};
  }

  std::shared_ptr<Update> find(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = updates_.find(rid);
    // The shared pointer lets a job keep the update after the map lock is released.
    return it == updates_.end() ? nullptr : it->second;
  }

  void check(PluginCall& call) {
    IpcReply reply = call.reply;
    runtime_->spawn_blocking<bool>(
        [this, reply] {
          run_check(reply);
          return true;
        },
        [reply](std::expected<bool, JoinError> done) {
          // This completion answers only when the job could not be joined; run_check answers in
          // every other case.
          if (!done) reply.reject(done.error().to_string());
        });
  }

  void run_check(const IpcReply& reply) {
    if (!feed_.endpoint) return reply.reject(feed_.endpoint.error());
    if (!feed_.key) return reply.reject(feed_.key.error());
    auto got = updater::http_get(*feed_.endpoint, client(), "application/json",
                                 updater::GetLimits{http_limits::kUpdateFeedTimeout.count(),
                                                    http_limits::kUpdateFeedBytes, "update feed"},
                                 nullptr);
    if (!got) return reply.reject(got.error());
    // read_feed's result has three outcomes: an error, no offer (answered with null), or the
    // update together with the feed's raw JSON.
    auto offer = updater::read_feed(*got, feed_.current, options_.target);
    if (!offer) return reply.reject(offer.error());
    if (!*offer) return reply.resolve(nullptr);
    auto& [update, raw] = **offer;

    std::uint64_t rid;
    {
      std::lock_guard lock(mutex_);
      // Ids start at 1 and are incremented under the map lock, so concurrent checks give their
      // updates different ids.
      rid = next_rid_++;
      updates_.emplace(rid, update);
    }
    ordered_json answer;
    answer["rid"] = rid;
    answer["currentVersion"] = feed_.current.to_string();
    answer["version"] = update->version.to_string();
    answer["date"] = update->date ? ordered_json(*update->date) : ordered_json(nullptr);
    answer["body"] = update->body ? ordered_json(*update->body) : ordered_json(nullptr);
    answer["rawJson"] = std::move(raw);
    resolve_ordered(reply, answer);
  }

  // A progress message to the page's callback.
  void send(const IpcCaller& caller, std::uint64_t callback, const ordered_json& message) {
    // A channel in the options takes every message. Otherwise the message is posted to the main
    // thread, and it is dropped while app_ is still unset before initialize.
    if (options_.channel) {
      options_.channel(caller, callback, message.dump());
      return;
    }
    if (!app_) return;
    App* app = app_;
    app->backend().post(
        [app, label = caller.webview_label, callback, text = message.dump()]() mutable {
          app->send_to_page(label, callback, std::move(text));
        });
  }

  // The update named by the call's `rid`, or null once the call has been refused.
  std::shared_ptr<Update> update_of(PluginCall& call) {
    const auto rid = natural_arg(call.args, "rid");
    if (!rid) {
      call.reply.reject(format("invalid args `rid` for command `{}`", call.key));
      return nullptr;
    }
    auto update = find(*rid);
    if (!update) call.reply.reject(format("resource id {} is invalid", *rid));
    return update;
  }

  void download(PluginCall& call, bool and_install) {
    const auto on_event = natural_arg(call.args, "onEvent");
    // onEvent is checked before rid, so a call that lacks both is refused for onEvent.
    if (!on_event) {
      call.reply.reject(format("invalid args `onEvent` for command `{}`", call.key));
      return;
    }
    const std::uint64_t callback = *on_event;
    auto update = update_of(call);
    if (!update) return;
    IpcReply reply = call.reply;
    IpcCaller caller = call.caller;
    runtime_->spawn_blocking<bool>(
        [this, reply, caller, callback, update, and_install] {
          // The lock is only tried, so a second command for the same update is refused at once
          // instead of waiting.
          std::unique_lock lock(update->mutex, std::try_to_lock);
          if (!lock.owns_lock()) {
            reply.reject("the update is already being downloaded or installed");
            return true;
          }
          // A package that could not be installed is not fetched at all.
          if (and_install) {
            // This check comes before any byte is fetched, so an unwritable target costs no
            // download.
            if (auto installable = updater::check_installable(install_target()); !installable) {
              lock.unlock();
              reply.reject(installable.error());
              return true;
            }
          }
          auto got = updater::download_package(
              *update, feed_, client(), package_limits(),
              [&](const ordered_json& message) { send(caller, callback, message); });
          if (!got || !and_install) {
            // Answer once the update is free again, so that a following install finds it so.
            lock.unlock();
            if (!got) {
              reply.reject(got.error());
            } else {
              reply.resolve(nullptr);
            }
            return true;
          }
          // The held lock is handed on, and run_install releases it before it answers.
          run_install(reply, *update, lock);
          return true;
        },
        [reply](std::expected<bool, JoinError> done) {
          if (!done) reply.reject(done.error().to_string());
        });
  }

  void install(PluginCall& call) {
    auto update = update_of(call);
    if (!update) return;
    IpcReply reply = call.reply;
    runtime_->spawn_blocking<bool>(
        [this, reply, update] {
          std::unique_lock lock(update->mutex, std::try_to_lock);
          if (!lock.owns_lock()) {
            reply.reject("the update is already being downloaded or installed");
            return true;
          }
          run_install(reply, *update, lock);
          return true;
        },
        [reply](std::expected<bool, JoinError> done) {
          if (!done) reply.reject(done.error().to_string());
        });
  }

  // With the update's lock held; it is released before the answer, so that a command sent after
  // the answer finds the update free.
  void run_install(const IpcReply& reply, Update& update, std::unique_lock<std::mutex>& lock) {
    auto refuse = [&](const std::string& error) {
      // The lock is released before the rejection for the same reason as on success: a following
      // command must find the update free.
      lock.unlock();
      reply.reject(error);
    };
    if (!update.package) return refuse("install: the update has not been downloaded");
    const std::filesystem::path target = install_target();
    auto installed = updater::replace_file(target, update.package->fd(), update.package->size());
    // Installed or not, the downloaded copy goes: a retry downloads the update again.
    update.package.reset();
    if (!installed) return refuse(installed.error());
    lock.unlock();
    // The answer is sent before the relaunch, so the page receives it before the process is
    // replaced.
    reply.resolve(nullptr);
    if (options_.relaunch) {
      // A relaunch hook receives the target path and takes the place of the exec.
      options_.relaunch(target);
    } else if (app_) {
      // From the main thread, after the answer: with the event loop held there, nothing starts
      // another helper process while the old ones are ended.
      app_->backend().post([target, before = options_.before_relaunch] {
        if (before) before();
        updater::exec_installed(target);
      });
    } else {
      if (options_.before_relaunch) options_.before_relaunch();
      // With no app there is no main thread to post to, so the exec happens on this job's thread.
      updater::exec_installed(target);
    }
  }

  UpdaterOptions options_;
  Feed feed_;
  App* app_ = nullptr;
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  // Guarded by mutex_ together with next_rid_.
  std::map<std::uint64_t, std::shared_ptr<Update>> updates_;
  std::unique_ptr<Runtime> runtime_;  // last: its jobs use the members above
};

}  // namespace

std::string update_target() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "i686";
#else
  const char* arch = "unknown";
#endif
#if defined(_WIN32)
  // For example, "windows-x86_64" on a 64-bit x86 Windows build.
  return format("windows-{}", arch);
#else
  // For example, "linux-aarch64" on a 64-bit ARM Linux build.
  return format("linux-{}", arch);
#endif
}

UpdaterOptions default_updater_options() {
  UpdaterOptions options;
  options.target = update_target();
  using test_hooks::Hook;
  using test_hooks::override_value;
  // Each test-hook override is applied only when it is set and non-empty.
  if (auto endpoint = override_value(Hook::update_endpoint); endpoint && !endpoint->empty()) {
    // Plain http is allowed only when the overriding endpoint itself is http and loopback.
    if (auto url = Url::parse(*endpoint);
        url && url->scheme() == "http" && updater::is_loopback(*url))
      options.allow_loopback_http = true;
    options.endpoint = std::move(*endpoint);
  }
  if (auto ca = override_value(Hook::ca_file); ca && !ca->empty()) options.ca_file = std::move(*ca);
  if (auto target = override_value(Hook::update_target); target && !target->empty())
    options.install_path = std::move(*target);
  if (auto key = override_value(Hook::update_pubkey); key && !key->empty())
    options.pubkey = std::move(*key);
  return options;
}

std::unique_ptr<Plugin> updater_plugin(UpdaterOptions options) {
  return std::make_unique<UpdaterPlugin>(std::move(options));
}

}  // namespace shell::plugins
