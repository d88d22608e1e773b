/*
 * Keeps menus that a page builds as trees of MenuObject resources in the calling web view's
 * resource table, and shows them through the backend's MenuHost. MenuPlugin creates objects from
 * page options, answers commands that read or edit one object named by its rid, and after each
 * edit resends every menu bar recorded in bars_. The host never sees MenuObject: it gets a
 * MenuNode copy from snapshot plus an activation callback, which holds the tree weakly, flips
 * check marks and forwards the clicked id to the page callback. page_menu lets other code resolve
 * a page's menu reference through the same plugin instance.
 */
#include "shell/plugins/menu_plugin.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "shell/core/app.hpp"
#include "shell/plugins/core_plugins.hpp"
#include "shell/plugins/image_resource.hpp"
#include "shell/plugins/plugin_args.hpp"

namespace shell::plugins {

namespace {

using nlohmann::json;

// Maps the kind names the page sends to MenuKind; kind_name does the reverse lookup with a linear
// scan.
const std::map<std::string_view, MenuKind>& kinds() {
  static const std::map<std::string_view, MenuKind> table = {
      {"Menu", MenuKind::menu},     {"Submenu", MenuKind::submenu},
      {"MenuItem", MenuKind::item}, {"Check", MenuKind::check},
      {"Icon", MenuKind::icon},     {"Predefined", MenuKind::predefined},
  };
  return table;
}

std::string kind_name(MenuKind kind) {
  for (const auto& [name, k] : kinds())
    if (k == kind) return std::string(name);
  return {};
}

// The predefined items: what they show; the platform carries out what they do.
const std::map<std::string_view, std::string_view>& predefined_texts() {
  static const std::map<std::string_view, std::string_view> table = {
      {"Separator", ""},
      {"Copy", "Copy"},
      {"Cut", "Cut"},
      {"Paste", "Paste"},
      {"SelectAll", "Select All"},
      {"Undo", "Undo"},
      {"Redo", "Redo"},
      {"Minimize", "Minimize"},
      {"Maximize", "Maximize"},
      {"Fullscreen", "Toggle Full Screen"},
      {"CloseWindow", "Close Window"},
      {"Quit", "Quit"},
  };
  return table;
}

// Children are shared pointers, so one item may appear in several containers and stays alive while
// any of them holds it, even after its id is closed.
struct MenuObject final : Resource {
  MenuKind kind = MenuKind::item;
  // Its own id in the web view's table, kept so that references and menu-bar lookups can name it.
  ResourceId rid = 0;
  // Page-visible string id; find and the activation callback locate items by it, and create
  // generates "menu-item-N" when the page gives none.
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  // Key into predefined_texts for predefined items; empty for other kinds.
  std::string predefined;
  std::shared_ptr<ImageResource> icon;
  std::vector<std::shared_ptr<MenuObject>> children;
  // Where a click goes: the page callback in the web view that made the item.
  std::string webview;
  std::optional<std::uint64_t> handler;

  bool container() const { return kind == MenuKind::menu || kind == MenuKind::submenu; }
};

// Used to stop cycles: if B is already under A, appending A into B finds B inside A and is
// refused, and appending B into itself matches at the first test.
bool contains(const MenuObject& menu, const MenuObject* target) {
  if (&menu == target) return true;
  return std::any_of(menu.children.begin(), menu.children.end(),
                     [&](const auto& child) { return contains(*child, target); });
}

// Deep-copies the tree into plain MenuNode values, icon pixels included, so the host holds a
// frozen picture and later edits only show once it is sent again.
MenuNode snapshot(const MenuObject& object) {
  MenuNode node;
  node.kind = object.kind;
  node.id = object.id;
  node.text = object.text;
  node.enabled = object.enabled;
  node.checked = object.checked;
  node.accelerator = object.accelerator;
  node.predefined = object.predefined;
  if (object.icon) node.icon = MenuIcon{object.icon->rgba, object.icon->width, object.icon->height};
  for (const auto& child : object.children) node.children.push_back(snapshot(*child));
  return node;
}

// Example: [7, "Check", "menu-item-3"].
json reference(const MenuObject& object) {
  return json::array({object.rid, kind_name(object.kind), object.id});
}

class MenuPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "menu"; }
  void initialize(App& app) override { app_ = &app; }

