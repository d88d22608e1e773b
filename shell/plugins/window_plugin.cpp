/*
 * Answers the page's questions about windows, web views and monitors from the backend's window
 * host, and replies through the call's reply object. `invoke` first handles the commands that need
 * no particular window (window labels, monitors, the pointer, the monitor at a point). It passes
 * every other command to `answer_for_window`, which checks the command against the flag table, the
 * reader table and two named commands before it looks up a window by label. `answer_webview_query`
 * is a separate entry point for web-view commands; it returns false for commands it does not own,
 * so the caller can offer them elsewhere. When the backend has no window host, every command is
 * rejected as not supported.
 */
#include "shell/plugins/window_plugin.hpp"

#include <cmath>
#include <functional>
#include <map>

#include "shell/core/app.hpp"
#include "shell/plugins/core_plugins.hpp"
#include "shell/plugins/plugin_args.hpp"
#include "shell/plugins/window_json.hpp"

namespace shell::plugins {

namespace {

using nlohmann::json;

using Flag = bool WindowInfo::*;

// Maps each yes/no state command to a pointer to a `WindowInfo` member, so one lookup both
// recognises the command and reads the field. The table is built once, on first use.
const std::map<std::string_view, Flag>& flags() {
  static const std::map<std::string_view, Flag> table = {
      {"is_always_on_top", &WindowInfo::always_on_top},
      {"is_closable", &WindowInfo::closable},
      {"is_decorated", &WindowInfo::decorated},
      {"is_enabled", &WindowInfo::enabled},
      {"is_focused", &WindowInfo::focused},
      {"is_fullscreen", &WindowInfo::fullscreen},
      {"is_maximizable", &WindowInfo::maximizable},
      {"is_maximized", &WindowInfo::maximized},
      {"is_minimizable", &WindowInfo::minimizable},
      {"is_minimized", &WindowInfo::minimized},
      {"is_resizable", &WindowInfo::resizable},
      {"is_visible", &WindowInfo::visible},
  };
  return table;
}

// Answers that read one window.
const std::map<std::string_view, std::function<json(const WindowInfo&)>>& readers() {
  // Each entry turns one field of a window into its answer. `theme` gives "dark" only for
  // `Theme::dark`; every other value gives "light".
  static const std::map<std::string_view, std::function<json(const WindowInfo&)>> table = {
      {"inner_position", [](const WindowInfo& w) { return to_json(w.inner_position); }},
      {"outer_position", [](const WindowInfo& w) { return to_json(w.outer_position); }},
      {"inner_size", [](const WindowInfo& w) { return to_json(w.inner_size); }},
      {"outer_size", [](const WindowInfo& w) { return to_json(w.outer_size); }},
      {"scale_factor", [](const WindowInfo& w) { return json(w.scale_factor); }},
      {"title", [](const WindowInfo& w) { return json(w.title); }},
      {"theme",
       [](const WindowInfo& w) { return json(w.theme == Theme::dark ? "dark" : "light"); }},
  };
  return table;
}

// Rejects NaN and the infinities with a message naming the argument. Callers return on any empty
// result without replying again.
std::optional<double> coordinate(PluginCall& call, const char* name) {
  auto value = arg<double>(call, name);
  if (value && !std::isfinite(*value)) {
    reject_arg(call, name, "not a finite number");
    return std::nullopt;
  }
  return value;
}

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  void initialize(App& app) override { app_ = &app; }

  // Always returns true: every command that reaches this plugin is answered here, even if only
  // with a rejection.
  bool invoke(std::string_view command, PluginCall& call) override {
    WindowHost* host = app_->backend().window_host();
    if (!host) {
      call.reply.reject(not_supported_text(call.key));
      return true;
    }
    if (command == "get_all_windows") {
      call.reply.resolve(host->window_labels());
    } else if (command == "available_monitors") {
      json out = json::array();
      for (const auto& m : host->monitors()) out.push_back(to_json(m));
      call.reply.resolve(out);
    } else if (command == "primary_monitor") {
      call.reply.resolve(to_json(host->primary_monitor()));
    } else if (command == "cursor_position") {
      auto at = host->cursor_position();
      // The host gives no position when the pointer is on none of the screens. That case is a
      // rejection, not a null answer.
      if (!at) {
        call.reply.reject("the pointer is on no screen of this display");
      } else {
        call.reply.resolve(to_json(*at));
      }
    } else if (command == "monitor_from_point") {
      // The lookup runs only once both coordinates are present and finite; `x` is read and checked
      // before `y`.
      auto x = coordinate(call, "x");
      if (!x) return true;
      auto y = coordinate(call, "y");
      if (!y) return true;
      // `monitor_at` can find no monitor; the optional overload of `to_json` turns that into JSON
      // null.
      call.reply.resolve(to_json(host->monitor_at(*x, *y)));
    } else {
      answer_for_window(*host, command, call);
    }
    return true;
  }

