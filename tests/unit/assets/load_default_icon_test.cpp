/*
 * Tests load_default_icon in two forms. With only a size, it returns the built-in icon, and at the
 * six committed sides that equals the committed PNG exactly. With a group, it parses that data.
 * The other tests build groups with icon_group and dib_bytes. They check the
 * smallest-at-least-as-large choice, that damaged directories and DIBs give no image, and that DIB
 * transparency comes from the AND mask unless 32-bit pixels carry alpha.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/icon_fixtures.hpp"
#include "assets/test_files.hpp"
#include "context/assets/icon.hpp"
#include "support/png/png.hpp"

namespace velmora {
namespace {

using testing::Blob;
using testing::Dib;
using testing::dib_bytes;
using testing::GroupEntry;
using testing::icon_group;

using Rgba = std::array<uint8_t, 4>;

// Copies out the RGBA of pixel (x, y). There is no bounds check.
Rgba at(const Image& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

bool fully_opaque(const Image& image) {
  for (size_t i = 3; i < image.rgba.size(); i += 4) {
    if (image.rgba[i] != 255) return false;
  }
  return true;
}

// Each non-positive side becomes 32 on its own, so 0 by 48 gives 32 by 48. Sides with no committed
// image, such as 1, 20 and 300, still come back at exactly the requested size and fully opaque.
TEST(LoadDefaultIcon, GivesTheRequestedSizeAndThirtyTwoForSidesThatAreNotPositive) {
  const struct {
    int cx, cy;
    uint32_t width, height;
  } cases[] = {{48, 48, 48, 48}, {0, 0, 32, 32},       {-1, -48, 32, 32},
               {0, 48, 32, 48},  {48, -3, 48, 32},     {256, 256, 256, 256},
               {20, 20, 20, 20}, {300, 300, 300, 300}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cx) + "x" + std::to_string(c.cy));
    const std::optional<Image> icon = load_default_icon(c.cx, c.cy);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, c.width);
    EXPECT_EQ(icon->height, c.height);
    EXPECT_EQ(icon->rgba.size(), size_t{c.width} * c.height * 4);
    EXPECT_TRUE(fully_opaque(*icon));
    if (c.width >= 16 && c.height >= 16) {  // smaller, the corners take in some of the mark
      EXPECT_EQ(at(*icon, 0, 0), (Rgba{0x00, 0x62, 0xE0, 255}));
      EXPECT_EQ(at(*icon, c.width - 1, c.height - 1), (Rgba{0x00, 0x62, 0xE0, 255}));
    }
  }
}

TEST(LoadDefaultIcon, AnImageOfTheRequestedSizeIsUsedAsItIs) {
  for (int side : {16, 24, 32, 48, 64, 256}) {
    SCOPED_TRACE(side);
    const Result<Image> committed =
        image_from_png(testing::read_source_file("assets/icon/" + std::to_string(side) + ".png"));
    ASSERT_TRUE(committed.ok());
    // At a committed side, the result must equal the decoded PNG pixel for pixel.
    EXPECT_EQ(load_default_icon(side, side), *committed);
  }
}

TEST(LoadDefaultIcon, RefusesSizesBeyondTheLargestIconSide) {
  // MAX_ICON_SIZE itself is accepted, one more on either side is refused, and so is a huge height.
  EXPECT_TRUE(load_default_icon(MAX_ICON_SIZE, MAX_ICON_SIZE).has_value());
  EXPECT_FALSE(load_default_icon(MAX_ICON_SIZE + 1, 32).has_value());
  EXPECT_FALSE(load_default_icon(32, 1 << 30).has_value());
}

Blob solid_png(uint32_t side, Rgba colour) {
  Image image;
  image.width = image.height = side;
  for (uint32_t i = 0; i < side * side; ++i)
    image.rgba.insert(image.rgba.end(), colour.begin(), colour.end());
  return png_from_image(image).value();
}

// The entries are listed as 32, 16, 24. The choice goes by the larger requested side: 10 and 16
// pick 16 (red), 17 and 24 pick 24 (green), and 25 picks 32 (blue). 64 exceeds every entry and
// gets the largest, 32, as does 20 by 30. The centre pixel's colour shows which entry was used.
TEST(LoadDefaultIcon, PicksTheSmallestImageAtLeastAsLargeElseTheLargest) {
  const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
  // Out of size order on purpose.
  const Blob group = icon_group({{32, 32, 32, solid_png(32, blue)},
                                 {16, 16, 32, solid_png(16, red)},
                                 {24, 24, 32, solid_png(24, green)}});
  const struct {
    int cx, cy;
    Rgba colour;
  } cases[] = {{10, 10, red},  {16, 16, red},  {17, 17, green}, {24, 24, green},
               {25, 25, blue}, {64, 64, blue}, {20, 30, blue},  {16, 24, green}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cx) + "x" + std::to_string(c.cy));
    const std::optional<Image> icon = load_default_icon(group, c.cx, c.cy);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(at(*icon, icon->width / 2, icon->height / 2), c.colour);
  }
}

// Overwrites four bytes at offset at with v, little-endian.
void set_le32(Blob& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(LoadDefaultIcon, BrokenGroupsGiveNone) {
  const std::span<const uint8_t> real = icon_resource();
  const Blob good = icon_group({{16, 16, 32, solid_png(16, {1, 2, 3, 255})}});
  ASSERT_TRUE(load_default_icon(good, 16, 16).has_value());
  // The entry's fields sit after the 6-byte header: width and height at +0 and +1, size at +8 and
  // offset at +12.
  const size_t entry = 6;  // the single directory entry; size at +8, offset at +12

  std::vector<std::pair<std::string, Blob>> cases;
  cases.emplace_back("empty", Blob{});
  cases.emplace_back("header only", Blob(good.begin(), good.begin() + 6));
  // 20 bytes stop inside the 16-byte entry, which ends at 22.
  cases.emplace_back("directory cut", Blob(good.begin(), good.begin() + 20));
  cases.emplace_back("image cut", Blob(good.begin(), good.end() - 1));
  cases.emplace_back("real group cut in half", Blob(real.begin(), real.begin() + real.size() / 2));
  Blob b = good;
  b[0] = 1;
  cases.emplace_back("reserved not 0", b);
  b = good;
  b[2] = 2;  // a cursor directory
  cases.emplace_back("type not icon", b);
  b = good;
  b[4] = 0;
  cases.emplace_back("no entries", b);
  b = good;
  b[4] = 2;
  // The count claims 2 entries while the bytes hold 1.
  cases.emplace_back("more entries than the directory holds", b);
  b = good;
  set_le32(b, entry + 12, static_cast<uint32_t>(good.size()));
  // The image's offset equals the blob's length, so it starts at the end.
  cases.emplace_back("offset at the end", b);
  b = good;
  set_le32(b, entry + 8, static_cast<uint32_t>(good.size()));
  cases.emplace_back("size past the end", b);
  b = good;
  set_le32(b, entry + 8, 0xFFFFFFF0u);
  // A size near 2^32 makes offset plus size wrap when computed in 32 bits.
  cases.emplace_back("offset plus size wraps around", b);
  b = good;
  set_le32(b, entry + 12, 0);
  cases.emplace_back("image inside the directory", b);
  b = good;
  set_le32(b, entry + 8, 0);
  cases.emplace_back("empty image", b);
  b = good;
  // The image starts at 22, after the header and the single entry.
  b[22 + 1] ^= 0xFF;  // the image's PNG signature
  cases.emplace_back("image neither PNG nor DIB", b);
  b = good;
  b[b.size() - 20] ^= 0xFF;  // inside the image's compressed data or its CRC
  cases.emplace_back("damaged PNG", b);

  for (const auto& [name, group] : cases) {
    // Each case is a group that must yield no image.
    EXPECT_FALSE(load_default_icon(group, 16, 16).has_value()) << name;
  }
}

// A 3 by 2 picture (odd width: padded rows) with a mask that leaves the top middle and the bottom left and
// middle transparent. Where no pixel carries alpha, the mask decides.
constexpr const char* kMaskRows[] = {"010", "110"};
// Every alpha here is 0.
constexpr Rgba kColours[] = {{200, 10, 20, 0},  {30, 40, 50, 0},    {60, 70, 80, 0},
                             {90, 100, 110, 0}, {120, 130, 140, 0}, {150, 160, 170, 0}};

// At 24 and 32 bits, pixels hold the colours directly. Below that they hold palette indices. 1-bit
// images have two colours, so pixel i takes index i % 2, while 4-bit and 8-bit images use all six.
// The palette packs RGB as 0xRRGGBB, which dib_bytes writes in the DIB's byte order.
Dib fixture(uint16_t bits) {
  Dib d{3, 2, bits, {}, {}, {kMaskRows[0], kMaskRows[1]}};
  for (size_t i = 0; i < 6; ++i) {
    const Rgba& c = kColours[i];
    if (bits >= 24) {
      d.pixels.push_back(c);
    } else {
      const uint32_t index = static_cast<uint32_t>(bits == 1 ? i % 2 : i);
      d.pixels.push_back({static_cast<uint8_t>(index), 0, 0, 0});
    }
  }
  if (bits <= 8) {
    const size_t colours = bits == 1 ? 2 : 6;
    for (size_t i = 0; i < colours; ++i)
      d.palette.push_back(kColours[i][0] << 16 | kColours[i][1] << 8 | kColours[i][2]);
  }
  return d;
}

TEST(LoadDefaultIcon, MaskGivesTheTransparencyOfAnImageWithoutAlpha) {
  for (uint16_t bits : {32, 24, 8, 4, 1}) {
    SCOPED_TRACE(bits);
    const Dib d = fixture(bits);
    // The group's single entry matches the 3 by 2 request, so that DIB is the one decoded.
    const std::optional<Image> icon = load_default_icon(icon_group({{3, 2, bits, dib_bytes(d)}}), 3, 2);
    ASSERT_TRUE(icon.has_value());
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 3; ++x) {
        const Rgba p = at(*icon, x, y);
        if (kMaskRows[y][x] == '1') {
          EXPECT_EQ(p[3], 0) << x << "," << y;
        } else {
          // Same colour mapping as fixture: index i % 2 at 1 bit, otherwise row-major y * 3 + x.
          const Rgba& c = kColours[bits == 1 ? (y * 3 + x) % 2 : y * 3 + x];
          EXPECT_EQ(p, (Rgba{c[0], c[1], c[2], 255})) << x << "," << y;
        }
      }
    }
  }
}

// Output alpha must equal each pixel's own value, 1 and 128 included, despite a mask that marks
// every pixel.
TEST(LoadDefaultIcon, AlphaChannelWinsOverTheMask) {
  Dib d = fixture(32);
  const uint8_t alphas[] = {0, 128, 255, 1, 0, 77};
  for (size_t i = 0; i < 6; ++i) d.pixels[i][3] = alphas[i];
  d.mask = {"111", "111"};  // would make every pixel transparent
  const std::optional<Image> icon = load_default_icon(icon_group({{3, 2, 32, dib_bytes(d)}}), 3, 2);
  ASSERT_TRUE(icon.has_value());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(icon->rgba[i * 4 + 3], alphas[i]) << i;
}

// Header fields are patched at their BITMAPINFOHEADER offsets: 0 header size, 4 width, 8 doubled
// height, 14 bit count, 16 compression and 32 colours used. 3 is odd, so it cannot be a doubled
// height.
TEST(LoadDefaultIcon, MalformedDibsGiveNone) {
  const Blob good = dib_bytes(fixture(8));
  ASSERT_TRUE(load_default_icon(icon_group({{3, 2, 8, good}}), 3, 2).has_value());

  std::vector<std::pair<std::string, Blob>> cases;
  Blob b = good;
  // Rows are stored bottom first, so the last byte belongs to the top mask row.
  b.resize(b.size() - 1);  // the mask's last row is short
  cases.emplace_back("mask cut", b);
  b = good;
  set_le32(b, 8, 3);
  cases.emplace_back("odd doubled height", b);
  b = good;
  set_le32(b, 4, 0);
  cases.emplace_back("no width", b);
  b = good;
  set_le32(b, 4, 257);
  cases.emplace_back("wider than 256", b);
  b = good;
  set_le32(b, 16, 1);
  cases.emplace_back("compressed", b);
  b = good;
  b[14] = 16;
  cases.emplace_back("16 bits a pixel", b);
  b = good;
  set_le32(b, 32, 257);
  cases.emplace_back("more colours than 8 bits index", b);
  b = good;
  set_le32(b, 0, 1000);
  cases.emplace_back("header larger than the image", b);
  b = dib_bytes(fixture(8));
  // The first colour row starts after the 40-byte header and six 4-byte palette entries.
  b[40 + 6 * 4] = 0x06;  // first colour row (the bottom one) starts with index 6 of a 6-colour table
  cases.emplace_back("index past the colour table", b);

  for (const auto& [name, dib] : cases) {
    // Each broken DIB is wrapped in a well-formed one-entry group, so only the DIB itself is at
    // fault.
    EXPECT_FALSE(load_default_icon(icon_group({{3, 2, 8, dib}}), 3, 2).has_value()) << name;
  }
}

}  // namespace
}  // namespace velmora
