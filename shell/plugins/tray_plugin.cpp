#include "shell/plugins/tray_plugin.hpp"

#include <map>

#include "shell/core/app.hpp"
#include "shell/plugins/core_plugins.hpp"
#include "shell/plugins/image_resource.hpp"
#include "shell/plugins/menu_plugin.hpp"
#include "shell/plugins/plugin_args.hpp"
#include "shell/plugins/tray_host.hpp"

namespace shell::plugins {

namespace {

using nlohmann::json;

// Icons that may exist at once: far more than any page shows, few enough that making them
// keeps the main loop responsive.
constexpr std::size_t kMaxIcons = 64;
// The largest side, in pixels, at which a tray shows an icon (a 32-pixel panel at scale 2):
// each icon keeps its image at most this large, never the page's original.
constexpr std::uint32_t kShownSide = 64;

struct TrayIcon final : Resource {
  std::string id;
  bool removed = false;
  // Where its menu pops up, and which page's menu it is.
  std::string window_label;
  std::string webview;
  std::optional<PageMenu> menu;
  bool menu_on_left_click = true;
};

// What the page sets on an icon, as `new` takes it in its options and the setters one by one.
struct Settings {
  std::optional<std::shared_ptr<ImageResource>> icon;  // inner null: no image
  std::optional<std::optional<PageMenu>> menu;
  std::optional<std::optional<std::string>> tooltip;
  std::optional<std::optional<std::string>> title;
  std::optional<bool> visible;
  std::optional<bool> menu_on_left_click;
};

class TrayPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "tray"; }
  void initialize(App& app) override { app_ = &app; }

  bool invoke(std::string_view command, PluginCall& call) override {
    if (!host_) {
      auto* platform = dynamic_cast<TrayPlatform*>(&app_->backend());
      host_ = platform ? platform->tray_host() : nullptr;
    }
    if (!host_) {
      call.reply.reject(
          format("{}: this platform shows no tray icon", not_supported_text(call.key)));
      return true;
    }
    if (command == "new") {
      create(call);
    } else if (command == "get_by_id") {
      auto id = arg<std::string>(call, "id");
      if (!id) return true;
      auto it = icons_.find(*id);
      if (it == icons_.end()) {
        call.reply.resolve(nullptr);
      } else {
        call.reply.resolve(table(call).add(it->second));
      }
    } else if (command == "remove_by_id") {
      auto id = arg<std::string>(call, "id");
      if (!id) return true;
      if (auto it = icons_.find(*id); it != icons_.end()) {
        it->second->removed = true;
        host_->remove(*id);
        icons_.erase(it);
      }
      call.reply.resolve(nullptr);
    } else {
      set(command, call);
    }
    return true;
  }

  void on_exit() override {
    if (host_)
      for (const auto& [id, icon] : icons_) host_->remove(id);
    icons_.clear();
  }

 private:
  ResourceTable& table(const PluginCall& call) {
    return app_->resources(call.caller.webview_label);
  }

  void create(PluginCall& call) {
    if (icons_.size() >= kMaxIcons) {
      call.reply.reject(format("at most {} tray icons can exist at once", kMaxIcons));
      return;
    }
    if (!call.args.is_object()) call.args = json::object();
    json options = call.args.value("options", json::object());
    if (options.is_null()) options = json::object();
    if (!options.is_object()) {
      reject_arg(call, "options", "not an object");
      return;
    }
    auto icon = std::make_shared<TrayIcon>();
    icon->window_label = call.caller.window_label;
    icon->webview = call.caller.webview_label;
    if (options.contains("id") && !options["id"].is_null()) {
      if (!options["id"].is_string()) {
        reject_arg(call, "options", "`id` is not a text");
        return;
      }
      icon->id = options["id"].get<std::string>();
    }
    if (!icon->id.empty() && icons_.contains(icon->id)) {
      call.reply.reject(format("a tray icon with the id `{}` exists already", icon->id));
      return;
    }
    if (auto handler = call.args.value("handler", json());
        !handler.is_null() && !handler.is_number_unsigned()) {
      reject_arg(call, "handler", "not a callback id");
      return;
    }
    // The options the setters also set, under the names the setters give their argument.
    static const std::pair<const char*, const char*> kOptions[] = {
        {"icon", "icon"},
        {"menu", "menu"},
        {"tooltip", "tooltip"},
        {"title", "title"},
        {"menuOnLeftClick", "onLeft"},  // the older name; the newer one wins
        {"showMenuOnLeftClick", "onLeft"},
    };
    json setters = json::object();
    for (const auto& [option, member] : kOptions)
      if (options.contains(option) && !options[option].is_null()) setters[member] = options[option];
    // Accepted with no meaning here, as their setters are.
    const bool template_ok =
        options.value("iconAsTemplate", json()).is_null() || options["iconAsTemplate"].is_boolean();
    const bool temp_dir_ok =
        options.value("tempDirPath", json()).is_null() || options["tempDirPath"].is_string();
    if (!template_ok || !temp_dir_ok) {
      reject_arg(call, "options",
                 format("`{}` has the wrong type", template_ok ? "tempDirPath" : "iconAsTemplate"));
      return;
    }
    std::swap(call.args, setters);
    auto settings = read_settings(call);
    std::swap(call.args, setters);
    if (!settings) return;
    settings->visible = true;
    // Numbered only once the icon is made; never an id the page chose itself.
    while (icon->id.empty() || icons_.contains(icon->id))
      icon->id = format("tray-icon-{}", ++generated_ids_);
    icons_[icon->id] = icon;
    std::weak_ptr<TrayIcon> weak = icon;
    host_->add(icon->id, [this, weak](TrayButton button) { clicked(weak, button); });
    apply(*icon, *settings);
    call.reply.resolve(json::array({table(call).add(icon), icon->id}));
  }

