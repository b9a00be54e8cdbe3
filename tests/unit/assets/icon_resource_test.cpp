/*
 * Checks the embedded icon group and the committed icon PNGs. The group must be an ICO-style
 * directory of six 32-bit entries, one per side in kSides order. Their images must lie back to
 * back right after the directory and match the committed files byte for byte. Each committed PNG
 * is then decoded and checked for a fully opaque blue square carrying a centred white mark.
 * find_marks measures that mark's extent, the right end of its lowest row and the most blue gaps
 * in any row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assets/test_files.hpp"
#include "context/assets/icon.hpp"
#include "support/png/png.hpp"
#include "support_png/png_chunks.hpp"

namespace velmora {
namespace {

// Icon sides in the order the directory must list them.
constexpr uint32_t kSides[] = {16, 24, 32, 48, 64, 256};

// Little-endian reads. le32 joins two 16-bit halves, low half first.
uint32_t le16(const uint8_t* p) {
  return p[0] | p[1] << 8;
}
uint32_t le32(const uint8_t* p) {
  return le16(p) | le16(p + 2) << 16;
}

TEST(IconResource, IsAnIcoDirectoryOfTheSixCommittedImagesInOrder) {
  const std::span<const uint8_t> group = icon_resource();
  ASSERT_GE(group.size(), 6u + 6 * 16);
  EXPECT_EQ(le16(group.data()), 0u);      // reserved
  EXPECT_EQ(le16(group.data() + 2), 1u);  // icon
  ASSERT_EQ(le16(group.data() + 4), 6u);
  // Expected offset of the next image. The first image sits right after the 6-byte header and six
  // 16-byte entries, at 102.
  size_t next = 6 + 6 * 16;
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(kSides[i]);
    const uint8_t* e = group.data() + 6 + 16 * i;
    EXPECT_EQ(e[0], kSides[i] % 256);  // 256 is written as 0
    EXPECT_EQ(e[1], kSides[i] % 256);
    EXPECT_EQ(e[2], 0);           // colour count
    EXPECT_EQ(e[3], 0);           // reserved
    EXPECT_EQ(le16(e + 4), 1u);   // planes
    EXPECT_EQ(le16(e + 6), 32u);  // bits per pixel
    const uint32_t size = le32(e + 8);
    // Each offset must equal the running total, so images are contiguous and in directory order.
    // The final check then rules out trailing bytes.
    ASSERT_EQ(le32(e + 12), next);
    // Checked before subspan, so an image size running past the group stops the test instead of
    // reading out of range.
    ASSERT_LE(next + size, group.size());
    const std::vector<uint8_t> committed =
        testing::read_source_file("assets/icon/" + std::to_string(kSides[i]) + ".png");
    const std::span<const uint8_t> image = group.subspan(next, size);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), committed.begin(), committed.end()));
    next += size;
  }
  EXPECT_EQ(next, group.size());
}

struct Marks {
  // Start values lie out of range, so the first white row sets every extent.
  int left = 1 << 20, right = -1, top = 1 << 20, bottom = -1;
  int max_dots = 0;           // blue runs enclosed by white within one row
  int bottom_row_right = -1;  // rightmost white pixel of the lowest white row
};

bool is_white(const uint8_t* p) {
  return p[0] >= 250 && p[1] >= 250 && p[2] >= 250;
}
bool is_blue(const uint8_t* p) {
  return p[0] == 0x00 && p[1] == 0x62 && p[2] == 0xE0;
}

// Rows are scanned top to bottom, and rows without white are skipped. bottom and bottom_row_right
// are overwritten on each white row, so they end up describing the lowest one. Only the pixels
// between a row's first and last white pixel are searched for dots.
Marks find_marks(const Image& image) {
  Marks m;
  const int side = static_cast<int>(image.width);
  for (int y = 0; y < side; ++y) {
    const uint8_t* row = &image.rgba[size_t(y) * side * 4];
    int first_white = -1, last_white = -1;
    for (int x = 0; x < side; ++x) {
      if (!is_white(row + 4 * x)) continue;
      if (first_white < 0) first_white = x;
      last_white = x;
    }
    if (first_white < 0) continue;
    m.left = std::min(m.left, first_white);
    m.right = std::max(m.right, last_white);
    m.top = std::min(m.top, y);
    m.bottom = y;
    m.bottom_row_right = last_white;
    int dots = 0;
    bool in_dot = false;
    for (int x = first_white; x <= last_white; ++x) {
      // Looser than is_blue: any non-white pixel with blue above 200 and red below 128 counts, so
      // blended edge pixels join a dot instead of splitting it.
      const bool blue = !is_white(row + 4 * x) && row[4 * x + 2] > 200 && row[4 * x] < 128;
      if (blue && !in_dot) ++dots;
      in_dot = blue;
    }
    m.max_dots = std::max(m.max_dots, dots);
  }
  return m;
}

TEST(IconImages, BlueSquareWithACentredWhiteBubbleAndThreeDots) {
  for (uint32_t side : kSides) {
    SCOPED_TRACE(side);
    const std::vector<uint8_t> file =
        testing::read_source_file("assets/icon/" + std::to_string(side) + ".png");
    const auto chunks = testing::png_chunks(file);
    ASSERT_TRUE(chunks.has_value());
    for (const testing::PngChunk& c : *chunks)
      EXPECT_TRUE(c.type == "IHDR" || c.type == "IDAT" || c.type == "IEND") << c.type;
    EXPECT_EQ(chunks->front().type, "IHDR");
    EXPECT_EQ(chunks->back().type, "IEND");
    EXPECT_EQ(chunks->front().data[8], 8);
    EXPECT_EQ(chunks->front().data[9], 6);
    EXPECT_EQ(chunks->front().data[12], 0);

    Result<Image> decoded = image_from_png(file);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    const Image& image = *decoded;
    ASSERT_EQ(image.width, side);
    ASSERT_EQ(image.height, side);
    for (size_t i = 3; i < image.rgba.size(); i += 4) ASSERT_EQ(image.rgba[i], 255) << "pixel " << i / 4;
    // Pixel indices of the top-left, top-right, bottom-left and bottom-right corners.
    for (uint32_t corner : {0u, side - 1, (side - 1) * side, side * side - 1}) {
      EXPECT_TRUE(is_blue(&image.rgba[corner * 4])) << "corner " << corner;
    }

    const Marks m = find_marks(image);
    const double s = side;
    ASSERT_GE(m.right, 0) << "no white mark";
    const int width = m.right - m.left + 1;
    EXPECT_GE(width, 0.5 * s);  // about three fifths of the side
    EXPECT_LE(width, 0.7 * s);
    // The allowed difference between the margins grows with the side: 1 pixel at 16 and 24, 2 at
    // 32 and 48, 3 at 64 and 9 at 256.
    EXPECT_LE(std::abs(m.left - (int(side) - 1 - m.right)), 1 + int(side) / 32);  // centred across
    // At side 32, the mark's vertical centre must lie between 15.5 and 19.84.
    EXPECT_GE((m.top + m.bottom) / 2.0, (s - 1) / 2);                             // a little below the middle
    EXPECT_LE((m.top + m.bottom) / 2.0, 0.62 * s);
    EXPECT_LT(m.bottom_row_right, side / 2) << "the tail is not at the lower left";
    EXPECT_EQ(m.max_dots, 3);
  }
}

}  // namespace
}  // namespace velmora
