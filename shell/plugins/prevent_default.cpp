/*
 * Builds the prevent-default plug-in. Each kind bit set in the flag word selects its rows of
 * kCombos for a page script, and the context_menu bit adds a contextmenu cancel. The script is
 * built once in the constructor and handed out by page_scripts; configure_webview adds the stored
 * settings, and the plug-in answers no command.
 */
#include "shell/plugins/prevent_default.hpp"

#include <nlohmann/json.hpp>

#include "shell/core/format.hpp"

namespace shell::plugins {

namespace {

// One key combination: key is compared with the browser's key name lowercased, and ctrl and shift
// must equal the pressed state exactly.
struct Combo {
  std::uint32_t flag;
  const char* key;
  bool ctrl, shift;
};

constexpr Combo kCombos[] = {
    {flags::find, "f3", false, false},
    {flags::find, "f", true, false},
    {flags::find, "g", true, false},
    {flags::find, "g", true, true},
    {flags::caret_browsing, "f7", false, false},
    {flags::dev_tools, "i", true, true},
    {flags::downloads, "j", true, false},
    {flags::focus_move, "tab", false, true},
    {flags::reload, "f5", false, false},
    {flags::reload, "f5", true, false},
    {flags::reload, "f5", false, true},
    {flags::reload, "r", true, false},
    {flags::reload, "r", true, true},
    {flags::source, "u", true, false},
    {flags::open, "o", true, false},
    {flags::print, "p", true, false},
    {flags::print, "p", true, true},
};

class PreventDefault final : public Plugin {
 public:
  PreventDefault(std::uint32_t flag_word, WebViewSettings settings)
      : script_(prevent_default_script(flag_word)), settings_(settings) {}
  std::string_view name() const override { return "prevent-default"; }
  std::vector<std::string> page_scripts() const override { return {script_}; }
  void configure_webview(WebViewSettings& settings) const override {
    // Only entries set in settings_ overwrite the view's, so unset ones keep whatever the view
    // had.
    for (std::size_t i = 0; i < settings_.size(); ++i)
      if (settings_[i]) settings[i] = settings_[i];
  }
  bool invoke(std::string_view, PluginCall&) override { return false; }

 private:
  std::string script_;
  WebViewSettings settings_;
};

}  // namespace

std::string prevent_default_script(std::uint32_t flag_word) {
  nlohmann::json combos = nlohmann::json::array();
  for (const auto& c : kCombos) {
    if (!(flag_word & c.flag)) continue;
    // With flag_word = find | print (257) this collects six rows, such as ["f",true,false].
    combos.push_back({c.key, c.ctrl, c.shift});
  }
  const bool menu = flag_word & flags::context_menu;
  // format fills the first {} with the combos array and the second, inside if ({}), with true or
  // false.
  return format(R"JS((function () {
  var combos = {};
  window.addEventListener('keydown', function (e) {
    if (e.altKey || e.metaKey) return;
    var key = String(e.key || '');
    // WebKitGTK names Shift+Tab (ISO_Left_Tab) "Unidentified": fall back to the physical key.
    if (key === 'Unidentified' && e.code) key = String(e.code).replace(/^Key/, '');
    key = key.toLowerCase();
    for (var i = 0; i < combos.length; i++) {
      var c = combos[i];
      if (c[0] === key && c[1] === e.ctrlKey && c[2] === e.shiftKey) { e.preventDefault(); return; }
    }
  }, true);
  if ({}) window.addEventListener('contextmenu', function (e) { e.preventDefault(); }, true);
})();
)JS",
                combos.dump(), menu ? "true" : "false");
}

std::unique_ptr<Plugin> prevent_default(std::uint32_t flag_word, WebViewSettings settings) {
  return std::make_unique<PreventDefault>(flag_word, settings);
}

}  // namespace shell::plugins