  bool invoke(std::string_view command, PluginCall& call) override {
    if (command == "set_as_help_menu_for_nsapp" || command == "set_as_windows_menu_for_nsapp") {
      call.reply.reject(format("{}: the macOS application menu has no counterpart here",
                               not_supported_text(call.key)));
      return true;
    }
    if (command == "new") {
      create(call);
    } else if (command == "create_default") {
      create_default(call);
    } else {
      // Every command other than creation needs an existing object; object_arg has already
      // answered the call when it returns nothing.
      auto target = object_arg(call);
      if (!target) return true;
      answer(command, **target, call);
    }
    return true;
  }

 private:
  ResourceTable& table(const PluginCall& call) {
    return app_->resources(call.caller.webview_label);
  }

  // The menu object under "rid", whose kind is "kind" when the page names one.
  std::optional<std::shared_ptr<MenuObject>> object_arg(PluginCall& call) {
    auto rid = arg<std::uint64_t>(call, "rid");
    if (!rid) return std::nullopt;
    auto object =
        *rid > UINT32_MAX ? nullptr : table(call).get<MenuObject>(static_cast<ResourceId>(*rid));
    if (!object) {
      call.reply.reject(format("resource id {} is not a menu or menu item", *rid));
      return std::nullopt;
    }
    // The default is the object's own kind, so leaving "kind" out always passes the check below.
    auto kind = optional_arg<std::string>(call, "kind", kind_name(object->kind));
    if (!kind) return std::nullopt;
    if (*kind != kind_name(object->kind)) {
      call.reply.reject(
          format("resource id {} is a {}, not a {}", *rid, kind_name(object->kind), *kind));
      return std::nullopt;
    }
    return object;
  }

  // Items named by [rid, kind] pairs or bare rids, each a menu item or a submenu of the table.
  std::optional<std::vector<std::shared_ptr<MenuObject>>> items_arg(PluginCall& call,
                                                                    const char* name,
                                                                    const MenuObject* into) {
    std::vector<std::shared_ptr<MenuObject>> out;
    // A missing list counts as empty.
    const json& list = call.args.value(name, json::array());
    if (!list.is_array()) {
      reject_arg(call, name, "not a list of items");
      return std::nullopt;
    }
    for (const auto& entry : list) {
      // Takes the first element of a [rid, kind] pair or the entry itself; the kind in a pair is
      // not compared here. An empty array entry stays an array and is refused below.
      const json& rid = entry.is_array() && !entry.empty() ? entry[0] : entry;
      if (!rid.is_number_unsigned() || rid.get<std::uint64_t>() > UINT32_MAX) {
        reject_arg(call, name, "not a list of items");
        return std::nullopt;
      }
      auto item = table(call).get<MenuObject>(rid.get<ResourceId>());
      if (!item) {
        call.reply.reject(format("resource id {} is not a menu item", rid.get<std::uint64_t>()));
        return std::nullopt;
      }
      if (item->kind == MenuKind::menu) {
        call.reply.reject("a menu cannot be an item of another menu; use a submenu");
        return std::nullopt;
      }
      if (into && contains(*item, into)) {
        call.reply.reject("a submenu cannot contain itself");
        return std::nullopt;
      }
      // Nothing is changed until every entry has passed, so a bad entry leaves the target menu
      // untouched.
      out.push_back(std::move(item));
    }
    return out;
  }

