/*
 * Builds GTK menus from MenuNode trees, either as pop-ups or as a window's menu bar. Every item of
 * one menu shares a Shown that holds the window label and the activation callback. Each item also
 * gets an ItemData, which lives as long as its activate handler. Activating an item either runs a
 * predefined window or editing action, through the current backend, or passes the item's id to the
 * callback. Each window gets one accelerator group, kept as object data, and a new menu bar
 * replaces the old one. Pop-ups hang on the window's web view and are destroyed from an idle
 * callback after closing.
 */
#include "shell/gtk/gtk_menu_host.hpp"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <vector>

#include "shell/core/format.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

namespace {

// Object-data keys on the GtkWindow: the accelerator group, unreffed along with the window, and
// the menu bar currently shown.
constexpr const char* kMenuAccels = "zorui-menu-accels";
constexpr const char* kMenuBar = "zorui-menu-bar";

// What the items of one shown menu share.
struct Shown {
  std::string window_label;
  MenuActivation on_activate;
};

// free_item deletes this when its activate handler goes, which drops one reference to the shared
// Shown. predefined is empty for every item that is not predefined.
struct ItemData {
  std::shared_ptr<Shown> shown;
  std::string id;
  std::string predefined;
};

// Does nothing if the window closed after the menu was built. Maximize and Fullscreen toggle on
// the current state. Fullscreen reads the GdkWindow's state, so a window that is not realized
// counts as not fullscreen.
void predefined_action(GtkBackend* backend, const std::string& window_label,
                       const std::string& which) {
  auto it = backend->windows.find(window_label);
  if (it == backend->windows.end()) return;
  GtkWindow* window = GTK_WINDOW(it->second->window);
  WebKitWebView* view = it->second->view;
  static const std::map<std::string, const char*> editing = {
      {"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO},
  };
  if (auto command = editing.find(which); command != editing.end()) {
    webkit_web_view_execute_editing_command(view, command->second);
  } else if (which == "Minimize") {
    gtk_window_iconify(window);
  } else if (which == "Maximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  } else if (which == "Fullscreen") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) {
      gtk_window_unfullscreen(window);
    } else {
      gtk_window_fullscreen(window);
    }
  } else if (which == "CloseWindow") {
    gtk_window_close(window);
  } else if (which == "Quit") {
    // The windows are collected first so the map is not iterated while the closes run, whose
    // handlers could change it.
    std::vector<GtkWindow*> all;
    for (auto& [label, entry] : backend->windows) all.push_back(GTK_WINDOW(entry->window));
    for (GtkWindow* w : all) gtk_window_close(w);
  }
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  auto* backend = GtkBackend::current();
  // Predefined items never reach the page's callback, and they do nothing once no backend is
  // current.
  if (!item->predefined.empty()) {
    if (backend) predefined_action(backend, item->shown->window_label, item->predefined);
  } else if (item->shown->on_activate) {
    // Held here: the handler may replace the menu (and with it this item's data).
    std::shared_ptr<Shown> shown = item->shown;
    const std::string id = item->id;
    shown->on_activate(id);
  }
}

void free_item(gpointer data, GClosure*) {
  delete static_cast<ItemData*>(data);
}

// "CmdOrCtrl+Shift+K" in GTK's accelerator form ("<Control><Shift>k"); 0 when it is none.
void parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods) {
  // Every "+"-separated token before the last is a modifier, and unknown modifiers are dropped.
  // For example, "CmdOrCtrl+Shift+K" becomes "<Control><Shift>" plus rest "K", which is lowered to
  // "k". When gtk_accelerator_parse cannot read the text, it sets key and mods to 0.
  std::string gtk_form;
  std::string rest = text;
  for (;;) {
    auto plus = rest.find('+');
    // The loop also stops at a "+" in last place, so "Ctrl++" keeps "+" as the key text.
    if (plus == std::string::npos || plus + 1 == rest.size()) break;
    std::string mod = rest.substr(0, plus);
    gchar* lower = g_ascii_strdown(mod.c_str(), -1);
    std::string m = lower;
    g_free(lower);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" ||
        m == "cmd" || m == "command") {
      gtk_form += "<Control>";
    } else if (m == "shift") {
      gtk_form += "<Shift>";
    } else if (m == "alt" || m == "option") {
      gtk_form += "<Alt>";
    } else if (m == "super" || m == "meta") {
      gtk_form += "<Super>";
    }
    rest = rest.substr(plus + 1);
  }
  if (rest.size() == 1) rest = g_ascii_tolower(rest[0]);
  gtk_form += rest;
  gtk_accelerator_parse(gtk_form.c_str(), key, mods);
}

GtkWidget* build_menu(const MenuNode& node, const std::shared_ptr<Shown>& shown,
                      GtkAccelGroup* accels, GtkWidget* menu_shell);