 private:
  // Commands about one window: the one named by `label`, or the caller's own.
  void answer_for_window(WindowHost& host, std::string_view command, PluginCall& call) {
    // The command is checked before the label is read, so an unknown command gets the
    // not-supported rejection whatever its label.
    const bool known = command == "current_monitor" || command == "internal_toggle_maximize" ||
                       flags().contains(command) || readers().contains(command);
    if (!known) {
      call.reply.reject(not_supported_text(call.key));
      return;
    }
    // Without a `label` argument, the caller's own window is used. An empty result means the
    // argument could not be read, so the call is left as `optional_arg` left it.
    auto label = optional_arg<std::string>(call, "label", call.caller.window_label);
    if (!label) return;
    auto window = host.window(*label);
    if (!window) {
      call.reply.reject(format("window not found: {}", *label));
      return;
    }
    if (command == "current_monitor") {
      call.reply.resolve(to_json(host.window_monitor(*label)));
    } else if (command == "internal_toggle_maximize") {
      // The title bar's double click: only a window the user may maximise changes.
      if (window->resizable && window->maximizable) {
        // Only a failed toggle is reported. A window that is not both resizable and maximizable
        // resolves null without changing, so the page cannot tell that case from a successful
        // toggle.
        if (auto done = host.toggle_maximize(*label); !done) {
          call.reply.reject(done.error());
          return;
        }
      }
      call.reply.resolve(nullptr);
    } else if (auto flag = flags().find(command); flag != flags().end()) {
      // Reads the flag through the member pointer; for example, "is_visible" resolves with
      // `window->visible`.
      call.reply.resolve((*window).*(flag->second));
    } else {
      // `at` finds the command here, because the `known` check already found it in `readers()`.
      call.reply.resolve(readers().at(command)(*window));
    }
  }

  // Set by `initialize`. `invoke` dereferences it, so `initialize` must run before any command
  // arrives.
  App* app_ = nullptr;
};

}  // namespace

// True means the call has been answered or rejected; false means the command is not one of these
// four and nothing was sent.
bool answer_webview_query(App& app, std::string_view command, PluginCall& call) {
  const bool known = command == "get_all_webviews" || command == "webview_position" ||
                     command == "webview_size" || command == "internal_toggle_devtools";
  // Checked before the host, so an unknown command returns false even on a backend without a
  // window host.
  if (!known) return false;
  WindowHost* host = app.backend().window_host();
  if (!host) {
    call.reply.reject(not_supported_text(call.key));
    return true;
  }
  if (command == "get_all_webviews") {
    json out = json::array();
    for (const auto& view : host->webviews())
      out.push_back({{"label", view.label}, {"windowLabel", view.window_label}});
    call.reply.resolve(out);
    return true;
  }
  // Without a `label` argument, the caller's own web view is used.
  auto label = optional_arg<std::string>(call, "label", call.caller.webview_label);
  if (!label) return true;
  if (command == "internal_toggle_devtools") {
    // Developer tools toggle only when an authority exists and reports a development build; having
    // no authority counts the same as a release build.
    const CommandAuthority* authority = app.context().authority.get();
    if (!authority || !authority->development()) {
      call.reply.reject("developer tools are only available in a development build");
      return true;
    }
    if (auto done = host->toggle_devtools(*label); !done) {
      call.reply.reject(done.error());
    } else {
      call.reply.resolve(nullptr);
    }
    return true;
  }
  // Scans the host's current web views. The first one whose label matches answers: `webview_size`
  // gets its size, and `webview_position` gets its position.
  for (const auto& view : host->webviews()) {
    if (view.label != *label) continue;
    call.reply.resolve(command == "webview_size" ? to_json(view.size) : to_json(view.position));
    return true;
  }
  call.reply.reject(format("webview not found: {}", *label));
  return true;
}

std::unique_ptr<Plugin> window_plugin() {
  return std::make_unique<WindowPlugin>();
}

}  // namespace shell::plugins
