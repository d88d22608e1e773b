#include "shell/plugins/updater/updater_plugin.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/format.hpp"
#include "shell/core/runtime.hpp"
#include "shell/core/url.hpp"
#include "shell/plugins/updater/minisign.hpp"

namespace shell::plugins {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kFeedTimeoutSeconds = 60;

void resolve_ordered(const IpcReply& reply, const ordered_json& value) {
  reply(IpcAnswer{true, value.dump()});
}

// A whole-number argument from 0 up.
std::optional<std::uint64_t> natural_arg(const json& args, const char* name) {
  if (!args.is_object() || !args.contains(name)) return std::nullopt;
  const json& value = args[name];
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool is_loopback(const Url& url) {
  return url.host() == "127.0.0.1" || url.host() == "localhost" || url.host() == "[::1]";
}

// The feed and the packages come over https only (plain http on loopback in test builds).
std::expected<Url, std::string> checked_url(std::string_view text, bool allow_loopback_http,
                                            std::string_view what) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected(format("invalid {} URL {}", what, text));
  if (url->scheme() == "https") return url;
  if (allow_loopback_http && url->scheme() == "http" && is_loopback(*url)) return url;
  return std::unexpected(format("the {} URL {} is not an https URL", what, text));
}

// ---------------------------------------------------------------------------------------------
// GET over libcurl: redirects followed within the same schemes, certificates always checked.

struct Download {
  long status = 0;
  std::string body;
};

struct GetHooks {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk)> chunk;
};

struct GetState {
  CURL* easy = nullptr;
  Download* out = nullptr;
  GetHooks* hooks = nullptr;
  bool started = false;
};

void start_once(GetState& s) {
  if (s.started) return;
  s.started = true;
  if (!s.hooks || !s.hooks->started) return;
  curl_off_t length = -1;
  curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  s.hooks->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                               : std::nullopt);
}

std::size_t on_get_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<GetState*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
  s.out->body.append(data, n);
  if (status / 100 == 2 && s.hooks) {
    start_once(s);
    if (s.hooks->chunk && n > 0) s.hooks->chunk(n);
  }
  return n;
}

struct ClientSettings {
  std::optional<std::string> ca_file;
  bool allow_loopback_http = false;
};

