#include "shell/core/app.hpp"

#include <cstdio>
#include <exception>
#include <random>

#include "shell/core/format.hpp"

namespace shell {

namespace {

// 128 random bits as hex: the token that only the bootstrap of the main frame knows.
std::string make_token() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    auto v = rd();
    out += kHex[(v >> 12) & 15];
    out += kHex[(v >> 8) & 15];
    out += kHex[(v >> 4) & 15];
    out += kHex[v & 15];
  }
  return out;
}

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

// Events emitted from any thread reach the page through the ordered queue.
class App::Sink : public EventSink {
 public:
  explicit Sink(App* app) : app_(app) {}
  void emit(std::string_view event, std::string payload_json) override {
    app_->backend_->post(
        [app = app_, event = std::string(event), payload = std::move(payload_json)] {
          app->deliver_event(event, payload);
        });
  }

 private:
  App* app_;
};

std::vector<std::string> App::page_scripts() const {
  std::vector<std::string> out;
  for (const auto& plugin : plugins_) {
    for (auto& script : plugin->page_scripts()) out.push_back(std::move(script));
  }
  return out;
}

WebViewSettings App::webview_settings() const {
  WebViewSettings settings{};
  for (const auto& plugin : plugins_) plugin->configure_webview(settings);
  return settings;
}

std::string App::bootstrap_script() const {
  // The page-side half of the command channel (ui/src/ipc/README.md). The channel token keeps
  // frames that did not get this script (it runs in the top frame only) off the channel.
  std::string script = R"JS((function () {
  'use strict';
  if (window.__ZORUI__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.zorui;
  if (!channel) return;
  var token = @TOKEN@;
  var callbacks = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    var message;
    try {
      message = { cmd: String(cmd), args: args === undefined || args === null ? {} : args, token: token };
      return channel.postMessage(JSON.stringify(message)).then(function (text) {
        var envelope = JSON.parse(text);
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      });
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function registerCallback(fn) {
    var id = nextId++;
    callbacks.set(id, fn);
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function dispatch(id, message) {
    var fn = callbacks.get(id);
    if (fn) fn(message);
  }
  Object.defineProperty(window, '__ZORUI__', {
    value: Object.freeze({ invoke: invoke, registerCallback: registerCallback,
                           unregisterCallback: unregisterCallback, dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  const std::string marker = "@TOKEN@";
  script.replace(script.find(marker), marker.size(), nlohmann::json(token_).dump());
  return script;
}

void App::handle_message(const IpcCaller& caller, std::string_view message, IpcReply reply) {
  nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    reply.reject("invalid command message");
    return;
  }
  const std::string key = parsed["cmd"].get<std::string>();
  nlohmann::json args = parsed.contains("args") ? parsed["args"] : nlohmann::json::object();
  if (args.is_null()) args = nlohmann::json::object();

  // Only the main web view, showing one of the application's own pages, through the bootstrap
  // of its top frame, gets answers. Everything else meets the permission check's refusal.
  const bool token_ok = parsed.contains("token") && parsed["token"].is_string() &&
                        parsed["token"].get<std::string>() == token_;
  const bool trusted =
      token_ok && caller.window_label == main_label_ && caller.webview_label == main_label_;

  const Caller who{caller.window_label, caller.webview_label, caller.origin};
  const CommandAuthority* authority = context_.authority.get();
  try {
    if (key.starts_with(kPluginPrefix)) {
      if (!authority) {
        reply.reject(not_allowed_text(key));
        return;
      }
      auto access = authority->check(key, who);
      if (!access) {
        reply.reject(access.error());
        return;
      }
      if (!trusted) {
        reply.reject(not_allowed_text(key));
        return;
      }
      std::string_view rest = std::string_view(key).substr(kPluginPrefix.size());
      auto bar = rest.find('|');
      if (bar == std::string_view::npos) {
        reply.reject(not_found_text(key));
        return;
      }
      std::string_view plugin_name = rest.substr(0, bar);
      std::string_view command = rest.substr(bar + 1);
      for (const auto& plugin : plugins_) {
        if (plugin->name() != plugin_name) continue;
        PluginCall call{key, std::move(args), caller, access->scope, reply};
        if (plugin->invoke(command, call)) return;
        break;
      }
      reply.reject(not_found_text(key));
      return;
    }
    if (!authority || !trusted) {
      reply.reject(not_allowed_text(key));
      return;
    }
    if (auto own = authority->check_own(key, who); !own) {
      reply.reject(own.error());
      return;
    }
    if (!commands_ || !commands_(key, std::move(args), reply)) reply.reject(not_found_text(key));
  } catch (const FatalError& e) {
    // Inline commands run on the main thread, where a fatal error (a broken state lock) ends
    // the process.
    fatal_on_main_thread(e.what());
  } catch (const std::exception& e) {
    reply.reject(e.what());
  }
}

ListenerTable& App::listeners(std::string_view webview_label) {
  auto it = listeners_.find(webview_label);
  if (it == listeners_.end())
    it = listeners_.emplace(std::string(webview_label), ListenerTable{}).first;
  return it->second;
}

void App::forget_webview(std::string_view webview_label) {
  auto it = listeners_.find(webview_label);
  if (it != listeners_.end()) listeners_.erase(it);
  if (auto r = resources_.find(webview_label); r != resources_.end()) resources_.erase(r);
}

ResourceTable& App::resources(std::string_view webview_label) {
  auto it = resources_.find(webview_label);
  if (it == resources_.end())
    it = resources_.emplace(std::string(webview_label), std::make_unique<ResourceTable>()).first;
  return *it->second;
}

void App::deliver_event(std::string_view event, const std::string& payload_json) {
  deliver_event(event, payload_json, nullptr);
}

void App::deliver_event(std::string_view event, const std::string& payload_json,
                        const std::function<bool(std::string_view webview_label)>& to) {
  const std::string event_text = nlohmann::json(event).dump();
  for (auto& [label, table] : listeners_) {
    if (to && !to(label)) continue;
    for (auto [id, handler] : table.listeners(event)) {
      backend_->evaluate_script(
          label, format("window.__ZORUI__&&window.__ZORUI__.dispatch({},{\"event\":{},\"id\":{},"
                        "\"payload\":{}});",
                        handler, event_text, id, payload_json.empty() ? "null" : payload_json));
    }
  }
}

std::expected<void, std::string> App::run_setup() {
  if (!setup_) return {};
  auto hook = std::move(setup_);
  setup_ = nullptr;
  return hook(*this);
}

void App::exit_plugins() {
  for (const auto& plugin : plugins_) plugin->on_exit();
}

Builder::Builder() : states_(std::make_shared<ManagedStates>()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(Parts parts) {
  if (!parts.backend) return std::unexpected(std::string("no platform back-end"));
  std::unique_ptr<App> app(new App());
  app->context_ = std::move(parts.context);
  app->states_ = states_;
  app->backend_ = std::move(parts.backend);
  app->handle_ = AppHandle(states_, std::make_shared<App::Sink>(app.get()));
  app->commands_ = std::move(commands_);
  app->setup_ = std::move(setup_);
  app->token_ = make_token();
  app->plugins_ = std::move(plugins_);
  for (auto& plugin : parts.core_plugins) app->plugins_.push_back(std::move(plugin));
  for (const auto& plugin : app->plugins_) plugin->initialize(*app);
  return app;
}

}  // namespace shell
