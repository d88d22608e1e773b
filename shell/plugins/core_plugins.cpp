/*
 * Gathers the core plug-ins into one list and implements the webview plug-in, which turns page
 * commands on child web views into back-end calls. Each command reads its arguments with arg,
 * checks them, calls the back-end and answers through answer, which resolves with null or rejects
 * with the back-end's error text. Commands it doesn't handle go to answer_webview_query, and
 * failing that are rejected as not supported.
 */
#include "shell/plugins/core_plugins.hpp"

#include <cmath>

#include "shell/core/app.hpp"
#include "shell/core/format.hpp"
#include "shell/plugins/app_plugin.hpp"
#include "shell/plugins/event_plugin.hpp"
#include "shell/plugins/image_plugin.hpp"
#include "shell/plugins/menu_plugin.hpp"
#include "shell/plugins/path_plugin.hpp"
#include "shell/plugins/plugin_args.hpp"
#include "shell/plugins/tray_plugin.hpp"
#include "shell/plugins/window_plugin.hpp"

namespace shell::plugins {

namespace {

using nlohmann::json;

// Logical sizes and positions: non-negative finite numbers.
std::optional<double> dimension(const json& value) {
  // Integers count as numbers too; strings, null and missing keys do not.
  if (!value.is_number()) return std::nullopt;
  double d = value.get<double>();
  // NaN, infinities and negatives are refused; 0 is allowed.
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
      // Options must be an object with a string label and url; anything else is refused before any
      // value is read.
      if (!options->is_object() || !(*options)["label"].is_string() ||
          !(*options)["url"].is_string()) {
        call.reply.reject(format("invalid args `options` for command `{}`", call.key));
        return true;
      }
      spec.label = (*options)["label"].get<std::string>();
      spec.url = (*options)["url"].get<std::string>();
      // Each of x, y, width and height must be present and pass dimension, so an x of -1 is
      // refused.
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
      // When both keys are given, Physical wins, and its numbers are passed on as they are,
      // without converting from physical to logical.
      if (value->is_object() && value->contains("Physical")) size = &(*value)["Physical"];
      std::optional<double> w, h;
      if (size && size->is_object()) {
        // value() with a null default makes a missing width or height fail dimension.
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
      // Both commands share one branch; the flag is true only for webview_show.
      answer(backend.set_child_webview_visible(*label, command == "webview_show"));
    } else if (!answer_webview_query(*app_, command, call)) {
      call.reply.reject(not_supported_text(call.key));
    }
    return true;
  }

 private:
  App* app_ = nullptr;
};

}  // namespace

std::string not_supported_text(std::string_view key) {
  // For example, the key plugin:webview|foo gives "Command plugin:webview|foo is not supported
  // here".
  return format("Command {} is not supported here", key);
}

// The webview plug-in is the only one built here; the others come from their own factory
// functions.
std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(app_plugin());
  out.push_back(event_plugin());
  out.push_back(std::make_unique<WebviewPlugin>());
  out.push_back(window_plugin());
  out.push_back(image_plugin());
  out.push_back(resources_plugin());
  out.push_back(path_plugin());
  out.push_back(menu_plugin());
  out.push_back(tray_plugin());
  return out;
}

}  // namespace shell::plugins
