/*
 * Serves the page's event commands: listen and unlisten change the listeners kept for the calling
 * web view's label, and emit and emit_to hand an event to the backend's loop for delivery. Each
 * command reads and checks its arguments in a fixed order, and the first bad one decides how the
 * call is answered. For an emit, the parsed target and a map from web view labels to window labels
 * are taken at call time. Both are captured in a predicate that deliver_event later asks about
 * each web view. initialize must run before invoke, since app_ starts null.
 */
#include "shell/plugins/event_plugin.hpp"

#include <map>

#include "shell/core/app.hpp"
#include "shell/plugins/core_plugins.hpp"
#include "shell/plugins/plugin_args.hpp"

namespace shell::plugins {

namespace {

using nlohmann::json;

// Only ASCII letters, digits and - / : _ pass, and an empty name fails; "my-app:ready" passes
// while "ready!" fails.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A callback or listener id: what `arg` accepts as unsigned, up to what a page holds exactly.
std::optional<std::uint64_t> page_id_arg(PluginCall& call, const char* name) {
  auto id = arg<std::uint64_t>(call, name);
  // A nullopt from arg passes through unchanged; only an id that parsed but exceeds the bound is
  // rejected here.
  if (id && *id > kMaxPageId) {
    reject_arg(call, name, format("larger than {}", kMaxPageId));
    return std::nullopt;
  }
  return id;
}

constexpr std::string_view kBadEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// Which web views an emit_to reaches. A bare text names a label like {kind: "AnyLabel"}.
struct Target {
  // Kind defaults to any, the target a plain emit uses; label stays empty for any and app.
  enum class Kind { any, any_label, app, window, webview, webview_window } kind = Kind::any;
  std::string label;
};

// A string becomes an any_label target. An object needs a known kind, and every kind except Any
// and App also needs a string label: {kind: "Window", label: "main"} gives window/"main", while
// {kind: "Window"} alone gives nullopt.
std::optional<Target> parse_target(const json& value) {
  if (value.is_string()) return Target{Target::Kind::any_label, value.get<std::string>()};
  if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string())
    return std::nullopt;
  // The map is built once, on first use, and an unknown kind text gives nullopt.
  static const std::map<std::string, Target::Kind, std::less<>> kinds = {
      {"Any", Target::Kind::any},         {"AnyLabel", Target::Kind::any_label},
      {"App", Target::Kind::app},         {"Window", Target::Kind::window},
      {"Webview", Target::Kind::webview}, {"WebviewWindow", Target::Kind::webview_window},
  };
  auto kind = kinds.find(value["kind"].get<std::string>());
  if (kind == kinds.end()) return std::nullopt;
  Target target{kind->second, {}};
  if (target.kind == Target::Kind::any || target.kind == Target::Kind::app) return target;
  if (!value.contains("label") || !value["label"].is_string()) return std::nullopt;
  target.label = value["label"].get<std::string>();
  return target;
}

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  void initialize(App& app) override { app_ = &app; }

  // invoke returns true for every command, including the ones it rejects as not supported, so none
  // is passed on.
  bool invoke(std::string_view command, PluginCall& call) override {
    if (command == "listen") {
      listen(call);
    } else if (command == "unlisten") {
      auto event = arg<std::string>(call, "event");
      if (!event) return true;
      auto id = page_id_arg(call, "eventId");
      if (!id) return true;
      // The removal acts only on the listeners kept under the caller's own web view label.
      app_->listeners(call.caller.webview_label).unlisten(*event, *id);
      call.reply.resolve(nullptr);
    } else if (command == "emit" || command == "emit_to") {
      emit(call, command == "emit_to");
    } else {
      call.reply.reject(not_supported_text(call.key));
    }
    return true;
  }

 private:
  // The checks run as event, handler, name, then target, so a call with several faults is rejected
  // for the first one.
  void listen(PluginCall& call) {
    auto event = arg<std::string>(call, "event");
    if (!event) return;
    auto handler = page_id_arg(call, "handler");
    if (!handler) return;
    if (!valid_event_name(*event)) {
      call.reply.reject(kBadEventName);
      return;
    }
    // Only the target {kind: "Any"} is offered: a listener hears every event sent to its web view.
    if (call.args.contains("target")) {
      const json& target = call.args["target"];
      // A target object with no kind reads as an empty kind and is rejected like any kind other
      // than Any.
      if (!target.is_object() || target.value("kind", "") != "Any") {
        call.reply.reject(format("unsupported event target for command `{}`", call.key));
        return;
      }
    }
    call.reply.resolve(app_->listeners(call.caller.webview_label).listen(*event, *handler));
  }

  void emit(PluginCall& call, bool targeted) {
    // A plain emit keeps the default Target, kind any, which reaches every web view.
    std::optional<Target> target = Target{};
    if (targeted) {
      // For emit_to the target is checked before the event name, so a call missing both is
      // rejected for the target.
      if (!call.args.is_object() || !call.args.contains("target")) {
        reject_arg(call, "target", "missing");
        return;
      }
      target = parse_target(call.args["target"]);
      if (!target) {
        reject_arg(call, "target", "not an event target");
        return;
      }
    }
    auto event = arg<std::string>(call, "event");
    if (!event) return;
    if (!valid_event_name(*event)) {
      call.reply.reject(kBadEventName);
      return;
    }
    // A missing payload becomes JSON null.
    json payload = call.args.value("payload", json());
    // Labels of the web views and their windows, taken now: delivery happens on the main loop
    // after this answer's turn.
    std::map<std::string, std::string, std::less<>> window_of;
    // With no window host the map stays empty, so every label is treated as its own window.
    if (WindowHost* host = app_->backend().window_host()) {
      for (const auto& view : host->webviews()) window_of[view.label] = view.window_label;
    }
    // The lambda copies the target and the map, so it stays valid after this call returns. With
    // view "side" in window "main", AnyLabel "main" reaches it through its window, Webview "main"
    // does not, and WebviewWindow "main" does not either, because it needs both labels equal.
    auto reaches = [target = *target, window_of](std::string_view label) {
      auto found = window_of.find(label);
      // A web view the platform does not list is a window's own, under the window's label.
      std::string_view window = found == window_of.end() ? label : std::string_view(found->second);
      switch (target.kind) {
        case Target::Kind::any:
          return true;
        case Target::Kind::app:  // the app's listeners are native; the page has none of them
          return false;
        case Target::Kind::any_label:
          return label == target.label || window == target.label;
        case Target::Kind::window:
          return window == target.label;
        case Target::Kind::webview:
          return label == target.label;
        case Target::Kind::webview_window:
          return label == target.label && window == target.label;
      }
      return false;
    };
    // The payload is serialised once here. The reply resolves null at once, before the posted
    // delivery runs.
    app_->backend().post([app = app_, event = *event, text = payload.dump(), reaches] {
      app->deliver_event(event, text, reaches);
    });
    call.reply.resolve(nullptr);
  }

  App* app_ = nullptr;
};

}  // namespace

// Each call makes a new plug-in, which has no app until initialize.
std::unique_ptr<Plugin> event_plugin() {
  return std::make_unique<EventPlugin>();
}

}  // namespace shell::plugins
