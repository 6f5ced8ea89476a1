/*
 * Checks the tray icon twice: first the drawing in memory, sampled at chosen points, then the ICO
 * file encoded from it, read back byte by byte. Both tests draw the icon afresh and compare with
 * the three colours below, given as red, green, blue and alpha. A change to the drawn shape or
 * colours must therefore be carried into both tests.
 */
#include "icon.h"

#include <gtest/gtest.h>

namespace abacor::desktop {
namespace {

using Px = Image::Pixel;
constexpr Px CLEAR{0, 0, 0, 0};
constexpr Px BLUE{91, 108, 240, 255};
constexpr Px WHITE{255, 255, 255, 255};

TEST(TrayIcon, DrawnImageHasRoundedBlueSquareAndWhiteHexagon) {
  const Image image = draw_tray_icon();
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.height, 64);
  ASSERT_EQ(image.rgba.size(), 64u * 64u * 4u);
  struct Case {
    int x, y;
    Px expected;
    const char* where;
  };
  // Many points straddle an edge: at y = 32 the square runs from x = 6 to 58, while 5 and 59 are
  // already clear.
  const Case cases[] = {
      {0, 0, CLEAR, "outside the square"},
      {63, 63, CLEAR, "outside the square"},
      {5, 32, CLEAR, "just left of the square"},
      {59, 32, CLEAR, "just right of the square"},
      {6, 32, BLUE, "left edge of the square"},
      {58, 32, BLUE, "right edge of the square"},
      {7, 7, CLEAR, "cut-off corner"},
      {57, 57, CLEAR, "cut-off corner"},
      {11, 11, BLUE, "inside the rounded corner"},
      {32, 10, BLUE, "above the hexagon"},
      {32, 54, BLUE, "below the hexagon"},
      {12, 32, BLUE, "left of the hexagon"},
      {20, 18, BLUE, "beside the slanted upper-left edge"},
      {32, 32, WHITE, "hexagon centre"},
      {32, 16, WHITE, "top vertex"},
      {32, 50, WHITE, "bottom vertex"},
      {16, 30, WHITE, "left edge"},
      {48, 30, WHITE, "right edge"},
      {40, 20, WHITE, "on the upper-right edge"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image.at(c.x, c.y), c.expected) << c.where << " (" << c.x << ", " << c.y << ")";
  }
}

TEST(TrayIcon, IcoFileHoldsThe32BitImageBottomUp) {
  const Image image = draw_tray_icon();
  const std::string ico = encode_ico(image);
  const auto u8 = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(ico.at(i))); };
  const auto u16 = [&](std::size_t i) { return u8(i) | u8(i + 1) << 8; };
  // Numbers are little-endian, low byte first; at() throws if the file ends too soon.
  const auto u32 = [&](std::size_t i) { return u16(i) | u16(i + 2) << 16; };
  EXPECT_EQ(u16(0), 0u);
  EXPECT_EQ(u16(2), 1u);   // an icon
  EXPECT_EQ(u16(4), 1u);   // one image
  EXPECT_EQ(u8(6), 64u);
  EXPECT_EQ(u8(7), 64u);
  EXPECT_EQ(u16(12), 32u);  // bits per pixel
  const std::size_t offset = u32(18);
  EXPECT_EQ(u32(14), ico.size() - offset);
  EXPECT_EQ(u32(offset), 40u);             // BITMAPINFOHEADER
  EXPECT_EQ(u32(offset + 8), 128u);        // colour and mask rows
  const auto bgra = [&](int x, int y) {
    // Rows are stored bottom up: (32, 16) lies in stored row 47, (47 * 64 + 32) * 4 = 12160 bytes
    // after the 40-byte header.
    const std::size_t i = offset + 40 + (static_cast<std::size_t>(63 - y) * 64 + x) * 4;
    return Px{static_cast<std::uint8_t>(u8(i + 2)), static_cast<std::uint8_t>(u8(i + 1)),
              static_cast<std::uint8_t>(u8(i)), static_cast<std::uint8_t>(u8(i + 3))};
  };
  EXPECT_EQ(bgra(32, 16), WHITE);
  EXPECT_EQ(bgra(32, 10), BLUE);
  EXPECT_EQ(bgra(32, 54), BLUE);
  EXPECT_EQ(bgra(0, 0), CLEAR);
  // The mask takes one bit per pixel, so 8 bytes for a row of 64.
  EXPECT_EQ(ico.size(), offset + 40 + 64u * 64u * 4u + 8u * 64u);

  // The buffer fits 300 x 1 pixels, so the width alone is refused: an ICO entry has one byte for
  // it.
  EXPECT_THROW(encode_ico(Image{300, 1, std::vector<std::uint8_t>(1200)}), std::invalid_argument);
}

}  // namespace
}  // namespace abacor::desktop
