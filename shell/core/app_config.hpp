/*
 * Defines the configuration types the application is built from. The window entry is generated
 * from one X-macro list whose entries give each member's name, JSON key, type and default. The
 * struct's members, its equality, the strict reader in app_config.cpp and visit_window_keys all
 * expand that same list in the same order. Adding a window key therefore takes one line in the
 * list, with a type that the reader can convert. The other sections are plain aggregates with
 * defaults written in place.
 */
#pragma once
// The application's configuration model: identity, window entries, security, build, bundle and
// the free-form per-plug-in values. Every member starts at the framework's default, so a
// configuration only states where it differs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/semver.hpp"
#include "shell/core/url.hpp"

namespace shell {

using OrderedJson = nlohmann::ordered_json;

// X(member, "json key", type, default). The one list drives the struct, the JSON reader and the
// build-time code generator, so a key cannot be known to one and missing from another.
#define SHELL_WINDOW_KEYS(X)                                                                    \
  X(label, "label", std::string, "main")                                                        \
  X(url, "url", std::string, "index.html")                                                      \
  X(title, "title", std::string, "Untitled")                                                    \
  X(width, "width", double, 800.0)                                                              \
  X(height, "height", double, 600.0)                                                            \
  X(min_width, "minWidth", std::optional<double>, std::nullopt)                                 \
  X(min_height, "minHeight", std::optional<double>, std::nullopt)                               \
  X(max_width, "maxWidth", std::optional<double>, std::nullopt)                                 \
  X(max_height, "maxHeight", std::optional<double>, std::nullopt)                               \
  X(x, "x", std::optional<double>, std::nullopt)                                                \
  X(y, "y", std::optional<double>, std::nullopt)                                                \
  X(create, "create", bool, true)                                                               \
  X(drag_drop_enabled, "dragDropEnabled", bool, true)                                           \
  X(center, "center", bool, false)                                                              \
  X(fullscreen, "fullscreen", bool, false)                                                      \
  X(transparent, "transparent", bool, false)                                                    \
  X(maximized, "maximized", bool, false)                                                        \
  X(always_on_bottom, "alwaysOnBottom", bool, false)                                            \
  X(always_on_top, "alwaysOnTop", bool, false)                                                  \
  X(visible_on_all_workspaces, "visibleOnAllWorkspaces", bool, false)                           \
  X(content_protected, "contentProtected", bool, false)                                         \
  X(skip_taskbar, "skipTaskbar", bool, false)                                                   \
  X(hidden_title, "hiddenTitle", bool, false)                                                   \
  X(accept_first_mouse, "acceptFirstMouse", bool, false)                                        \
  X(incognito, "incognito", bool, false)                                                        \
  X(zoom_hotkeys_enabled, "zoomHotkeysEnabled", bool, false)                                    \
  X(browser_extensions_enabled, "browserExtensionsEnabled", bool, false)                        \
  X(use_https_scheme, "useHttpsScheme", bool, false)                                            \
  X(javascript_disabled, "javascriptDisabled", bool, false)                                     \
  X(disable_input_accessory_view, "disableInputAccessoryView", bool, false)                     \
  X(resizable, "resizable", bool, true)                                                         \
  X(maximizable, "maximizable", bool, true)                                                     \
  X(minimizable, "minimizable", bool, true)                                                     \
  X(closable, "closable", bool, true)                                                           \
  X(focus, "focus", bool, true)                                                                 \
  X(focusable, "focusable", bool, true)                                                         \
  X(visible, "visible", bool, true)                                                             \
  X(decorations, "decorations", bool, true)                                                     \
  X(shadow, "shadow", bool, true)                                                               \
  X(allow_link_preview, "allowLinkPreview", bool, true)                                         \
  X(title_bar_style, "titleBarStyle", std::string, "Visible")                                   \
  X(scroll_bar_style, "scrollBarStyle", std::string, "default")                                 \
  X(prevent_overflow, "preventOverflow", std::optional<OrderedJson>, std::nullopt)              \
  X(theme, "theme", std::optional<std::string>, std::nullopt)                                   \
  X(devtools, "devtools", std::optional<bool>, std::nullopt)                                    \
  X(background_color, "backgroundColor", std::optional<std::string>, std::nullopt)              \
  X(background_throttling, "backgroundThrottling", std::optional<std::string>, std::nullopt)    \
  X(user_agent, "userAgent", std::optional<std::string>, std::nullopt)                          \
  X(window_classname, "windowClassname", std::optional<std::string>, std::nullopt)              \
  X(tabbing_identifier, "tabbingIdentifier", std::optional<std::string>, std::nullopt)          \
  X(additional_browser_args, "additionalBrowserArgs", std::optional<std::string>, std::nullopt) \
  X(parent, "parent", std::optional<std::string>, std::nullopt)                                 \
  X(proxy_url, "proxyUrl", std::optional<std::string>, std::nullopt)                            \
  X(data_directory, "dataDirectory", std::optional<std::string>, std::nullopt)                  \
  X(data_store_identifier, "dataStoreIdentifier", std::optional<OrderedJson>, std::nullopt)     \
  X(traffic_light_position, "trafficLightPosition", std::optional<OrderedJson>, std::nullopt)   \
  X(window_effects, "windowEffects", std::optional<OrderedJson>, std::nullopt)

// Each member is declared with its default from the list, so a default-constructed WindowConfig
// holds exactly what an entry gets for every key it omits: an empty object {} reads as label
// "main", url "index.html", title "Untitled", width 800 and height 600.
struct WindowConfig {
#define SHELL_WINDOW_MEMBER(member, key, type, def) type member = def;
  SHELL_WINDOW_KEYS(SHELL_WINDOW_MEMBER)
#undef SHELL_WINDOW_MEMBER

