#pragma once
// The tray icon's image: drawn in code when no icon file ships, and encoded
// as an .ico file for the facilities that only take files or icon resources.
// Pure functions; no platform headers, so every platform layer can use them.

#include <cstdint>
#include <string>
#include <vector>

namespace abacor::desktop {

// Straight (not premultiplied) RGBA pixels, row by row from the top.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  struct Pixel {
    std::uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
  };
  Pixel at(int x, int y) const;
};

// 64 x 64, transparent, with a blue (91, 108, 240) rounded square from
// (6, 6) to (58, 58), corner radius 14, and a white hexagon through (32, 16),
// (48, 24), (48, 38), (32, 50), (16, 38), (16, 24). Edges are included.
Image draw_tray_icon();

// A one-image .ico file holding `image` as a 32-bit bitmap with alpha.
// `image` must be at most 256 pixels on each side.
std::string encode_ico(const Image& image);

}  // namespace abacor::desktop
