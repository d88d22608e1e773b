/*
 * Keeps the tray icons keyed by id, each a GtkStatusIcon paired with its click callback, in a map
 * that owns them. Adding an id that exists tears the old icon down first, and every setter looks
 * the id up and quietly ignores one never added. The activate and popup-menu signals carry the
 * Icon's address as their data, so destroy() disconnects by that address before releasing the
 * status icon.
 */
#include "shell/gtk/gtk_tray_host.hpp"

#include <gtk/gtk.h>

// GtkStatusIcon is deprecated in GTK 3, yet it is GTK 3's only tray icon: its deprecation
// warnings are silenced around each call, nowhere else.

namespace shell::gtk {

// Held by unique_ptr in the map, so its address stays fixed and can serve as the signal data for
// as long as the icon exists.
struct GtkTrayHost::Icon {
  GtkStatusIcon* status = nullptr;
  plugins::TrayClick on_click;
};

namespace {

// Both signals end here, activate as a left click and popup-menu as a right one; an icon added
// without a callback ignores them.
void click(GtkTrayHost::Icon* icon, plugins::TrayButton button) {
  // Held here: the click may end in the icon's removal.
  plugins::TrayClick on_click = icon->on_click;
  try {
    if (on_click) on_click(button);
  } catch (...) {
    // Never across GTK's signal emission.
  }
}

void on_activate(GtkStatusIcon*, gpointer data) {
  click(static_cast<GtkTrayHost::Icon*>(data), plugins::TrayButton::left);
}

void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  click(static_cast<GtkTrayHost::Icon*>(data), plugins::TrayButton::right);
}

// Hidden first, so the icon leaves the tray even if another reference keeps the object alive; then
// no handler can reach the Icon about to be freed.
void destroy(GtkTrayHost::Icon& icon) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon.status, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_handlers_disconnect_by_data(icon.status, &icon);
  g_object_unref(icon.status);
}

}  // namespace

GtkTrayHost::GtkTrayHost() = default;

GtkTrayHost::~GtkTrayHost() {
  for (auto& [id, icon] : icons_) destroy(*icon);
}

void GtkTrayHost::add(std::string_view id, plugins::TrayClick on_click) {
  // Each id has at most one icon: a second add for the same id replaces the first rather than
  // leaving two in the tray.
  remove(id);
  auto icon = std::make_unique<Icon>();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  icon->status = gtk_status_icon_new();
  G_GNUC_END_IGNORE_DEPRECATIONS
  icon->on_click = std::move(on_click);
  g_signal_connect(icon->status, "activate", G_CALLBACK(on_activate), icon.get());
  g_signal_connect(icon->status, "popup-menu", G_CALLBACK(on_popup_menu), icon.get());
  icons_.emplace(std::string(id), std::move(icon));
}

void GtkTrayHost::remove(std::string_view id) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return;
  destroy(*it->second);
  icons_.erase(it);
}

void GtkTrayHost::set_icon(std::string_view id, const plugins::ImageResource* image) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return;
  GdkPixbuf* pixbuf = nullptr;
  // Tightly packed 8-bit RGBA with alpha: a 16 x 16 image needs 1024 bytes in rows of 64. A null
  // or empty image leaves the pixbuf null, which clears the picture.
  if (image && !image->rgba.empty()) {
    GBytes* bytes = g_bytes_new(image->rgba.data(), image->rgba.size());
    pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image->width),
        static_cast<int>(image->height), static_cast<int>(image->width * 4));
    // The pixbuf holds its own reference to the bytes, so this one can go.
    g_bytes_unref(bytes);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_from_pixbuf(it->second->status, pixbuf);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (pixbuf) g_object_unref(pixbuf);
}

void GtkTrayHost::set_tooltip(std::string_view id, const std::optional<std::string>& tooltip) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_tooltip_text(it->second->status, tooltip ? tooltip->c_str() : nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkTrayHost::set_title(std::string_view id, const std::optional<std::string>& title) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_title(it->second->status, title ? title->c_str() : "");
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkTrayHost::set_visible(std::string_view id, bool visible) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(it->second->status, visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace shell::gtk