  void create(PluginCall& call) {
    auto kind_text = arg<std::string>(call, "kind");
    if (!kind_text) return;
    auto kind = kinds().find(*kind_text);
    if (kind == kinds().end()) {
      reject_arg(call, "kind", format("unknown menu kind `{}`", *kind_text));
      return;
    }
    json options = call.args.value("options", json::object());
    if (!options.is_object()) {
      reject_arg(call, "options", "not an object");
      return;
    }
    auto object = std::make_shared<MenuObject>();
    object->kind = kind->second;
    object->webview = call.caller.webview_label;
    // value() and get() throw when a member has the wrong type, e.g. "enabled": "yes", and that is
    // reported as a bad options member.
    try {
      object->text = options.value("text", std::string());
      object->enabled = options.value("enabled", true);
      object->checked = options.value("checked", false);
      if (options.contains("accelerator") && !options["accelerator"].is_null())
        object->accelerator = options["accelerator"].get<std::string>();
      if (options.contains("id") && !options["id"].is_null())
        object->id = options["id"].get<std::string>();
    } catch (const std::exception&) {
      reject_arg(call, "options", "a member has the wrong type");
      return;
    }
    if (object->kind == MenuKind::predefined) {
      const json& item = options.contains("item") ? options["item"] : json();
      auto which = item.is_string() ? predefined_texts().find(item.get<std::string>())
                                    : predefined_texts().end();
      if (which == predefined_texts().end()) {
        reject_arg(call, "options", "`item` names no predefined menu item");
        return;
      }
      object->predefined = std::string(which->first);
      // Text given by the page takes precedence over the predefined label.
      if (object->text.empty()) object->text = std::string(which->second);
    }
    // An icon is only taken for Icon items; the option is ignored for other kinds.
    if (object->kind == MenuKind::icon && options.contains("icon") && !options["icon"].is_null()) {
      if (!set_icon_from(call, *object, options["icon"])) return;
    }
    if (object->container()) {
      // items_arg reads from call.args, so the options' list is swapped in for the call and
      // swapped back before "handler" is read from the real arguments below.
      json with_items{{"items", options.value("items", json::array())}};
      std::swap(call.args, with_items);
      // A new container cannot yet be inside anything, so no cycle check is needed.
      auto items = items_arg(call, "items", nullptr);
      std::swap(call.args, with_items);
      if (!items) return;
      object->children = std::move(*items);
    }
    if (auto handler = call.args.value("handler", json()); handler.is_number_unsigned()) {
      object->handler = handler.get<std::uint64_t>();
    } else if (!handler.is_null()) {
      reject_arg(call, "handler", "not a callback id");
      return;
    }
    // The counter is shared by every web view this plugin serves, and the first generated id is
    // "menu-item-1"; ids the page chooses are not checked for duplicates, and find returns the
    // first match.
    if (object->id.empty()) object->id = format("menu-item-{}", ++generated_ids_);
    object->rid = table(call).add(object);
    call.reply.resolve(json::array({object->rid, object->id}));
  }

  // A menu bar with the usual submenus of predefined items.
  void create_default(PluginCall& call) {
    // Each object is added to the table, so every part of the default bar can be addressed by the
    // page afterwards.
    auto add = [&](MenuKind kind, std::string text, std::string predefined,
                   std::vector<std::shared_ptr<MenuObject>> children = {}) {
      auto object = std::make_shared<MenuObject>();
      object->kind = kind;
      object->predefined = predefined;
      object->text = text.empty() && !predefined.empty()
                         ? std::string(predefined_texts().at(predefined))
                         : std::move(text);
      object->children = std::move(children);
      object->webview = call.caller.webview_label;
      object->id = format("menu-item-{}", ++generated_ids_);
      object->rid = table(call).add(object);
      return object;
    };
    // Each call makes a new object, so "CloseWindow" in File and in Window are separate items with
    // their own ids.
    auto p = [&](const char* which) { return add(MenuKind::predefined, "", which); };
    auto edit = add(
        MenuKind::submenu, "Edit", "",
        {p("Undo"), p("Redo"), p("Separator"), p("Cut"), p("Copy"), p("Paste"), p("SelectAll")});
    auto view = add(MenuKind::submenu, "View", "", {p("Fullscreen")});
    auto window = add(MenuKind::submenu, "Window", "",
                      {p("Minimize"), p("Maximize"), p("Separator"), p("CloseWindow")});
    auto file = add(MenuKind::submenu, "File", "", {p("CloseWindow"), p("Quit")});
    auto menu = add(MenuKind::menu, "", "", {file, edit, view, window});
    call.reply.resolve(json::array({menu->rid, menu->id}));
  }