  // Strict: an unknown key or a value of the wrong type is an error naming the key.
  static std::expected<WindowConfig, std::string> from_json(const OrderedJson& value);

  // Defaulted equality compares every member generated from the list, so comparing an entry
  // against WindowConfig{} tells whether it differs from the defaults in any key.
  bool operator==(const WindowConfig&) const = default;
};

// Calls f(json_key, member_name, value, default_value) for every key, in the list's order.
template <class F>
void visit_window_keys(const WindowConfig& w, F&& f) {
  // A default-constructed copy supplies the default values, so f receives each value next to its
  // default and can tell, for example, that a width of 1024 differs from 800 while a title of
  // "Untitled" does not.
  const WindowConfig defaults{};
// #member turns the member identifier into a string literal such as "min_width", while key carries
// the JSON spelling "minWidth", so f sees both names for the same member.
#define SHELL_WINDOW_VISIT(member, key, type, def) f(key, #member, w.member, defaults.member);
  SHELL_WINDOW_KEYS(SHELL_WINDOW_VISIT)
#undef SHELL_WINDOW_VISIT
}

// Both policies start unset, so a configuration that gives neither has no content-security policy
// in this model; freeze_prototype starts off.
struct SecurityConfig {
  std::optional<std::string> csp;  // content-security policy of the built program
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
};

struct AppSection {
  // Window entries in the order the configuration lists them; the type places no limit on how many
  // there are and allows none.
  std::vector<WindowConfig> windows;
  SecurityConfig security;
};

// Both members are optional, so an absent value stays distinguishable from an empty URL or an
// empty path.
struct BuildConfig {
  std::optional<Url> dev_url;  // only a development build reads it
  std::optional<std::filesystem::path> frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

// Identity fields start as empty strings. The plug-in map is a std::map, so iterating it visits
// plug-ins sorted by name, while each value, as OrderedJson, keeps its own keys in the order they
// were read.
struct Config {
  std::string product_name;
  // The version is kept here as text, while PackageInfo holds it as a parsed SemVer.
  std::string version;
  std::string identifier;
  AppSection app;
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, OrderedJson> plugins;  // one free-form value per plug-in name
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the build package's name
};

// RGBA pixels, 4 bytes each; the bytes belong to a constant block elsewhere and are not copied.
struct Image {
  // The span is expected to hold width × height × 4 bytes, so a 16 × 16 icon spans 1024 bytes;
  // nothing in the struct checks that the sizes agree.
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace shell
