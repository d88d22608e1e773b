#pragma once
// An image the page made, held in its web view's resource table: 8-bit RGBA, rows top down.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/core/resources.hpp"

namespace shell::plugins {

struct ImageResource final : Resource {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Largest image accepted, in pixels per side (64 MiB of RGBA at most).
inline constexpr std::uint32_t kMaxImageSide = 4096;
// Largest encoded image accepted, in bytes.
inline constexpr std::size_t kMaxEncodedImage = 16 * 1024 * 1024;

// Decodes PNG, ICO, JPEG, … (whatever GdkPixbuf reads) into RGBA.
std::expected<ImageResource, std::string> decode_image(std::span<const std::uint8_t> bytes);

// `image` scaled down, proportions kept, to fit in `side` x `side` pixels; nothing when it fits
// already. Empty when the scaled copy cannot be made.
std::optional<ImageResource> fit_image(const ImageResource& image, std::uint32_t side);

}  // namespace shell::plugins