  // Returns false once the call has been rejected; a null icon clears the image, and any other
  // value must be an image id in the same web view's table.
  bool set_icon_from(PluginCall& call, MenuObject& object, const json& icon) {
    if (icon.is_null()) {
      object.icon = nullptr;
      return true;
    }
    auto image = icon.is_number_unsigned() && icon.get<std::uint64_t>() <= UINT32_MAX
                     ? table(call).get<ImageResource>(icon.get<ResourceId>())
                     : nullptr;
    if (!image) {
      reject_arg(call, "icon", "not an image resource id");
      return false;
    }
    object.icon = std::move(image);
    return true;
  }

  void answer(std::string_view command, MenuObject& object, PluginCall& call) {
    // Example rejection: "a MenuItem has no items".
    auto needs = [&](bool ok, std::string_view what) {
      if (!ok) call.reply.reject(format("a {} has no {}", kind_name(object.kind), what));
      return ok;
    };
    if (command == "append" || command == "prepend" || command == "insert") {
      if (!needs(object.container(), "items")) return;
      std::size_t at = command == "prepend" ? 0 : object.children.size();
      if (command == "insert") {
        auto position = arg<std::size_t>(call, "position");
        if (!position) return;
        // The position is clamped, so inserting at 10 into three children appends.
        at = std::min(*position, object.children.size());
      }
      // Passing the target makes items_arg refuse any item that already contains it.
      auto items = items_arg(call, "items", &object);
      if (!items) return;
      object.children.insert(object.children.begin() + static_cast<std::ptrdiff_t>(at),
                             items->begin(), items->end());
      changed(call);
    } else if (command == "remove") {
      if (!needs(object.container(), "items")) return;
      if (!call.args.contains("item")) {
        reject_arg(call, "item", "missing");
        return;
      }
      // The single "item" is wrapped as a one-element list so items_arg can check it; the
      // arguments are restored afterwards.
      json one{{"items", json::array({call.args["item"]})}};
      std::swap(call.args, one);
      auto items = items_arg(call, "items", nullptr);
      std::swap(call.args, one);
      if (!items) return;
      // Only the first occurrence is removed when the same item sits in the menu more than once.
      auto it = std::find(object.children.begin(), object.children.end(), items->front());
      if (it == object.children.end()) {
        call.reply.reject(
            format("resource id {} is not an item of this menu", items->front()->rid));
        return;
      }
      object.children.erase(it);
      changed(call);
    } else if (command == "remove_at") {
      if (!needs(object.container(), "items")) return;
      auto position = arg<std::size_t>(call, "position");
      if (!position) return;
      // A position past the end is not an error; the call resolves with null and nothing changes.
      if (*position >= object.children.size()) {
        call.reply.resolve(nullptr);
        return;
      }
      auto removed = object.children[*position];
      object.children.erase(object.children.begin() + static_cast<std::ptrdiff_t>(*position));
      changed(call, reference(*removed));
    } else if (command == "items") {
      if (!needs(object.container(), "items")) return;
      json out = json::array();
      for (const auto& child : object.children) out.push_back(reference(*child));
      call.reply.resolve(out);
    } else if (command == "get") {
      if (!needs(object.container(), "items")) return;
      auto id = arg<std::string>(call, "id");
      if (!id) return;
      // Searches depth-first through nested submenus, not only direct children; an unknown id
      // resolves as null.
      const MenuObject* found = find(object, *id);
      call.reply.resolve(found ? reference(*found) : json());
    } else if (command == "text") {
      call.reply.resolve(object.text);
    } else if (command == "set_text") {
      auto text = arg<std::string>(call, "text");
      if (!text) return;
      object.text = *text;
      changed(call);
    } else if (command == "is_enabled") {
      call.reply.resolve(object.enabled);
    } else if (command == "set_enabled") {
      auto enabled = arg<bool>(call, "enabled");
      if (!enabled) return;
      object.enabled = *enabled;
      changed(call);
    } else if (command == "is_checked") {
      if (needs(object.kind == MenuKind::check, "check mark")) call.reply.resolve(object.checked);
    } else if (command == "set_checked") {
      if (!needs(object.kind == MenuKind::check, "check mark")) return;
      auto checked = arg<bool>(call, "checked");
      if (!checked) return;
      object.checked = *checked;
      changed(call);
    } else if (command == "set_accelerator") {
      // Only plain, check and icon items carry an accelerator.
      if (!needs(!object.container() && object.kind != MenuKind::predefined, "accelerator")) return;
      auto accelerator = optional_arg<std::string>(call, "accelerator", "");
      if (!accelerator) return;
      // An empty or missing accelerator clears it.
      object.accelerator = accelerator->empty() ? std::nullopt : std::optional(*accelerator);
      changed(call);
    } else if (command == "set_icon") {
      if (!needs(object.kind == MenuKind::icon, "icon")) return;
      if (!set_icon_from(call, object, call.args.value("icon", json()))) return;
      changed(call);
    } else if (command == "popup") {
      popup(object, call);
    } else if (command == "set_as_app_menu" || command == "set_as_window_menu") {
      if (!needs(object.kind == MenuKind::menu, "menu bar form")) return;
      MenuHost* host = app_->backend().menu_host();
      if (!host) {
        call.reply.reject(not_supported_text(call.key));
        return;
      }
      std::vector<std::string> windows;
      if (command == "set_as_window_menu") {
        // Defaults to the window of the calling web view.
        auto window = optional_arg<std::string>(call, "window", call.caller.window_label);
        if (!window) return;
        windows.push_back(*window);
      } else if (WindowHost* windows_host = app_->backend().window_host()) {
        // Here the application menu is every window's menu bar.
        windows = windows_host->window_labels();
      }
      // Looked up again to get an owning pointer to `object`, which bars_ and the activation
      // callback both need.
      std::shared_ptr<MenuObject> self =
          app_->resources(call.caller.webview_label).get<MenuObject>(object.rid);
      for (const auto& window : windows) {
        auto shown = host->set_window_menu(window, snapshot(object), activation(self));
        if (!shown) {
          call.reply.reject(shown.error());
          return;
        }
        // Windows set before a host failure keep the new bar and are recorded; the rest are not.
        bars_[window] = self;
      }
      call.reply.resolve(nullptr);
    } else {
      call.reply.reject(not_supported_text(call.key));
    }
  }

