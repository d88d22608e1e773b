/*
 * Answers command messages from web views through the permission authority and the plug-ins, and
 * delivers events and callback messages to each web view's page in batches. A call travels from
 * the page API script, through the bootstrap script that adds the token, into handle_message, and
 * its answer goes back through the reply. Outbound messages go into a per-web-view PageQueue. One
 * posted task per main-loop turn sends them, keeping at most one delivery in flight per page
 * unless a flush forces one. Builder gathers plug-ins, the command handler and the setup hook, and
 * build() wires them into an App.
 */
#include "shell/core/app.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <random>

#include "shell/core/command_authority.hpp"
#include "shell/core/format.hpp"
#include "shell/core/test_hooks.hpp"

namespace shell {

namespace {

// 128 random bits as hex: the token that only the bootstrap of the main frame knows.
std::string make_token() {
  // Each rd() call contributes its low 16 bits as four hex digits; eight calls give 32 digits, 128
  // bits.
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

// Events emitted from any thread reach the page through the ordered queue. They tell state
// (the service link's), so the latest of each name is what a page that fell behind gets.
class App::Sink : public EventSink {
 public:
  // Keeps a raw pointer, so the App must outlive this sink and every task it posts.
  explicit Sink(App* app) : app_(app) {}
  void emit(std::string_view event, std::string payload_json) override {
    // Posting hands the work to the back-end's loop, so emit itself touches no App state and may
    // be called from any thread.
    app_->backend_->post(
        [app = app_, event = std::string(event), payload = std::move(payload_json)] {
          app->deliver_state_event(event, payload);
        });
  }

 private:
  App* app_;
};

// Scripts come out in plug-in order.
std::vector<std::string> App::page_scripts() const {
  std::vector<std::string> out;
  for (const auto& plugin : plugins_) {
    for (auto& script : plugin->page_scripts()) out.push_back(std::move(script));
  }
  return out;
}

WebViewSettings App::webview_settings() const {
  WebViewSettings settings{};
  // Every plug-in edits the same settings in turn, so a later plug-in can override a value an
  // earlier one set.
  for (const auto& plugin : plugins_) plugin->configure_webview(settings);
  return settings;
}

namespace {

// The page API, in the page's own script world. It holds no secret: it hands the page's calls to
// the bootstrap as text and delivers answers and callback messages from it.
constexpr std::string_view kPageApiScript = R"JS((function () {
  'use strict';
  if (window.__ZORUI__) return;
  var origins = @ORIGINS@;
  var href = String(location.href);
  if (!origins.some(function (o) { return href.indexOf(o + '/') === 0; })) return;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var apply = Reflect.apply;
  var isArray = Array.isArray;
  var fire = EventTarget.prototype.dispatchEvent;
  var on = EventTarget.prototype.addEventListener;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  var Custom = CustomEvent;
  var PromiseType = Promise;
  var later = setTimeout;
  var mapGet = Map.prototype.get;
  var mapSet = Map.prototype.set;
  var mapDelete = Map.prototype['delete'];
  var doc = document;
  var callbacks = new Map();
  var pending = new Map();
  var nextCallback = 1;
  var nextCall = 1;
  function textOf(event) {
    var text = apply(detailOf, event, []);
    return typeof text === 'string' ? text : null;
  }
  function invoke(cmd, args) {
    return new PromiseType(function (resolve, reject) {
      var id = nextCall++;
      var head = stringify([id, String(cmd)]);
      var body = stringify(args === undefined || args === null ? {} : args);
      if (typeof body !== 'string') body = 'null';
      apply(mapSet, pending, [id, [resolve, reject]]);
      var event = new Custom('zorui:invoke', { detail: head + '\n' + body, cancelable: true });
      // The bootstrap takes the call by cancelling the event.
      if (apply(fire, doc, [event])) {
        apply(mapDelete, pending, [id]);
        reject('native bridge unavailable');
      }
    });
  }
  function registerCallback(fn) {
    var id = nextCallback++;
    apply(mapSet, callbacks, [id, fn]);
    return id;
  }
  function unregisterCallback(id) { apply(mapDelete, callbacks, [id]); }
  function dispatch(id, message) {
    var fn = apply(mapGet, callbacks, [id]);
    if (typeof fn !== 'function') return;
    try {
      fn(message);
    } catch (e) {
      later(function () { throw e; }, 0);
    }
  }
  apply(on, doc, ['zorui:answer', function (event) {
    var text = textOf(event);
    if (text === null) return;
    var cut = text.indexOf(' ');
    var id = Number(text.slice(0, cut));
    var waiting = apply(mapGet, pending, [id]);
    if (!waiting) return;
    apply(mapDelete, pending, [id]);
    var envelope = null;
    try { envelope = parse(text.slice(cut + 1)); } catch (e) {}
    if (envelope && envelope.ok === true) waiting[0](envelope.value);
    else waiting[1](envelope ? envelope.error : 'invalid answer');
  }]);
  // One batch of [callback id, message] pairs: every callback runs within this one task.
  apply(on, doc, ['zorui:dispatch', function (event) {
    var text = textOf(event);
    if (text === null) return;
    var batch;
    try { batch = parse(text); } catch (e) { return; }
    if (!isArray(batch)) return;
    for (var i = 0; i < batch.length; i++) {
      if (isArray(batch[i])) dispatch(batch[i][0], batch[i][1]);
    }
  }]);
  Object.defineProperty(window, '__ZORUI__', {
    value: Object.freeze({ invoke: invoke, registerCallback: registerCallback,
                           unregisterCallback: unregisterCallback, dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
  @SETTINGS@
})();
)JS";

// The bootstrap, in the channel's own script world: nothing of the page's world can reach its
// token, its references or the message handler. It posts every call as one JSON text.
constexpr std::string_view kBootstrapScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.zorui;
  if (!channel) return;
  var origins = @ORIGINS@;
  var href = String(location.href);
  if (!origins.some(function (o) { return href.indexOf(o + '/') === 0; })) return;
  var token = @TOKEN@;
  var prefix = '{"token":' + JSON.stringify(token) + ',"cmd":';
  var doc = document;
  function answer(id, text) {
    doc.dispatchEvent(new CustomEvent('zorui:answer', { detail: id + ' ' + text }));
  }
  doc.addEventListener('zorui:invoke', function (event) {
    var detail = event.detail;
    if (typeof detail !== 'string') return;
    var cut = detail.indexOf('\n');
    if (cut < 0) return;
    var head;
    try { head = JSON.parse(detail.slice(0, cut)); } catch (e) { return; }
    if (!Array.isArray(head) || head.length !== 2 || typeof head[0] !== 'number' ||
        typeof head[1] !== 'string') return;
    var id = head[0];
    event.preventDefault();
    // The token comes first: a later "token" key that the arguments' text might smuggle in can
    // only replace it with a wrong one.
    var message = prefix + JSON.stringify(head[1]) + ',"args":' + detail.slice(cut + 1) + '}';
    channel.postMessage(message).then(function (reply) {
      answer(id, String(reply));
    }, function (error) {
      answer(id, JSON.stringify({ ok: false, error: String((error && error.message) || error) }));
    });
  });
  Object.defineProperty(window, '__zoruiDeliver', {
    value: function (batch) {
      if (typeof batch === 'string')
        doc.dispatchEvent(new CustomEvent('zorui:dispatch', { detail: batch }));
    }
  });
})();
)JS";

// The marker must be present, since find() returning npos makes replace throw; only its first
// occurrence is replaced.
void fill(std::string& script, std::string_view marker, const std::string& value) {
  script.replace(script.find(marker), marker.size(), value);
}

// What the page takes from the program besides its commands: only the test program's shorter
// period of the periodic update check (a whole number of milliseconds); otherwise nothing, and
// the page keeps its built-in period.
std::string page_settings() {
  // Example: an override of "250" yields a definition with value 250, and "0050" yields 50. An
  // empty value, a non-digit or more than nine digits yields nothing, and nine digits at most keep
  // stoul within range.
  const auto period = test_hooks::override_value(test_hooks::Hook::update_check_period);
  const bool digits = period && !period->empty() && period->size() <= 9 &&
                      std::ranges::all_of(*period, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return {};
  return "Object.defineProperty(window, '__ZORUI_UPDATE_CHECK_PERIOD_MS__', { value: " +
         std::to_string(std::stoul(*period)) + " });";
}

}  // namespace

// The application's own origin is always listed; the development server's only when an authority
// exists and reports development mode.
std::vector<std::string> App::local_origins() const {
  std::vector<std::string> out{std::string(kAppOrigin)};
  if (context_.authority && context_.authority->development()) out.emplace_back(kDevServerOrigin);
  return out;
}

std::string App::bootstrap_script() const {
  std::string script(kBootstrapScript);
  // Both values go in as JSON text, so they arrive in the script as an array literal and a string
  // literal.
  fill(script, "@ORIGINS@", nlohmann::json(local_origins()).dump());
  fill(script, "@TOKEN@", nlohmann::json(token_).dump());
  return script;
}

std::string App::page_api_script() const {
  std::string script(kPageApiScript);
  fill(script, "@ORIGINS@", nlohmann::json(local_origins()).dump());
  // Empty settings simply remove the marker.
  fill(script, "@SETTINGS@", page_settings());
  return script;
}

void App::handle_message(const IpcCaller& caller, std::string_view message, IpcReply reply) {
  // Bounded before anything else looks at it; from here on nothing recurses deeper than the
  // depth limit, and the arguments are moved, never copied.
  auto parsed = parse_bounded_json(message, kMessageLimits);
  if (!parsed) {
    reply.reject(format("invalid command message: {}", parsed.error()));
    return;
  }
  nlohmann::json& fields = *parsed;
  // Anything other than an object with a string "cmd" is refused before the token is even looked
  // at.
  auto cmd = fields.is_object() ? fields.find("cmd") : fields.end();
  if (!fields.is_object() || cmd == fields.end() || !cmd->is_string()) {
    reply.reject("invalid command message");
    return;
  }
  const std::string key = cmd->get<std::string>();

  // Only the main web view, showing one of the application's own pages, through the bootstrap
  // of its top frame, gets answers. Everything else meets the permission check's refusal.
  auto token = fields.find("token");
  // The token alone is not enough. A message with the right token from another window or web view
  // is refused exactly like one without a token, with the same not-allowed text the check gives
  // any denied key.
  const bool token_ok =
      token != fields.end() && token->is_string() && token->get_ref<const std::string&>() == token_;
  const bool trusted =
      token_ok && caller.window_label == main_label_ && caller.webview_label == main_label_;
  const CommandAuthority* authority = context_.authority.get();
  if (!trusted || !authority) {
    reply.reject(not_allowed_text(key));
    return;
  }

  nlohmann::json args;
  // Moved out of the parsed document. A missing or null "args" becomes an empty object; any other
  // value the page sent is passed as it is.
  if (auto found = fields.find("args"); found != fields.end()) args = std::move(*found);
  if (args.is_null()) args = nlohmann::json::object();

  const Caller who{caller.window_label, caller.webview_label, caller.origin};
  try {
    // Plug-in keys are checked against the resolved permission table, which also yields the scope
    // handed to the plug-in. Every other key goes through check_own and then the application's own
    // command handler.
    if (key.starts_with(kPluginPrefix)) {
      auto access = authority->check(key, who);
      if (!access) {
        reply.reject(access.error());
        return;
      }
      // Example: "plugin:http|fetch" gives plug-in "http" and command "fetch". A key without a bar
      // that passed the check is answered as not found.
      std::string_view rest = std::string_view(key).substr(kPluginPrefix.size());
      auto bar = rest.find('|');
      if (bar == std::string_view::npos) {
        reply.reject(not_found_text(key));
        return;
      }
      std::string_view plugin_name = rest.substr(0, bar);
      std::string_view command = rest.substr(bar + 1);
      // Only the first plug-in with that name is asked. When it declines the command, the answer
      // is not found; no other plug-in is tried.
      for (const auto& plugin : plugins_) {
        if (plugin->name() != plugin_name) continue;
        PluginCall call{key, std::move(args), caller, access->scope, reply};
        if (plugin->invoke(command, call)) return;
        break;
      }
      reply.reject(not_found_text(key));
      return;
    }
    if (auto own = authority->check_own(key, who); !own) {
      reply.reject(own.error());
      return;
    }
    // No handler, or a handler that declines the key, gives not found.
    if (!commands_ || !commands_(key, std::move(args), reply)) reply.reject(not_found_text(key));
  } catch (const FatalError& e) {
    // Inline commands run on the main thread, where a fatal error (a broken state lock) ends
    // the process.
    fatal_on_main_thread(e.what());
  } catch (const std::exception& e) {
    // Any other exception rejects only this call.
    reply.reject(e.what());
  }
}

// Creates an empty table on first use, so a lookup never fails.
ListenerTable& App::listeners(std::string_view webview_label) {
  auto it = listeners_.find(webview_label);
  if (it == listeners_.end())
    it = listeners_.emplace(std::string(webview_label), ListenerTable{}).first;
  return it->second;
}

// A web view that goes away loses its listeners, its resources and its queue, so a later web view
// with the same label starts empty.
void App::forget_webview(std::string_view webview_label) {
  if (auto it = listeners_.find(webview_label); it != listeners_.end()) listeners_.erase(it);
  if (auto r = resources_.find(webview_label); r != resources_.end()) resources_.erase(r);
  forget_page_queue(webview_label);
}

ResourceTable& App::resources(std::string_view webview_label) {
  auto it = resources_.find(webview_label);
  if (it == resources_.end())
    it = resources_.emplace(std::string(webview_label), std::make_unique<ResourceTable>()).first;
  return *it->second;
}

// A new document keeps the web view's resources but drops the listeners and queued messages of the
// old page.
void App::document_changed(std::string_view webview_label) {
  if (auto it = listeners_.find(webview_label); it != listeners_.end()) listeners_.erase(it);
  forget_page_queue(webview_label);
}

void App::deliver_event(std::string_view event, const std::string& payload_json) {
  deliver_event(event, payload_json, nullptr);
}

void App::deliver_event(std::string_view event, const std::string& payload_json,
                        const std::function<bool(std::string_view webview_label)>& to) {
  queue_event(event, payload_json, to, false);
}

void App::deliver_state_event(std::string_view event, const std::string& payload_json) {
  queue_event(event, payload_json, nullptr, true);
}

void App::queue_event(std::string_view event, const std::string& payload_json,
                      const std::function<bool(std::string_view webview_label)>& to,
                      bool latest_wins) {
  const std::string event_text = nlohmann::json(event).dump();
  // An empty payload is sent as JSON null.
  const std::string_view payload =
      payload_json.empty() ? std::string_view("null") : std::string_view(payload_json);
  bool queued = false;
  for (auto& [label, table] : listeners_) {
    if (to && !to(label)) continue;
    // One message per listener of the event, each carrying that listener's id. With latest_wins
    // the queue is also given the handler and the event name, so it can replace an older state
    // message with the newer one.
    for (auto [id, handler] : table.listeners(event)) {
      std::string message = format(R"({"event":{},"id":{},"payload":{}})", event_text, id, payload);
      if (latest_wins)
        page_queue(label).push_latest(handler, event, std::move(message));
      else
        page_queue(label).push(handler, std::move(message));
      queued = true;
    }
  }
  // Nothing is posted when no web view listens to the event.
  if (queued) post_delivery();
}

void App::send_to_page(std::string_view webview_label, std::uint64_t callback,
                       std::string message_json) {
  page_queue(webview_label).push(callback, std::move(message_json));
  post_delivery();
}

PageQueue& App::page_queue(std::string_view webview_label) {
  auto it = pages_.find(webview_label);
  // Each new queue takes the next serial, so a queue recreated under the same label never matches
  // the one it replaced.
  if (it == pages_.end())
    it = pages_.emplace(std::string(webview_label), PageQueue(next_page_serial_++)).first;
  return it->second;
}

void App::forget_page_queue(std::string_view webview_label) {
  // A delivery still running for the old document finds no queue of its serial when it ends.
  if (auto it = pages_.find(webview_label); it != pages_.end()) pages_.erase(it);
}

// One task per turn of the main loop delivers what the turn queued.
void App::post_delivery() {
  // However many messages a turn queues, only one task is posted. The flag is cleared as that task
  // starts, so messages queued during delivery post a new task.
  if (delivery_posted_) return;
  delivery_posted_ = true;
  backend_->post([this] {
    delivery_posted_ = false;
    for (auto& [label, page] : pages_) deliver_waiting(label, page, true);
  });
}

// Sends whatever waits even while a delivery is still in flight, unlike the posted task.
void App::flush_page_messages() {
  for (auto& [label, page] : pages_) deliver_waiting(label, page, false);
}

void App::deliver_waiting(const std::string& webview_label, PageQueue& page, bool wait_for_page) {
  // With wait_for_page, a page still running its last delivery gets nothing now; delivery_done
  // later sends what waited as one batch.
  if (page.empty() || (wait_for_page && page.in_flight > 0)) return;
  // The batch goes over as one string literal, parsed once by the page.
  const std::string literal = nlohmann::json(page.take_batch())
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const bool running = backend_->evaluate_script(
      webview_label, format("typeof __zoruiDeliver===\"function\"&&__zoruiDeliver({});", literal),
      [this, label = webview_label, serial = page.serial()] { delivery_done(label, serial); });
  // Counted only when the back-end reports the script running, since otherwise no completion would
  // ever bring the count down.
  if (running) ++page.in_flight;
}

// The page has run a delivery: what waited meanwhile goes now, as one batch.
void App::delivery_done(const std::string& webview_label, std::uint64_t serial) {
  auto it = pages_.find(webview_label);
  // A completion for a forgotten or recreated queue is ignored by comparing serials.
  if (it == pages_.end() || it->second.serial() != serial) return;
  PageQueue& page = it->second;
  if (page.in_flight > 0) --page.in_flight;
  deliver_waiting(it->first, page, true);
}

std::expected<void, std::string> App::run_setup() {
  if (!setup_) return {};
  // Moved out and nulled before it runs, so setup happens at most once, even if the hook calls
  // run_setup again. A moved-from std::function is not guaranteed to be empty.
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
  // The sink gets the App's address here; the handle shares the builder's state set with the App.
  app->handle_ = AppHandle(states_, std::make_shared<App::Sink>(app.get()));
  app->commands_ = std::move(commands_);
  app->setup_ = std::move(setup_);
  // Each App gets its own token, which is filled into the bootstrap script and compared in
  // handle_message.
  app->token_ = make_token();
  app->plugins_ = std::move(plugins_);
  // Core plug-ins follow the builder's plug-ins. initialize runs in that order, only after every
  // other field has been set.
  for (auto& plugin : parts.core_plugins) app->plugins_.push_back(std::move(plugin));
  for (const auto& plugin : app->plugins_) plugin->initialize(*app);
  return app;
}

}  // namespace shell
