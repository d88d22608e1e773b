/*
 * Registers the http plug-in and routes its five commands to a ResourceTable of request and body
 * ids, a shared CookieStore and a TransferDriver. fetch checks clientConfig against the grant's
 * URL scope and stores a Transfer under a new request id without sending it. fetch_send starts
 * that transfer once and sets callbacks that register the response body and drop the request id
 * when the request is over. fetch_read_body and fetch_cancel_body act on a body id, and
 * fetch_cancel drops a request and then stops or flags its transfer. The callbacks hold only a
 * weak pointer to the table, so they do nothing once the table is gone.
 */
#include "shell/plugins/http/http_plugin.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "shell/core/app.hpp"
#include "shell/core/format.hpp"
#include "shell/core/test_hooks.hpp"
#include "shell/core/url_scope.hpp"
#include "shell/plugins/http/cookie_store.hpp"
#include "shell/plugins/http/request_spec.hpp"
#include "shell/plugins/http/resource_table.hpp"
#include "shell/plugins/http/transfer.hpp"
#include "shell/plugins/http/transfer_driver.hpp"

namespace shell::plugins {

namespace {

using http::BodyStream;
using http::CookieStore;
using http::ResourceTable;
using http::Transfer;
using http::TransferDriver;
using nlohmann::json;

std::string invalid_resource(std::uint64_t rid) {
  return format("resource id {} is invalid", rid);
}

// A missing, negative or non-integer rid rejects the call here, so callers only need to return on
// nullopt.
std::optional<std::uint64_t> rid_arg(PluginCall& call) {
  std::optional<std::uint64_t> rid;
  if (call.args.is_object() && call.args.contains("rid")) rid = http::natural(call.args["rid"]);
  if (!rid) call.reply.reject(format("invalid args `rid` for command `{}`", call.key));
  return rid;
}

class HttpPlugin final : public Plugin {
 public:
  // Zero limits for waiting requests and open bodies are raised to one. curl and libsodium are set
  // up before any transfer, and the constructor throws FatalError if libsodium fails. The jar is
  // opened now only when one was given; otherwise initialize picks the default path.
  explicit HttpPlugin(HttpOptions options)
      : options_(std::move(options)),
        table_(std::make_shared<ResourceTable>(std::max<std::size_t>(1, options_.waiting_requests),
                                               std::max<std::size_t>(1, options_.open_bodies))),
        cookies_(std::make_shared<CookieStore>()),
        driver_(std::make_shared<TransferDriver>()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) throw FatalError("libsodium could not be initialised");
    if (options_.persist_cookies && options_.cookie_jar) cookies_->open(*options_.cookie_jar);
  }

  // The table stops its entries before the driver stops, and the plug-in then lets go of its own
  // hold on the driver.
  ~HttpPlugin() override {
    table_->stop_all();
    driver_->stop();  // ends every transfer still running
    driver_.reset();
  }

  std::string_view name() const override { return "http"; }

  // This runs only when cookies persist and no jar was given. An absolute XDG_DATA_HOME wins,
  // otherwise HOME/.local/share is used: identifier "demo.app" with HOME=/h gives
  // /h/.local/share/demo.app/cookies.txt.
  void initialize(App& app) override {
    if (!options_.persist_cookies || options_.cookie_jar) return;
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
      base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      base = std::filesystem::path(home) / ".local" / "share";
    } else {
      return;  // nowhere to keep cookies: they live for this run only
    }
    options_.cookie_jar = base / app.config().identifier / "cookies.txt";
    cookies_->open(*options_.cookie_jar);
  }

  void on_exit() override { table_->stop_all(); }

  // Any other command returns false, which leaves its answer to the caller.
  bool invoke(std::string_view command, PluginCall& call) override {
    if (command == "fetch") {
      fetch(call);
    } else if (command == "fetch_send") {
      send(call);
    } else if (command == "fetch_read_body") {
      read_body(call);
    } else if (command == "fetch_cancel_body") {
      cancel_body(call);
    } else if (command == "fetch_cancel") {
      cancel(call);
    } else {
      return false;
    }
    return true;
  }

