#pragma once
// Tray icons as the platform shows them. A back-end that can show them implements `TrayPlatform`
// beside `shell::Backend`; the tray plug-in finds it there. Every call runs on the main loop.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugins/image_resource.hpp"

namespace shell::plugins {

enum class TrayButton { left, right };

// Called on the main loop when the user clicks the icon.
using TrayClick = std::function<void(TrayButton button)>;

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // A new icon, shown (where the desktop has a tray) until it is hidden or removed.
  virtual void add(std::string_view id, TrayClick on_click) = 0;
  virtual void remove(std::string_view id) = 0;
  // No image shows an empty icon.
  virtual void set_icon(std::string_view id, const ImageResource* image) = 0;
  virtual void set_tooltip(std::string_view id, const std::optional<std::string>& tooltip) = 0;
  virtual void set_title(std::string_view id, const std::optional<std::string>& title) = 0;
  virtual void set_visible(std::string_view id, bool visible) = 0;
};

class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;
  virtual TrayHost* tray_host() = 0;
};

}  // namespace shell::plugins