std::expected<Download, std::string> http_get(const Url& url, const ClientSettings& settings,
                                              const char* accept, long timeout_seconds,
                                              GetHooks* hooks) {
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(std::string("could not create an HTTP client"));
  Download out;
  GetState state{easy, &out, hooks, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str());
  const char* protocols = settings.allow_loopback_http ? "http,https" : "https";
  curl_easy_setopt(easy, CURLOPT_URL, url.href().c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "zorvane-ui-updater");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_get_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  if (timeout_seconds > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeout_seconds);
  // A stalled package download ends instead of holding the updater for good.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str());
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  if (rc == CURLE_OK && out.status / 100 == 2) start_once(state);  // an empty body
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    return std::unexpected(format("error sending request for url ({}): {}", url.href(),
                                  errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Installation: the new executable is written beside the old one and renamed over it.

std::filesystem::path running_executable() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes) {
  auto fail = [](std::string_view what) {
    return std::unexpected(format("install: {}: {}", what, std::strerror(errno)));
  };
  if (target.empty() || !target.has_filename())
    return std::unexpected(std::string("install: the running executable was not found"));
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  std::string name = target.filename().string();
  name.insert(0, 1, '.');
  name.append(".update-XXXXXX");
  std::string tmp = (dir / name).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(format("cannot create a file in {}", dir.string()));
  auto abandon = [&](std::string_view what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    return fail(what);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0) return abandon("chmod");
  if (::fsync(fd) != 0) return abandon("fsync");
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return fail("close");
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return fail(format("replace {}", target.string()));
  }
  // The rename itself reaches the disk with the folder.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Replaces this process with `installed`, given this process's own arguments.
void exec_installed(const std::filesystem::path& installed) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (args.empty()) args.push_back(installed.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(installed.c_str(), argv.data());
  std::fprintf(stderr, "updater: could not start %s: %s\n", installed.c_str(),
               std::strerror(errno));
}

// ---------------------------------------------------------------------------------------------

struct Update {
  SemVer version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
  std::mutex mutex;                                  // one download or installation at a time
  std::optional<std::vector<std::uint8_t>> package;  // downloaded and verified
};

struct Feed {
  std::expected<Url, std::string> endpoint = std::unexpected(std::string());
  std::expected<minisign::PublicKey, std::string> key = std::unexpected(std::string());
  SemVer current;
};

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options)
      : options_(std::move(options)), runtime_(std::make_unique<Runtime>(1, 2)) {
    if (options_.target.empty()) options_.target = update_target();
    settle({});
  }
  ~UpdaterPlugin() override { runtime_.reset(); }

  std::string_view name() const override { return "updater"; }

  void initialize(App& app) override {
    app_ = &app;
    const Config& config = app.config();
    json from_config;
    if (auto it = config.plugins.find("updater"); it != config.plugins.end())
      from_config = json::parse(it->second.dump());
    settle(from_config);
    if (!options_.current_version) feed_.current = app.context().package_info.version;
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
      return false;
    }
    return true;
  }

 private:
  // The feed settings: the options where given, else the configuration's values.
  void settle(const json& config) {
    std::optional<std::string> endpoint = options_.endpoint;
    if (!endpoint && config.is_object() && config.contains("endpoints") &&
        config["endpoints"].is_array() && !config["endpoints"].empty() &&
        config["endpoints"][0].is_string())
      endpoint = config["endpoints"][0].get<std::string>();
    std::optional<std::string> pubkey = options_.pubkey;
    if (!pubkey && config.is_object() && config.contains("pubkey") && config["pubkey"].is_string())
      pubkey = config["pubkey"].get<std::string>();
    feed_.endpoint = endpoint ? checked_url(*endpoint, options_.allow_loopback_http, "update feed")
                              : std::unexpected(std::string("the updater has no update feed"));
    feed_.key = pubkey ? minisign::PublicKey::parse(*pubkey)
                       : std::unexpected(std::string("the updater has no public key"));
    if (options_.current_version) feed_.current = *options_.current_version;
  }

  ClientSettings client() const { return {options_.ca_file, options_.allow_loopback_http}; }

  std::shared_ptr<Update> find(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = updates_.find(rid);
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
          if (!done) reply.reject(done.error().to_string());
        });
  }

  void run_check(const IpcReply& reply) {
    if (!feed_.endpoint) return reply.reject(feed_.endpoint.error());
    if (!feed_.key) return reply.reject(feed_.key.error());
    auto got =
        http_get(*feed_.endpoint, client(), "application/json", kFeedTimeoutSeconds, nullptr);
    if (!got) return reply.reject(got.error());
    if (got->status == 204) return reply.resolve(nullptr);
    if (got->status / 100 != 2)
      return reply.reject(format("the update feed answered with status {}", got->status));
    ordered_json raw = ordered_json::parse(got->body, nullptr, false);
    if (!raw.is_object()) return reply.reject("the update feed is not a JSON object");
    if (!raw.contains("version") || !raw["version"].is_string())
      return reply.reject("the update feed names no version");
    std::string version_text = raw["version"].get<std::string>();
    auto version =
        SemVer::parse(version_text.starts_with('v') ? version_text.substr(1) : version_text);
    if (!version)
      return reply.reject(format("invalid version in the update feed: {}", version_text));
    // Only a newer version is an update: a feed can never move the program back.
    if (!(*version > feed_.current)) return reply.resolve(nullptr);

    const ordered_json* platform = nullptr;
    if (raw.contains("platforms") && raw["platforms"].is_object() &&
        raw["platforms"].contains(options_.target))
      platform = &raw["platforms"][options_.target];
    if (!platform || !platform->is_object() || !platform->contains("url") ||
        !(*platform)["url"].is_string() || !platform->contains("signature") ||
        !(*platform)["signature"].is_string())
      return reply.reject(format("the update feed has no package for {}", options_.target));

    auto update = std::make_shared<Update>();
    update->version = *version;
    if (raw.contains("pub_date") && raw["pub_date"].is_string())
      update->date = raw["pub_date"].get<std::string>();
    if (raw.contains("notes") && raw["notes"].is_string())
      update->body = raw["notes"].get<std::string>();
    update->url = (*platform)["url"].get<std::string>();
    update->signature = (*platform)["signature"].get<std::string>();

    std::uint64_t rid;
    {
      std::lock_guard lock(mutex_);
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
    if (options_.channel) {
      options_.channel(caller, callback, message.dump());
      return;
    }
    if (!app_) return;
    App* app = app_;
    std::string script =
        format("window.__ZORUI__&&window.__ZORUI__.dispatch({},{});", callback, message.dump());
    app->backend().post([app, label = caller.webview_label, script = std::move(script)]() mutable {
      app->backend().evaluate_script(label, std::move(script));
    });
  }

  void download(PluginCall& call, bool and_install) {
    const auto on_event = natural_arg(call.args, "onEvent");
    if (!on_event) {
      call.reply.reject(format("invalid args `onEvent` for command `{}`", call.key));
      return;
    }
    const auto rid_given = natural_arg(call.args, "rid");
    if (!rid_given) {
      call.reply.reject(format("invalid args `rid` for command `{}`", call.key));
      return;
    }
    const std::uint64_t callback = *on_event;
    const std::uint64_t rid = *rid_given;
    auto update = find(rid);
    if (!update) {
      call.reply.reject(format("resource id {} is invalid", rid));
      return;
    }
    IpcReply reply = call.reply;
    IpcCaller caller = call.caller;
    runtime_->spawn_blocking<bool>(
        [this, reply, caller, callback, update, and_install] {
          std::unique_lock lock(update->mutex, std::try_to_lock);
          if (!lock.owns_lock()) {
            reply.reject("the update is already being downloaded or installed");
            return true;
          }
          auto got = fetch_package(caller, callback, *update);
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
          run_install(reply, *update);
          return true;
        },
        [reply](std::expected<bool, JoinError> done) {
          if (!done) reply.reject(done.error().to_string());
        });
  }

  std::expected<void, std::string> fetch_package(const IpcCaller& caller, std::uint64_t callback,
                                                 Update& update) {
    if (!feed_.key) return std::unexpected(feed_.key.error());
    auto url = checked_url(update.url, options_.allow_loopback_http, "update package");
    if (!url) return std::unexpected(url.error());
    GetHooks hooks;
    hooks.started = [&](std::optional<std::uint64_t> length) {
      ordered_json message;
      message["event"] = "Started";
      message["data"]["contentLength"] = length ? ordered_json(*length) : ordered_json(nullptr);
      send(caller, callback, message);
    };
    hooks.chunk = [&](std::size_t n) {
      ordered_json message;
      message["event"] = "Progress";
      message["data"]["chunkLength"] = n;
      send(caller, callback, message);
    };
    auto got = http_get(*url, client(), "application/octet-stream", 0, &hooks);
    if (!got) return std::unexpected(got.error());
    if (got->status / 100 != 2)
      return std::unexpected(
          format("the update package download answered with status {}", got->status));
    send(caller, callback, ordered_json{{"event", "Finished"}});
    std::vector<std::uint8_t> bytes(got->body.begin(), got->body.end());
    got->body.clear();
    if (auto ok = minisign::verify(*feed_.key, bytes, update.signature); !ok)
      return std::unexpected(ok.error());
    update.package = std::move(bytes);
    return {};
  }

  void install(PluginCall& call) {
    const auto rid_given = natural_arg(call.args, "rid");
    if (!rid_given) {
      call.reply.reject(format("invalid args `rid` for command `{}`", call.key));
      return;
    }
    const std::uint64_t rid = *rid_given;
    auto update = find(rid);
    if (!update) {
      call.reply.reject(format("resource id {} is invalid", rid));
      return;
    }
    IpcReply reply = call.reply;
    runtime_->spawn_blocking<bool>(
        [this, reply, update] {
          std::unique_lock lock(update->mutex, std::try_to_lock);
          if (!lock.owns_lock()) {
            reply.reject("the update is already being downloaded or installed");
            return true;
          }
          run_install(reply, *update);
          return true;
        },
        [reply](std::expected<bool, JoinError> done) {
          if (!done) reply.reject(done.error().to_string());
        });
  }

  // With the update's lock held.
  void run_install(const IpcReply& reply, Update& update) {
    if (!update.package) return reply.reject("install: the update has not been downloaded");
    const std::filesystem::path target =
        options_.install_path ? *options_.install_path : running_executable();
    if (auto ok = replace_file(target, *update.package); !ok) return reply.reject(ok.error());
    reply.resolve(nullptr);
    if (options_.relaunch) {
      options_.relaunch(target);
    } else {
      exec_installed(target);
    }
  }

  UpdaterOptions options_;
  Feed feed_;
  App* app_ = nullptr;
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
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
  return format("windows-{}", arch);
#else
  return format("linux-{}", arch);
#endif
}

UpdaterOptions default_updater_options() {
  UpdaterOptions options;
  options.target = update_target();
#ifdef ZORVANE_TEST_HOOKS
  if (const char* endpoint = std::getenv("ZORVANE_TEST_UPDATE_ENDPOINT"); endpoint && *endpoint) {
    options.endpoint = endpoint;
    if (auto url = Url::parse(endpoint); url && url->scheme() == "http" && is_loopback(*url))
      options.allow_loopback_http = true;
  }
  if (const char* ca = std::getenv("ZORVANE_TEST_CA_FILE"); ca && *ca) options.ca_file = ca;
  if (const char* target = std::getenv("ZORVANE_TEST_UPDATE_TARGET"); target && *target)
    options.install_path = target;
#endif
  return options;
}

std::unique_ptr<Plugin> updater_plugin(UpdaterOptions options) {
  return std::make_unique<UpdaterPlugin>(std::move(options));
}

}  // namespace shell::plugins