GtkWidget* build_item(const MenuNode& node, const std::shared_ptr<Shown>& shown,
                      GtkAccelGroup* accels) {
  // A predefined "Separator" becomes a bare separator, with no handler and no ItemData.
  if (node.kind == MenuKind::predefined && node.predefined == "Separator")
    return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  if (node.kind == MenuKind::check) {
    item = gtk_check_menu_item_new_with_label(node.text.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
  } else if (node.kind == MenuKind::icon && node.icon && !node.icon->rgba.empty()) {
    item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GBytes* bytes = g_bytes_new(node.icon->rgba.data(), node.icon->rgba.size());
    GdkPixbuf* full = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(node.icon->width),
        static_cast<int>(node.icon->height), static_cast<int>(node.icon->width * 4));
    // g_bytes_new copied the pixels and the pixbuf holds its own reference to the bytes, so ours
    // can go.
    g_bytes_unref(bytes);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(small), FALSE, FALSE, 0);
    g_object_unref(small);
    GtkWidget* label = gtk_accel_label_new(node.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // Lets the label show the shortcut that gtk_widget_add_accelerator later puts on the item.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    item = gtk_menu_item_new_with_label(node.text.c_str());
  }
  gtk_widget_set_sensitive(item, node.enabled);
  // A submenu's parent gets no handler and no accelerator. Its children share the same Shown and
  // accelerator group.
  if (node.kind == MenuKind::submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(node, shown, accels, gtk_menu_new()));
    return item;
  }
  if (node.accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    parse_accelerator(*node.accelerator, &key, &mods);
    // With a group (a menu bar), the shortcut works across the window. Without one (a pop-up), it
    // is only drawn on the label, and only when the item's child is an accel label. Key 0 means no
    // shortcut.
    if (key && accels) {
      gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
    } else if (key) {
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
      if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
  }
  auto* data =
      new ItemData{shown, node.id, node.kind == MenuKind::predefined ? node.predefined : ""};
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), data, free_item,
                        GConnectFlags{});
  return item;
}

GtkWidget* build_menu(const MenuNode& node, const std::shared_ptr<Shown>& shown,
                      GtkAccelGroup* accels, GtkWidget* menu_shell) {
  for (const auto& child : node.children)
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_shell), build_item(child, shown, accels));
  return menu_shell;
}

gboolean destroy_later(gpointer widget) {
  gtk_widget_destroy(GTK_WIDGET(widget));
  return G_SOURCE_REMOVE;
}

// Destroyed once closed, after the chosen item has been activated.
void on_popup_deactivate(GtkMenuShell* menu, gpointer) {
  // Destroying inside deactivate would free the items and their ItemData before the chosen item's
  // activate is emitted.
  g_idle_add(destroy_later, menu);
}

}  // namespace

std::expected<void, std::string> GtkMenuHost::popup(std::string_view window_label,
                                                    const MenuNode& menu,
                                                    std::optional<std::pair<double, double>> at,
                                                    MenuActivation on_activate) {
  auto it = backend_->windows.find(window_label);
  if (it == backend_->windows.end())
    return std::unexpected(format("window not found: {}", window_label));
  auto shown = std::make_shared<Shown>(Shown{std::string(window_label), std::move(on_activate)});
  // A null accelerator group, so pop-up shortcuts are drawn but never fire.
  GtkWidget* widget = build_menu(menu, shown, nullptr, gtk_menu_new());
  GtkWidget* anchor = GTK_WIDGET(it->second->view);
  gtk_menu_attach_to_widget(GTK_MENU(widget), anchor, nullptr);
  g_signal_connect(widget, "deactivate", G_CALLBACK(on_popup_deactivate), nullptr);
  gtk_widget_show_all(widget);
  GdkWindow* gdk = gtk_widget_get_window(anchor);
  // With a position and a realized web view, the menu's top-left corner goes to a 1x1 rectangle in
  // the web view's window, truncated: (10.7, 20.2) gives (10, 20). Otherwise the menu opens at the
  // pointer.
  if (at && gdk) {
    GdkRectangle rect{static_cast<int>(at->first), static_cast<int>(at->second), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(widget), gdk, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(widget), nullptr);
  }
  return {};
}

std::expected<void, std::string> GtkMenuHost::set_window_menu(std::string_view window_label,
                                                              const MenuNode& menu,
                                                              MenuActivation on_activate) {
  auto it = backend_->windows.find(window_label);
  if (it == backend_->windows.end())
    return std::unexpected(format("window not found: {}", window_label));
  GtkWidget* window = it->second->window;
  GtkWidget* box = it->second->content;
  // Created once per window, so repeated calls reuse one group.
  if (!g_object_get_data(G_OBJECT(window), kMenuAccels)) {
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accels);
    g_object_set_data_full(G_OBJECT(window), kMenuAccels, accels, g_object_unref);
  }
  auto* accels = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), kMenuAccels));
  // The old bar and its items are destroyed before the new bar is packed into the content box.
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kMenuBar)))
    gtk_widget_destroy(old);
  auto shown = std::make_shared<Shown>(Shown{std::string(window_label), std::move(on_activate)});
  GtkWidget* bar = build_menu(menu, shown, accels, gtk_menu_bar_new());
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  // Set without a destroy notify: the box owns the bar, and the key only remembers it for the next
  // replacement.
  g_object_set_data(G_OBJECT(window), kMenuBar, bar);
  return {};
}

}  // namespace shell::gtk