  // Only menus and submenus pop up. "at" is either {x, y} or {"Logical": {x, y}}, e.g. {"Logical":
  // {"x": 10, "y": 20}} gives (10, 20); when absent or null it stays empty.
  void popup(MenuObject& object, PluginCall& call) {
    if (!object.container()) {
      call.reply.reject(format("a {} cannot pop up", kind_name(object.kind)));
      return;
    }
    MenuHost* host = app_->backend().menu_host();
    if (!host) {
      call.reply.reject(not_supported_text(call.key));
      return;
    }
    auto window = optional_arg<std::string>(call, "window", call.caller.window_label);
    if (!window) return;
    std::optional<std::pair<double, double>> at;
    if (call.args.contains("at") && !call.args["at"].is_null()) {
      const json& point = call.args["at"];
      const json* xy = &point;
      if (point.is_object() && point.contains("Logical")) xy = &point["Logical"];
      if (!xy->is_object() || !(*xy)["x"].is_number() || !(*xy)["y"].is_number()) {
        reject_arg(call, "at", "not a position");
        return;
      }
      at = std::pair((*xy)["x"].get<double>(), (*xy)["y"].get<double>());
    }
    auto self = app_->resources(call.caller.webview_label).get<MenuObject>(object.rid);
    auto shown = host->popup(*window, snapshot(object), at, activation(self));
    if (!shown) {
      call.reply.reject(shown.error());
    } else {
      call.reply.resolve(nullptr);
    }
  }

  // Depth-first: a child's subtree is searched before the child's later siblings.
  static const MenuObject* find(const MenuObject& menu, std::string_view id) {
    for (const auto& child : menu.children) {
      if (child->id == id) return child.get();
      if (const MenuObject* deeper = find(*child, id)) return deeper;
    }
    return nullptr;
  }

