#include "icon.h"

#include <array>
#include <stdexcept>

namespace abacor::desktop {

namespace {

constexpr int SIZE = 64;
constexpr int BOX_MIN = 6;
constexpr int BOX_MAX = 58;
constexpr int RADIUS = 14;
constexpr Image::Pixel BLUE{91, 108, 240, 255};
constexpr Image::Pixel WHITE{255, 255, 255, 255};

struct Point {
  int x, y;
};
constexpr std::array<Point, 6> HEXAGON{{{32, 16}, {48, 24}, {48, 38}, {32, 50}, {16, 38}, {16, 24}}};

bool in_rounded_box(int x, int y) {
  if (x < BOX_MIN || x > BOX_MAX || y < BOX_MIN || y > BOX_MAX) return false;
  // Outside the four corner squares the box is a plain rectangle; inside one,
  // the pixel must lie within the corner's quarter circle.
  const int cx = x < BOX_MIN + RADIUS ? BOX_MIN + RADIUS : x > BOX_MAX - RADIUS ? BOX_MAX - RADIUS : x;
  const int cy = y < BOX_MIN + RADIUS ? BOX_MIN + RADIUS : y > BOX_MAX - RADIUS ? BOX_MAX - RADIUS : y;
  const int dx = x - cx;
  const int dy = y - cy;
  return dx * dx + dy * dy <= RADIUS * RADIUS;
}

// The hexagon is convex and its points run clockwise on screen, so a point is
// inside (or on an edge) when it lies on the same side of every edge.
bool in_hexagon(int x, int y) {
  for (std::size_t i = 0; i < HEXAGON.size(); ++i) {
    const Point a = HEXAGON[i];
    const Point b = HEXAGON[(i + 1) % HEXAGON.size()];
    const long cross = static_cast<long>(b.x - a.x) * (y - a.y) - static_cast<long>(b.y - a.y) * (x - a.x);
    if (cross < 0) return false;
  }
  return true;
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

Image::Pixel Image::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  return {rgba.at(i), rgba.at(i + 1), rgba.at(i + 2), rgba.at(i + 3)};
}

Image draw_tray_icon() {
  Image image{SIZE, SIZE, std::vector<std::uint8_t>(SIZE * SIZE * 4, 0)};
  for (int y = 0; y < SIZE; ++y) {
    for (int x = 0; x < SIZE; ++x) {
      Image::Pixel p{0, 0, 0, 0};
      if (in_hexagon(x, y)) {
        p = WHITE;
      } else if (in_rounded_box(x, y)) {
        p = BLUE;
      }
      std::uint8_t* px = &image.rgba[(static_cast<std::size_t>(y) * SIZE + x) * 4];
      px[0] = p.r;
      px[1] = p.g;
      px[2] = p.b;
      px[3] = p.a;
    }
  }
  return image;
}

std::string encode_ico(const Image& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > 256 || image.height > 256) {
    throw std::invalid_argument("icon images are 1 to 256 pixels on each side");
  }
  const std::uint32_t w = static_cast<std::uint32_t>(image.width);
  const std::uint32_t h = static_cast<std::uint32_t>(image.height);
  // The AND mask has one bit per pixel, rows padded to 4 bytes; with a
  // 32-bit image the alpha channel decides and the mask stays all zero.
  const std::uint32_t mask_row = ((w + 31) / 32) * 4;
  const std::uint32_t pixels = w * h * 4;
  const std::uint32_t bitmap_size = 40 + pixels + mask_row * h;

  std::string out;
  out.reserve(6 + 16 + bitmap_size);
  put_le(out, 0, 2);  // reserved
  put_le(out, 1, 2);  // type: icon
  put_le(out, 1, 2);  // one image
  put_le(out, w == 256 ? 0 : w, 1);
  put_le(out, h == 256 ? 0 : h, 1);
  put_le(out, 0, 1);   // no palette
  put_le(out, 0, 1);   // reserved
  put_le(out, 1, 2);   // colour planes
  put_le(out, 32, 2);  // bits per pixel
  put_le(out, bitmap_size, 4);
  put_le(out, 6 + 16, 4);  // offset of the bitmap

  put_le(out, 40, 4);  // BITMAPINFOHEADER size
  put_le(out, w, 4);
  put_le(out, h * 2, 4);  // colour rows plus mask rows
  put_le(out, 1, 2);
  put_le(out, 32, 2);
  put_le(out, 0, 4);  // BI_RGB
  put_le(out, pixels + mask_row * h, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  // Bitmap rows run from the bottom up, each pixel as B, G, R, A.
  for (int y = image.height - 1; y >= 0; --y) {
    for (int x = 0; x < image.width; ++x) {
      const Image::Pixel p = image.at(x, y);
      out.push_back(static_cast<char>(p.b));
      out.push_back(static_cast<char>(p.g));
      out.push_back(static_cast<char>(p.r));
      out.push_back(static_cast<char>(p.a));
    }
  }
  out.append(static_cast<std::size_t>(mask_row) * h, '\0');
  return out;
}

}  // namespace abacor::desktop
