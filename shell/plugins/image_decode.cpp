/*
 * Decodes an encoded image held in memory into the 8-bit RGBA layout of ImageResource through a
 * GdkPixbufLoader. decode_image checks the byte count, writes the whole buffer to the loader and
 * closes it. While that runs, on_size_prepared records the declared size in a Prepared value on
 * decode_image's stack and shrinks oversized images to one pixel, so they are never allocated at
 * full size. After loading, a loader error, the size flag or a missing pixbuf becomes one message;
 * otherwise each pixel is copied out row by row, and alpha is filled in as 255 where the image has
 * none.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/core/format.hpp"
#include "shell/plugins/image_resource.hpp"

namespace shell::plugins {

namespace {

// Shared between decode_image and the signal handler; it lives on decode_image's stack, and the
// loader is released before that function returns.
struct Prepared {
  int width = 0;
  int height = 0;
  // Set when either side is zero, negative or above kMaxImageSide; decode_image turns it into a
  // refusal once loading has finished.
  bool too_large = false;
};

// Called before the loader allocates the image: a huge one is scaled to one pixel instead of
// allocated, and refused afterwards.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* prepared = static_cast<Prepared*>(data);
  prepared->width = width;
  prepared->height = height;
  // The sign test comes before the unsigned casts, so a negative size cannot wrap into a small
  // positive one. Example: 5000 x 300 fails because 5000 > 4096, so the loader decodes a 1 x 1
  // image instead.
  if (width <= 0 || height <= 0 || static_cast<std::uint32_t>(width) > kMaxImageSide ||
      static_cast<std::uint32_t>(height) > kMaxImageSide) {
    prepared->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

}  // namespace

std::expected<ImageResource, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(std::string("the image is empty"));
  if (bytes.size() > kMaxEncodedImage)
    return std::unexpected(format("the image is larger than {} bytes", kMaxEncodedImage));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  Prepared prepared;
  // The handler runs inside the write or close calls below, while `prepared` is still in scope.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &prepared);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // Closing also ends a failed load; its own error is the one to report when writing worked.
  bool closed = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr);
  std::string failure;
  // A failed write or close can leave no GError, so a fixed text stands in for the message.
  if (!ok || !closed) failure = error ? error->message : "unknown format";
  if (error) g_error_free(error);
  // The pixbuf belongs to the loader, so it is only read until the loader is unreferenced.
  GdkPixbuf* pixbuf = failure.empty() ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // A refused size still decoded successfully at 1 x 1, so the error reports the size recorded
  // from the signal, not the pixbuf's.
  if (failure.empty() && prepared.too_large)
    failure = format("the image is {} x {} pixels; at most {} x {} are accepted", prepared.width,
                     prepared.height, kMaxImageSide, kMaxImageSide);
  if (failure.empty() && !pixbuf) failure = "the image has no pixels";
  if (!failure.empty()) {
    g_object_unref(loader);
    return std::unexpected(format("the image cannot be decoded: {}", failure));
  }
  ImageResource image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // Rows can be padded, so each row starts `stride` bytes after the previous one rather than width
  // × channels bytes.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // Four output bytes per pixel whatever the source channel count; the product is formed in
  // size_t.
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  std::uint8_t* out = image.rgba.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const guint8* p = row + static_cast<std::size_t>(x) * channels;
      *out++ = p[0];
      *out++ = p[1];
      *out++ = p[2];
      *out++ = alpha ? p[3] : 255;
    }
  }
  g_object_unref(loader);
  return image;
}

}  // namespace shell::plugins
