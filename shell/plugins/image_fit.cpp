/*
 * Scales an RGBA ImageResource down with GdkPixbuf so that its longer side equals a given limit.
 * The source pixels are wrapped in a temporary pixbuf without being copied, scaled bilinearly into
 * a new pixbuf, and then copied row by row into a packed RGBA buffer. An image that already fits
 * yields no result, and a failed scale yields an image with no pixels.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "shell/plugins/image_resource.hpp"

namespace shell::plugins {

std::optional<ImageResource> fit_image(const ImageResource& image, std::uint32_t side) {
  if (image.width <= side && image.height <= side) return std::nullopt;
  ImageResource out;
  // The longer side becomes `side`, the other keeps the proportion (at least one pixel).
  const double scale = static_cast<double>(side) / std::max(image.width, image.height);
  // Adding 0.5 before truncating rounds to the nearest pixel; a 1 x 10000 image at side 100 would
  // round to 0 wide, so it is raised to 1.
  out.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(image.width * scale + 0.5));
  out.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(image.height * scale + 0.5));
  // The pixbuf points into image.rgba and has no destroy function, so it must be released while
  // `image` is still alive, as happens right after scaling.
  GdkPixbuf* original = gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(original, static_cast<int>(out.width),
                                              static_cast<int>(out.height), GDK_INTERP_BILINEAR);
  g_object_unref(original);
  if (!scaled) return ImageResource{};
  const int stride = gdk_pixbuf_get_rowstride(scaled);
  const guint8* pixels = gdk_pixbuf_read_pixels(scaled);
  const std::size_t row = std::size_t{out.width} * 4;
  out.rgba.resize(row * out.height);
  // Rows are copied one at a time because the scaled pixbuf's row stride can exceed width × 4,
  // while the output rows are packed.
  for (std::uint32_t y = 0; y < out.height; ++y)
    std::memcpy(out.rgba.data() + y * row, pixels + static_cast<std::size_t>(y) * stride, row);
  g_object_unref(scaled);
  return out;
}

}  // namespace shell::plugins