  // The members of `call.args` that set something: icon, menu, tooltip, title, visible, onLeft.
  std::optional<Settings> read_settings(PluginCall& call) {
    Settings out;
    const json& args = call.args;
    if (args.contains("icon")) {
      const json& rid = args["icon"];
      if (rid.is_null()) {
        out.icon = nullptr;
      } else {
        auto image = rid.is_number_unsigned() && rid.get<std::uint64_t>() <= UINT32_MAX
                         ? table(call).get<ImageResource>(rid.get<ResourceId>())
                         : nullptr;
        if (!image) {
          reject_arg(call, "icon", "not an image resource id");
          return std::nullopt;
        }
        out.icon = std::move(image);
      }
    }
    if (args.contains("menu")) {
      if (args["menu"].is_null()) {
        out.menu = std::optional<PageMenu>();
      } else {
        auto menu = page_menu(*app_, call.caller.webview_label, args["menu"]);
        if (!menu) {
          reject_arg(call, "menu", menu.error());
          return std::nullopt;
        }
        out.menu = std::move(*menu);
      }
    }
    for (auto [name, field] : {std::pair{"tooltip", &out.tooltip}, {"title", &out.title}}) {
      if (!args.contains(name)) continue;
      const json& text = args[name];
      if (!text.is_null() && !text.is_string()) {
        reject_arg(call, name, "wrong type");
        return std::nullopt;
      }
      *field = text.is_null() ? std::nullopt : std::optional(text.get<std::string>());
    }
    for (auto [name, field] :
         {std::pair{"visible", &out.visible}, {"onLeft", &out.menu_on_left_click}}) {
      if (!args.contains(name)) continue;
      auto flag = arg<bool>(call, name);
      if (!flag) return std::nullopt;
      *field = *flag;
    }
    return out;
  }

  void apply(TrayIcon& icon, const Settings& settings) {
    if (settings.icon) {
      const ImageResource* image = settings.icon->get();
      const auto shown = image ? fit_image(*image, kShownSide) : std::nullopt;
      host_->set_icon(icon.id, shown ? &*shown : image);
    }
    if (settings.menu) icon.menu = *settings.menu;
    if (settings.tooltip) host_->set_tooltip(icon.id, *settings.tooltip);
    if (settings.title) host_->set_title(icon.id, *settings.title);
    if (settings.menu_on_left_click) icon.menu_on_left_click = *settings.menu_on_left_click;
    if (settings.visible) host_->set_visible(icon.id, *settings.visible);
  }

  // The setters: {rid, …} with the one member each takes.
  void set(std::string_view command, PluginCall& call) {
    static const std::map<std::string_view, const char*> kMember = {
        {"set_icon", "icon"},
        {"set_menu", "menu"},
        {"set_tooltip", "tooltip"},
        {"set_title", "title"},
        {"set_visible", "visible"},
        {"set_show_menu_on_left_click", "onLeft"},
        {"set_icon_as_template", "asTemplate"},
        {"set_temp_dir_path", "path"},
    };
    auto member = kMember.find(command);
    if (member == kMember.end()) {
      call.reply.reject(not_supported_text(call.key));
      return;
    }
    auto rid = arg<std::uint64_t>(call, "rid");
    if (!rid) return;
    auto icon =
        *rid > UINT32_MAX ? nullptr : table(call).get<TrayIcon>(static_cast<ResourceId>(*rid));
    if (!icon) {
      call.reply.reject(format("resource id {} is not a tray icon", *rid));
      return;
    }
    if (icon->removed) {
      call.reply.reject(format("the tray icon `{}` was removed", icon->id));
      return;
    }
    const char* name = member->second;
    // Template images and a folder for icon files mean something on other desktops only: the
    // icon is handed over as pixels here.
    if (command == "set_icon_as_template") {
      if (arg<bool>(call, name)) call.reply.resolve(nullptr);
      return;
    }
    if (command == "set_temp_dir_path") {
      if (optional_arg<std::string>(call, name, "")) call.reply.resolve(nullptr);
      return;
    }
    // Optional texts and images may be left out (they clear); the others are required.
    json one = json::object();
    if (call.args.contains(name)) {
      one[name] = call.args[name];
    } else if (command == "set_visible" || command == "set_show_menu_on_left_click") {
      reject_arg(call, name, "missing");
      return;
    } else {
      one[name] = nullptr;
    }
    std::swap(call.args, one);
    auto settings = read_settings(call);
    std::swap(call.args, one);
    if (!settings) return;
    apply(*icon, *settings);
    call.reply.resolve(nullptr);
  }

  // The icon's menu pops up at the pointer on a right click, and on a left click unless the
  // page turned that off.
  void clicked(const std::weak_ptr<TrayIcon>& weak, TrayButton button) {
    auto icon = weak.lock();
    if (!icon || icon->removed || !icon->menu) return;
    if (button == TrayButton::left && !icon->menu_on_left_click) return;
    MenuHost* menus = app_->backend().menu_host();
    if (!menus) return;
    // Held here: a click handler may replace the icon's menu.
    PageMenu menu = *icon->menu;
    (void)menus->popup(icon->window_label, menu.snapshot(), std::nullopt, menu.on_activate);
  }

  App* app_ = nullptr;
  TrayHost* host_ = nullptr;
  std::uint64_t generated_ids_ = 0;
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> icons_;
};

}  // namespace

std::unique_ptr<Plugin> tray_plugin() {
  return std::make_unique<TrayPlugin>();
}

}  // namespace shell::plugins
