/*
 * Checks the 100 badge images: counts 1 to 99 from BADGE_IMAGES and the "99+" overflow image. Each
 * must be a 32 by 32 RGBA PNG under 1 KiB with only IHDR, IDAT and IEND, and must match its
 * committed file. Decoded, each must show a hard-edged disc whose opaque row widths follow
 * kRowWidths, coloured red with white blended in, with the digits inside a centred box sized for
 * their kind. all_badges supplies the list that every test walks, and decode and pixel give the
 * pixel tests access to RGBA values.
 */
#include "context/assets/badges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "assets/test_files.hpp"
#include "support/png/png.hpp"
#include "support_png/png_chunks.hpp"

namespace velmora {
namespace {

// The disc's width in each row from the top to the middle; the lower half mirrors it.
constexpr int kRowWidths[16] = {8, 14, 16, 20, 22, 24, 26, 26, 28, 30, 30, 30, 32, 32, 32, 32};
// Side of every badge in pixels. kRowWidths holds kSide / 2 rows, and the lower half reuses them
// mirrored.
constexpr int kSide = 32;

enum class Kind { OneDigit, TwoDigits, Overflow };

struct Badge {
  std::string text;
  std::span<const uint8_t> bytes;
  Kind kind;
};

// Entry n - 1 of BADGE_IMAGES holds count n. The kind follows the number of digits, and the
// overflow image is appended last.
std::vector<Badge> all_badges() {
  std::vector<Badge> out;
  for (uint32_t n = 1; n <= 99; ++n) {
    out.push_back({std::to_string(n), BADGE_IMAGES[n - 1], n < 10 ? Kind::OneDigit : Kind::TwoDigits});
  }
  out.push_back({"99+", BADGE_OVERFLOW_IMAGE, Kind::Overflow});
  return out;
}

// True when the pixel's centre (x + 0.5, y + 0.5) lies within radius 15.9 of the image centre (16,
// 16). In row 0, x = 12 gives 3.5² + 15.5² = 252.5 ≤ 252.81, which is inside, and x = 11 gives
// 260.5, which is outside. The row therefore spans x 12 to 19, 8 pixels, as kRowWidths[0] says.
bool in_disc(int x, int y) {
  const double dx = x + 0.5 - 16;
  const double dy = y + 0.5 - 16;
  return dx * dx + dy * dy <= 15.9 * 15.9;
}

// Rows are packed with no padding at 4 bytes per pixel. There is no bounds check.
const uint8_t* pixel(const Image& image, int x, int y) {
  return &image.rgba[(size_t(y) * image.width + x) * 4];
}

// On a failed decode it records a failure and returns a default Image, so the loop goes on to the
// next badge.
Image decode(const Badge& badge) {
  Result<Image> image = image_from_png(badge.bytes);
  EXPECT_TRUE(image.ok()) << badge.text << ": " << image.error().message;
  return image.ok() ? *image : Image{};
}

TEST(BadgeImages, AreSmallRgbaPngFilesWithOnlyTheCriticalChunks) {
  for (const Badge& badge : all_badges()) {
    SCOPED_TRACE(badge.text);
    // Besides the size limit, IHDR must hold width and height big-endian at offsets 0 and 4, then
    // bit depth, colour type and interlace at bytes 8, 9 and 12.
    EXPECT_LT(badge.bytes.size(), 1024u);
    const auto chunks = testing::png_chunks(badge.bytes);
    ASSERT_TRUE(chunks.has_value());
    EXPECT_EQ(testing::chunk_types(*chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    const std::span<const uint8_t> ihdr = chunks->front().data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(testing::be32(ihdr.data()), 32u);
    EXPECT_EQ(testing::be32(ihdr.data() + 4), 32u);
    EXPECT_EQ(ihdr[8], 8);   // bits per channel
    EXPECT_EQ(ihdr[9], 6);   // RGBA
    EXPECT_EQ(ihdr[12], 0);  // not interlaced
  }
}

TEST(BadgeImages, EntryNHoldsTheCommittedPictureOfCountN) {
  std::set<std::vector<uint8_t>> distinct;
  for (const Badge& badge : all_badges()) {
    // The overflow badge's file is overflow.png, and the others are named by their count.
    const std::string file = badge.kind == Kind::Overflow ? "overflow" : badge.text;
    const std::vector<uint8_t> committed = testing::read_source_file("assets/badges/" + file + ".png");
    EXPECT_FALSE(committed.empty()) << file;
    EXPECT_TRUE(std::equal(badge.bytes.begin(), badge.bytes.end(), committed.begin(), committed.end()))
        << file;
    distinct.emplace(badge.bytes.begin(), badge.bytes.end());
  }
  // 100 distinct byte strings prove that no two entries share the same image.
  EXPECT_EQ(distinct.size(), 100u);
}

TEST(BadgeImages, DiscIsHardEdgedWithTheDesignedRowWidths) {
  // The expected mask from the designed widths, each run centred; the distance rule must give the same.
  bool expected[kSide][kSide] = {};
  for (int y = 0; y < kSide; ++y) {
    // min(y, 31 - y) mirrors the lower half onto the table. A run of width w covers x from (32 -
    // w) / 2 up to (32 + w) / 2, exclusive, so w = 8 covers 12 to 19. The assertion makes the
    // table and in_disc agree before any image is checked.
    const int width = kRowWidths[std::min(y, kSide - 1 - y)];
    for (int x = (kSide - width) / 2; x < (kSide + width) / 2; ++x) expected[y][x] = true;
    for (int x = 0; x < kSide; ++x) ASSERT_EQ(in_disc(x, y), expected[y][x]) << x << "," << y;
  }
  for (const Badge& badge : all_badges()) {
    SCOPED_TRACE(badge.text);
    const Image image = decode(badge);
    ASSERT_EQ(image.width, 32u);
    ASSERT_EQ(image.height, 32u);
    for (int y = 0; y < kSide; ++y) {
      int opaque = 0;
      for (int x = 0; x < kSide; ++x) {
        const uint8_t alpha = pixel(image, x, y)[3];
        // Only fully transparent or fully opaque pixels are allowed, so the edge has no partial
        // alpha.
        ASSERT_TRUE(alpha == 0 || alpha == 255) << x << "," << y;
        EXPECT_EQ(alpha == 255, expected[y][x]) << x << "," << y;
        opaque += alpha == 255;
      }
      EXPECT_EQ(opaque, kRowWidths[std::min(y, kSide - 1 - y)]) << "row " << y;
    }
  }
}

TEST(BadgeImages, DiscIsRedAndTheDigitsAreWhiteBlendedIntoIt) {
  constexpr int kRed[3] = {0xD6, 0x30, 0x31};
  for (const Badge& badge : all_badges()) {
    SCOPED_TRACE(badge.text);
    const Image image = decode(badge);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const uint8_t* p = pixel(image, x, y);
        if (p[3] != 255) continue;
        // Opaque pixels lie between #D63031 and white; the green channel tells how far.
        const double t = (p[1] - kRed[1]) / double(255 - kRed[1]);
        ASSERT_GE(t, 0.0) << x << "," << y;
        EXPECT_NEAR(p[0], kRed[0] + t * (255 - kRed[0]), 2.0) << x << "," << y;
        EXPECT_NEAR(p[2], kRed[2] + t * (255 - kRed[2]), 2.0) << x << "," << y;
        // The rim, well away from the digits, is the plain red.
        const double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
        // Pixels beyond radius 13.5 but inside the disc's 15.9 must keep the red's green channel
        // exactly.
        if (dx * dx + dy * dy > 13.5 * 13.5) {
          EXPECT_EQ(p[1], kRed[1]) << x << "," << y;
        }
      }
    }
  }
}

// Bounding box of whitish pixels. The start values are out of range, so the first match sets all
// four edges, and a box that matched nothing has a width and height of 0 or less.
struct Box {
  int left = kSide, right = -1, top = kSide, bottom = -1, count = 0;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

Box white_box(const Image& image) {
  Box box;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const uint8_t* p = pixel(image, x, y);
      // Whitish means all three channels are at least 200. Alpha is not looked at.
      if (p[0] < 200 || p[1] < 200 || p[2] < 200) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
      ++box.count;
    }
  }
  return box;
}

TEST(BadgeImages, DigitsStandInTheDesignedBoxCentredOnTheDisc) {
  struct Design {
    int top, bottom, min_height, min_width, max_width;
  };
  // Per kind, the limits are the top row, the bottom row, the minimum height and the allowed width
  // range.
  const auto design = [](Kind kind) {
    switch (kind) {
      case Kind::OneDigit:
        return Design{8, 22, 14, 8, 12};
      case Kind::TwoDigits:
        return Design{9, 22, 13, 12, 17};
      case Kind::Overflow:
        return Design{10, 20, 10, 19, 21};
    }
    // Reached only for a value outside the three kinds.
    return Design{};
  };
  int widest_two_digits = 0;
  int overflow_width = 0;
  for (const Badge& badge : all_badges()) {
    SCOPED_TRACE(badge.text);
    const Box box = white_box(decode(badge));
    const Design d = design(badge.kind);
    EXPECT_GE(box.count, 40);
    EXPECT_GE(box.top, d.top);
    EXPECT_LE(box.bottom, d.bottom);
    EXPECT_GE(box.height(), d.min_height);
    EXPECT_GE(box.width(), d.min_width);
    EXPECT_LE(box.width(), d.max_width);
    // The left margin and the right margin (31 - right) may differ by at most 2 pixels.
    EXPECT_LE(std::abs(box.left - (kSide - 1 - box.right)), 2) << box.left << ".." << box.right;
    if (badge.kind == Kind::TwoDigits) widest_two_digits = std::max(widest_two_digits, box.width());
    if (badge.kind == Kind::Overflow) overflow_width = box.width();
  }
  // The "99+" mark must be wider than every two-digit mark.
  EXPECT_GT(overflow_width, widest_two_digits);
}

}  // namespace
}  // namespace velmora