 private:
  void fetch(PluginCall& call) {
    if (!call.args.is_object() || !call.args.contains("clientConfig")) {
      call.reply.reject(format("invalid args `clientConfig` for command `{}`", call.key));
      return;
    }
    const json& config = call.args["clientConfig"];
    // Without a scope nothing is allowed.
    auto scope = call.scope ? UrlScope::from(*call.scope) : UrlScope::from(acl::CommandScope{});
    if (!scope) {
      call.reply.reject(scope.error());
      return;
    }
    // From here on the spec holds the URL in the form the scope checked. The scope itself is kept
    // with the transfer.
    auto spec = http::parse_client_config(config, *scope);
    if (!spec) {
      call.reply.reject(spec.error());
      return;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->spec = std::move(*spec);
    transfer->scope = std::make_shared<UrlScope>(std::move(*scope));
    transfer->cookies = cookies_;
    transfer->settings.ca_file = options_.ca_file;
    transfer->settings.default_max_redirections = options_.default_max_redirections;
    transfer->settings.stall_timeout = options_.stall_timeout;
    // A zero buffered_bytes is raised to one.
    transfer->settings.buffered_bytes = std::max<std::size_t>(1, options_.buffered_bytes);
    transfer->settings.body_bytes = options_.body_bytes;
    transfer->settings.on_pause = options_.on_pause;
    // The reply is the new request id; nothing goes on the network until fetch_send.
    call.reply.resolve(table_->add_request(std::move(transfer)));
  }

  void send(PluginCall& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    auto transfer = table_->find_request(*rid);
    // sent.exchange(true) lets a request be sent only once. A second fetch_send for the same id
    // sees true and is rejected as an invalid id.
    if (!transfer || transfer->sent.exchange(true)) {
      call.reply.reject(invalid_resource(*rid));
      return;
    }
    // The transfer keeps the reply and answers it later, so send does not answer on success.
    transfer->reply = call.reply;
    std::weak_ptr<ResourceTable> weak = table_;
    const std::uint64_t request_rid = *rid;
    // This returns 0 when the table is gone, since no body can be registered then.
    transfer->register_body = [weak, request_rid](std::shared_ptr<BodyStream> body) {
      auto table = weak.lock();
      if (!table) return std::uint64_t{0};
      return table->add_body(request_rid, std::move(body));
    };
    // The request is over: its id goes (a body, when there is one, has its own).
    transfer->on_over = [weak, request_rid] {
      if (auto table = weak.lock()) table->drop_request(request_rid);
    };
    http::start_transfer(transfer, driver_);
  }

  void read_body(PluginCall& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    auto body = table_->find_body(*rid);
    if (!body) {
      call.reply.reject(invalid_resource(*rid));
      return;
    }
    body->read(call.reply);
  }

  void cancel_body(PluginCall& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    auto body = table_->take_body(*rid);
    if (!body) {
      call.reply.reject(invalid_resource(*rid));
      return;
    }
    body->cancel();
    call.reply.resolve(nullptr);
  }

  void cancel(PluginCall& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    // The id is taken out first, so later commands for it are rejected. A request not yet sent
    // only gets its cancel flag set, because no transfer is running; a sent one is stopped through
    // the driver.
    auto transfer = table_->take_request(*rid);
    if (!transfer) {
      call.reply.reject(invalid_resource(*rid));
      return;
    }
    if (transfer->sent.load()) {
      http::stop_transfer(transfer, driver_);
    } else {
      transfer->cancel->store(true);
    }
    call.reply.resolve(nullptr);
  }

  HttpOptions options_;
  std::shared_ptr<ResourceTable> table_;
  std::shared_ptr<CookieStore> cookies_;
  std::shared_ptr<TransferDriver> driver_;  // last: its transfers use the members above
};

}  // namespace

// A non-empty CA path from the test hook replaces the default; an empty one is ignored.
HttpOptions default_http_options() {
  HttpOptions options;
  if (auto ca = test_hooks::override_value(test_hooks::Hook::ca_file); ca && !ca->empty())
    options.ca_file = std::move(*ca);
  return options;
}

std::unique_ptr<Plugin> http_plugin(HttpOptions options) {
  return std::make_unique<HttpPlugin>(std::move(options));
}

}  // namespace shell::plugins
