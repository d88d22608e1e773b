#include "shell/plugins/core_plugins.hpp"

#include <cmath>

#include "shell/core/app.hpp"
#include "shell/core/format.hpp"

namespace shell::plugins {

namespace {

using nlohmann::json;

// Reads a required member of the argument object, or answers the call's error.
template <class T>
std::optional<T> arg(PluginCall& call, const char* name) {
  if (!call.args.is_object() || !call.args.contains(name)) {
    call.reply.reject(format("invalid args `{}` for command `{}`: missing", name, call.key));
    return std::nullopt;
  }
  try {
    return call.args.at(name).get<T>();
  } catch (const std::exception&) {
    call.reply.reject(format("invalid args `{}` for command `{}`: wrong type", name, call.key));
    return std::nullopt;
  }
}

class UnsupportedPlugin final : public Plugin {
 public:
  explicit UnsupportedPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool invoke(std::string_view, PluginCall& call) override {
    call.reply.reject(not_supported_text(call.key));
    return true;
  }

 private:
  std::string name_;
};

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  void initialize(App& app) override { app_ = &app; }
  bool invoke(std::string_view command, PluginCall& call) override {
    if (command == "version") {
      call.reply.resolve(app_->context().package_info.version.to_string());
    } else if (command == "name") {
      call.reply.resolve(app_->context().package_info.name);
    } else {
      call.reply.reject(not_supported_text(call.key));
    }
    return true;
  }

 private:
  App* app_ = nullptr;
};

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  void initialize(App& app) override { app_ = &app; }
  bool invoke(std::string_view command, PluginCall& call) override {
    if (command == "listen") {
      auto event = arg<std::string>(call, "event");
      if (!event) return true;
      auto handler = arg<std::uint64_t>(call, "handler");
      if (!handler) return true;
      if (!valid_event_name(*event)) {
        call.reply.reject(
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
        return true;
      }
      // Only the target {kind: "Any"} is offered: events go to every listener.
      if (call.args.contains("target")) {
        const json& target = call.args["target"];
        if (!target.is_object() || target.value("kind", "") != "Any") {
          call.reply.reject(format("unsupported event target for command `{}`", call.key));
          return true;
        }
      }
      call.reply.resolve(app_->listeners(call.caller.webview_label).listen(*event, *handler));
    } else if (command == "unlisten") {
      auto event = arg<std::string>(call, "event");
      if (!event) return true;
      auto id = arg<std::uint64_t>(call, "eventId");
      if (!id) return true;
      app_->listeners(call.caller.webview_label).unlisten(*event, *id);
      call.reply.resolve(nullptr);
    } else {
      call.reply.reject(not_supported_text(call.key));
    }
    return true;
  }

 private:
  App* app_ = nullptr;
};

// Logical sizes and positions: non-negative finite numbers.
std::optional<double> dimension(const json& value) {
  if (!value.is_number()) return std::nullopt;
  double d = value.get<double>();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

class WebviewPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  void initialize(App& app) override { app_ = &app; }
  bool invoke(std::string_view command, PluginCall& call) override {
    Backend& backend = app_->backend();
    auto answer = [&](std::expected<void, std::string> result) {
      if (result) {
        call.reply.resolve(nullptr);
      } else {
        call.reply.reject(result.error());
      }
    };
    if (command == "create_webview") {
      auto window = arg<std::string>(call, "windowLabel");
      if (!window) return true;
      auto options = arg<json>(call, "options");
      if (!options) return true;
      // A child web view goes into the caller's own window only.
      if (*window != call.caller.window_label) {
        call.reply.reject(format("window not found: {}", *window));
        return true;
      }
      ChildWebViewSpec spec;
      spec.window_label = *window;
      if (!options->is_object() || !(*options)["label"].is_string() ||
          !(*options)["url"].is_string()) {
        call.reply.reject(format("invalid args `options` for command `{}`", call.key));
        return true;
      }
      spec.label = (*options)["label"].get<std::string>();
      spec.url = (*options)["url"].get<std::string>();
      auto x = dimension((*options)["x"]), y = dimension((*options)["y"]);
      auto w = dimension((*options)["width"]), h = dimension((*options)["height"]);
      if (!x || !y || !w || !h) {
        call.reply.reject(format("invalid args `options` for command `{}`", call.key));
        return true;
      }
      spec.x = *x;
      spec.y = *y;
      spec.width = *w;
      spec.height = *h;
      answer(backend.create_child_webview(spec));
    } else if (command == "set_webview_size") {
      auto label = arg<std::string>(call, "label");
      if (!label) return true;
      auto value = arg<json>(call, "value");
      if (!value) return true;
      const json* size = nullptr;
      if (value->is_object() && value->contains("Logical")) size = &(*value)["Logical"];
      if (value->is_object() && value->contains("Physical")) size = &(*value)["Physical"];
      std::optional<double> w, h;
      if (size && size->is_object()) {
        w = dimension(size->value("width", json()));
        h = dimension(size->value("height", json()));
      }
      if (!w || !h) {
        call.reply.reject(format("invalid args `value` for command `{}`", call.key));
        return true;
      }
      answer(backend.set_child_webview_size(*label, *w, *h));
    } else if (command == "set_webview_focus") {
      auto label = arg<std::string>(call, "label");
      if (!label) return true;
      answer(backend.focus_child_webview(*label));
    } else if (command == "webview_close") {
      auto label = arg<std::string>(call, "label");
      if (!label) return true;
      answer(backend.close_child_webview(*label));
    } else if (command == "webview_hide" || command == "webview_show") {
      auto label = arg<std::string>(call, "label");
      if (!label) return true;
      answer(backend.set_child_webview_visible(*label, command == "webview_show"));
    } else {
      call.reply.reject(not_supported_text(call.key));
    }
    return true;
  }

 private:
  App* app_ = nullptr;
};

}  // namespace

std::string not_supported_text(std::string_view key) {
  return format("Command {} is not supported here", key);
}

std::unique_ptr<Plugin> unsupported_plugin(std::string name) {
  return std::make_unique<UnsupportedPlugin>(std::move(name));
}

std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(std::make_unique<AppPlugin>());
  out.push_back(std::make_unique<EventPlugin>());
  out.push_back(std::make_unique<WebviewPlugin>());
  for (const char* name : {"window", "image", "menu", "path", "resources", "tray"})
    out.push_back(unsupported_plugin(name));
  return out;
}

}  // namespace shell::plugins