  static MenuObject* find_mutable(MenuObject& menu, std::string_view id) {
    return const_cast<MenuObject*>(find(menu, id));
  }

  // A click on an item of `root`: a check item flips its mark, then the item's page callback
  // hears the item's id.
 public:
  // The tree is held weakly, so the host's callback does not keep a closed menu alive; once it is
  // gone, clicks are ignored.
  MenuActivation activation(std::shared_ptr<MenuObject> root) {
    std::weak_ptr<MenuObject> weak = root;
    return [this, weak](const std::string& id) {
      auto menu = weak.lock();
      if (!menu) return;
      MenuObject* item = find_mutable(*menu, id);
      if (!item) return;
      if (item->kind == MenuKind::check) item->checked = !item->checked;
      // The page callback receives the id as a JSON string, e.g. "\"menu-item-4\"".
      if (item->handler) app_->send_to_page(item->webview, *item->handler, json(id).dump());
      // Not while the clicked bar is still handling the click: drawn again from the queue.
      app_->backend().post([this] { refresh_bars(); });
    };
  }

 private:
  // Menu bars show the tree as it is now.
  void changed(PluginCall& call, json answer = nullptr) {
    // The reply defaults to null; remove_at passes the removed item's reference instead.
    refresh_bars();
    call.reply.resolve(answer);
  }

  // Every recorded bar is sent to the host again; a window the host refuses is dropped from bars_,
  // so it is not retried.
  void refresh_bars() {
    MenuHost* host = app_->backend().menu_host();
    if (!host) return;
    for (auto it = bars_.begin(); it != bars_.end();) {
      const auto& menu = it->second;
      if (!host->set_window_menu(it->first, snapshot(*menu), activation(menu))) {
        it = bars_.erase(it);
      } else {
        ++it;
      }
    }
  }

  App* app_ = nullptr;
  std::uint64_t generated_ids_ = 0;
  // The menu bar of each window that has one (kept even when the page closes its id).
  std::map<std::string, std::shared_ptr<MenuObject>, std::less<>> bars_;
};

}  // namespace

// Creates the single MenuPlugin that page_menu later finds among the app's plugins.
std::unique_ptr<Plugin> menu_plugin() {
  return std::make_unique<MenuPlugin>();
}

// Resolves a page reference, either a bare rid or [rid, kind], to a menu or submenu in that web
// view's table. The kind is only compared when the array has a second element.
std::expected<PageMenu, std::string> page_menu(App& app, std::string_view webview,
                                               const json& reference) {
  MenuPlugin* plugin = nullptr;
  for (const auto& p : app.plugins())
    if (auto* menus = dynamic_cast<MenuPlugin*>(p.get())) plugin = menus;
  if (!plugin) return std::unexpected(std::string("this build has no menus"));
  const json& rid = reference.is_array() && !reference.empty() ? reference[0] : reference;
  if (!rid.is_number_unsigned() || rid.get<std::uint64_t>() > UINT32_MAX)
    return std::unexpected(std::string("not a menu reference"));
  auto menu = app.resources(webview).get<MenuObject>(rid.get<ResourceId>());
  if (!menu) return std::unexpected(format("resource id {} is not a menu", rid.dump()));
  if (!menu->container())
    return std::unexpected(
        format("resource id {} is a {}, not a menu or submenu", rid.dump(), kind_name(menu->kind)));
  if (reference.is_array() && reference.size() > 1) {
    if (!reference[1].is_string()) return std::unexpected(std::string("not a menu reference"));
    if (auto kind = reference[1].get<std::string>(); kind != kind_name(menu->kind))
      return std::unexpected(
          format("resource id {} is a {}, not a {}", rid.dump(), kind_name(menu->kind), kind));
  }
  // The snapshot function holds the menu, so each call builds a fresh copy of the current tree;
  // clicks go through the same activation path as menu bars.
  return PageMenu{menu, [menu] { return snapshot(*menu); }, plugin->activation(menu)};
}

}  // namespace shell::plugins
