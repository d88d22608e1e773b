#pragma once
// The plug-in interface of our web-view layer. Plug-ins are initialised in the order they were
// added to the builder; each may inject page scripts into every web view and frame, adjust the
// settings of every new web view, and answer its own "plugin:<name>|<command>" keys once the
// permission authority has let them through.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/ipc.hpp"

namespace shell {

class App;

// The browser settings a plug-in may switch for every web view; unset keeps the engine default.
// Indexed like the thirteen settings of the reference platform.
enum class WebViewSetting : std::size_t {
  browser_accelerator_keys = 0,
  built_in_error_page,
  default_context_menus,
  default_script_dialogs,
  dev_tools,
  general_autofill,
  host_objects,
  password_autosave,
  pinch_zoom,
  script,
  swipe_navigation,
  web_message,
  zoom_control,
};
inline constexpr std::size_t kWebViewSettingCount = 13;
using WebViewSettings = std::array<std::optional<bool>, kWebViewSettingCount>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The name of "plugin:<name>|…" keys.
  virtual std::string_view name() const = 0;
  // Called once while the application is built, in the order of addition.
  virtual void initialize(App& /*app*/) {}
  // Scripts run at document start in every frame of every web view.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // Adjusts the settings every new web view is created with.
  virtual void configure_webview(WebViewSettings& /*settings*/) const {}
  // A command of this plug-in that the authority let through. Answers through `call` (exactly
  // once, from any thread) and returns true, or returns false when it has no such command.
  virtual bool invoke(std::string_view command, PluginCall& call) = 0;
  // The event loop is ending.
  virtual void on_exit() {}
};

}  // namespace shell
