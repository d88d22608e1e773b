/*
 * Answers the page's "image" and "resources" plugin commands against the resource table of the
 * calling web view. ImagePlugin validates arguments, builds an ImageResource from raw RGBA, from
 * encoded bytes passed in or from a file read under the application's data directory, and adds it
 * to that table; the id it gets back is what the page receives. Later commands take that id to
 * read the pixels or size, and ResourcesPlugin closes any id in the same table. Both plugins need
 * initialize to have stored the App before invoke runs.
 */
#include "shell/plugins/image_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/core_plugins.hpp"
#include "shell/plugins/image_resource.hpp"
#include "shell/plugins/path_plugin.hpp"
#include "shell/plugins/plugin_args.hpp"

namespace shell::plugins {

namespace {

using nlohmann::json;

// A byte array member: a JSON array of numbers 0 to 255.
std::optional<std::vector<std::uint8_t>> bytes_arg(PluginCall& call, const char* name,
                                                   std::size_t max_size) {
  // Every failure is reported on the call through reject_arg, so callers only return when they get
  // nothing back.
  if (!call.args.is_object() || !call.args.contains(name)) {
    reject_arg(call, name, "missing");
    return std::nullopt;
  }
  const json& value = call.args[name];
  if (!value.is_array()) {
    reject_arg(call, name, "not an array of bytes");
    return std::nullopt;
  }
  // The element count is checked before any element is read, so an oversized array is refused
  // without walking it.
  if (value.size() > max_size) {
    reject_arg(call, name, format("more than {} bytes", max_size));
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // Negative numbers, fractions and anything above 255 are all refused; is_number_unsigned fails
    // for the first two.
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
      reject_arg(call, name, "not an array of bytes");
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return out;
}

// A resource id that is not (or no longer) in the caller's table.
std::string invalid_rid_text(ResourceId rid) {
  return format("resource id {} is invalid", rid);
}

// Reads "rid" as an unsigned 64-bit value, so values that do not fit 32 bits can be refused
// instead of wrapping; 4294967296 would otherwise become 0.
std::optional<ResourceId> rid_arg(PluginCall& call) {
  auto rid = arg<std::uint64_t>(call, "rid");
  if (!rid) return std::nullopt;
  if (*rid > UINT32_MAX) {
    reject_arg(call, "rid", "out of range");
    return std::nullopt;
  }
  return static_cast<ResourceId>(*rid);
}

class ImagePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "image"; }
  void initialize(App& app) override { app_ = &app; }

  bool invoke(std::string_view command, PluginCall& call) override {
    if (command == "new") {
      auto width = arg<std::uint32_t>(call, "width");
      if (!width) return true;
      auto height = arg<std::uint32_t>(call, "height");
      if (!height) return true;
      // Example: 4096 x 4096 is the largest accepted size, needing 67,108,864 bytes of RGBA.
      if (*width == 0 || *height == 0 || *width > kMaxImageSide || *height > kMaxImageSide) {
        call.reply.reject(format("an image is 1 to {} pixels a side, not {} x {}", kMaxImageSide,
                                 *width, *height));
        return true;
      }
      // Formed in size_t and used as the byte limit, so bytes_arg refuses a longer array and the
      // check below catches a shorter one.
      const std::size_t expected = std::size_t{*width} * *height * 4;
      auto rgba = bytes_arg(call, "rgba", expected);
      if (!rgba) return true;
      if (rgba->size() != expected) {
        call.reply.reject(format("{} x {} RGBA pixels take {} bytes, not {}", *width, *height,
                                 expected, rgba->size()));
        return true;
      }
      auto image = std::make_shared<ImageResource>();
      image->rgba = std::move(*rgba);
      image->width = *width;
      image->height = *height;
      // The page receives the new resource id in the calling web view's table.
      call.reply.resolve(add(call, std::move(image)));
    } else if (command == "from_bytes") {
      auto bytes = bytes_arg(call, "bytes", kMaxEncodedImage);
      if (!bytes) return true;
      answer_decoded(call, decode_image(*bytes));
    } else if (command == "from_path") {
      auto path = arg<std::string>(call, "path");
      if (!path) return true;
      auto base = base_directory("AppData", app_->config().identifier);
      // read_inside keeps the path within the data directory named by the configured identifier
      // and caps the read at kMaxEncodedImage.
      auto bytes = read_inside(*base, *path, kMaxEncodedImage);
      if (!bytes) {
        call.reply.reject(bytes.error());
        return true;
      }
      answer_decoded(call, decode_image(*bytes));
    } else if (command == "rgba" || command == "size") {
      auto rid = rid_arg(call);
      if (!rid) return true;
      auto resource = app_->resources(call.caller.webview_label).find(*rid);
      // A null lookup also casts to null, so the checks below test `resource` first to tell an
      // unknown id from a resource of another type.
      auto image = std::dynamic_pointer_cast<ImageResource>(resource);
      if (!resource) {
        call.reply.reject(invalid_rid_text(*rid));
      } else if (!image) {
        call.reply.reject(format("resource id {} is not an image", *rid));
      } else if (command == "rgba") {
        call.reply.resolve(image->rgba);
      } else {
        call.reply.resolve(json{{"width", image->width}, {"height", image->height}});
      }
    } else {
      call.reply.reject(not_supported_text(call.key));
    }
    // Every path through invoke returns true, because each command has been answered here, whether
    // it was resolved or rejected.
    return true;
  }

 private:
  // Resource ids are scoped to the calling web view, so one web view cannot reach another's images
  // by id.
  ResourceId add(PluginCall& call, std::shared_ptr<ImageResource> image) {
    return app_->resources(call.caller.webview_label).add(std::move(image));
  }

  void answer_decoded(PluginCall& call, std::expected<ImageResource, std::string> decoded) {
    if (!decoded) {
      call.reply.reject(decoded.error());
      return;
    }
    call.reply.resolve(add(call, std::make_shared<ImageResource>(std::move(*decoded))));
  }

  App* app_ = nullptr;
};

class ResourcesPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  void initialize(App& app) override { app_ = &app; }

  bool invoke(std::string_view command, PluginCall& call) override {
    if (command != "close") {
      call.reply.reject(not_supported_text(call.key));
      return true;
    }
    auto rid = rid_arg(call);
    if (!rid) return true;
    // close returns false for an id that is not in the table, including one that was already
    // closed.
    if (app_->resources(call.caller.webview_label).close(*rid)) {
      call.reply.resolve(nullptr);
    } else {
      call.reply.reject(invalid_rid_text(*rid));
    }
    return true;
  }

 private:
  App* app_ = nullptr;
};

}  // namespace

std::unique_ptr<Plugin> image_plugin() {
  return std::make_unique<ImagePlugin>();
}

std::unique_ptr<Plugin> resources_plugin() {
  return std::make_unique<ResourcesPlugin>();
}

}  // namespace shell::plugins
