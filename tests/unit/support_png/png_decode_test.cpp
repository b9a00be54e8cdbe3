/*
 * Drives image_from_png against PNG files that libpng writes through PngFixture, one per colour
 * type, bit depth and interlacing. It then tries damaged, truncated and resized copies of one
 * small file encoded by png_from_image. The conversion table pairs each fixture with the 8-bit
 * RGBA it must decode to. The damage tests find chunks with png_chunks and re-seal edited chunks
 * with fix_crc, so that only the intended fault remains.
 */
#include <png.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/png/png.hpp"
#include "support_png/png_chunks.hpp"
#include "support_png/png_fixture.hpp"

namespace velmora {
namespace {

using testing::PngFixture;

struct Conversion {
  std::string name;
  PngFixture fixture;
  std::vector<uint8_t> rgba;  // expected, rows top to bottom
};

PngFixture fixture(uint32_t width, uint32_t height, int color_type, int bit_depth,
                   std::vector<std::vector<uint8_t>> rows) {
  PngFixture f;
  f.width = width;
  f.height = height;
  f.color_type = color_type;
  f.bit_depth = bit_depth;
  f.rows = std::move(rows);
  return f;
}

std::vector<Conversion> conversions() {
  std::vector<Conversion> cases;
  // Each 1-bit sample is one pixel, high bit first: row one, 0b10000000, is white then black, and
  // row two, 0b01000000, is black then white.
  cases.push_back({"gray 1-bit",
                   fixture(2, 2, PNG_COLOR_TYPE_GRAY, 1, {{0b10000000}, {0b01000000}}),
                   {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}});
  PngFixture gray_key = fixture(2, 1, PNG_COLOR_TYPE_GRAY, 8, {{0x40, 0x80}});
  // Pixels of value 0x40 must come back with alpha 0, while 0x80 stays opaque.
  gray_key.transparent_gray = 0x40;
  cases.push_back(
      {"gray 8-bit with a transparent value", gray_key, {0x40, 0x40, 0x40, 0, 0x80, 0x80, 0x80, 255}});
  cases.push_back({"gray and alpha 8-bit",
                   fixture(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {{10, 20, 30, 40}}),
                   {10, 10, 10, 20, 30, 30, 30, 40}});
  cases.push_back({"RGB 8-bit",
                   fixture(2, 1, PNG_COLOR_TYPE_RGB, 8, {{1, 2, 3, 4, 5, 6}}),
                   {1, 2, 3, 255, 4, 5, 6, 255}});
  // The expected bytes show 16-bit samples reduced to eight bits: 0xFFFF gives 255, 0x8080 gives
  // 128 and 0x0101 gives 1.
  cases.push_back({"RGB 16-bit",
                   fixture(2, 1, PNG_COLOR_TYPE_RGB, 16,
                           {{0xFF, 0xFF, 0x00, 0x00, 0x80, 0x80, 0x01, 0x01, 0, 0, 0xFF, 0xFF}}),
                   {255, 0, 128, 255, 1, 0, 255, 255}});
  cases.push_back({"RGBA 16-bit",
                   fixture(1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, {{0xFF, 0xFF, 0x80, 0x80, 0, 0, 0x80, 0x80}}),
                   {255, 128, 0, 128}});
  // Two 4-bit indices per byte, high nibble first. 0x01 is entries 0 and 1 (red, then green at
  // alpha 128). 0x20 is entries 2 and 0 (blue, opaque because tRNS lists only two entries, then
  // red).
  PngFixture palette = fixture(2, 2, PNG_COLOR_TYPE_PALETTE, 4, {{0x01}, {0x20}});
  palette.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  palette.palette_alpha = {255, 128};  // the third entry is opaque
  cases.push_back({"palette 4-bit with alpha",
                   palette,
                   {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 255, 0, 0, 255}});
  PngFixture interlaced = fixture(3, 3, PNG_COLOR_TYPE_RGB_ALPHA, 8, {});
  interlaced.interlaced = true;
  std::vector<uint8_t> pixels;
  // Rows are given in plain order and the fixture writer interlaces them, so the expected RGBA is
  // just the rows joined.
  for (int y = 0; y < 3; ++y) {
    std::vector<uint8_t> row;
    for (int x = 0; x < 3; ++x) {
      row.insert(row.end(),
                 {uint8_t(10 * y + x), uint8_t(100 + x), uint8_t(200 + y), uint8_t(50 + 3 * y + x)});
    }
    interlaced.rows.push_back(row);
    pixels.insert(pixels.end(), row.begin(), row.end());
  }
  cases.push_back({"RGBA 8-bit interlaced", interlaced, pixels});
  return cases;
}

TEST(ImageFromPng, ConvertsEveryColourTypeToRgba8) {
  for (const Conversion& c : conversions()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = testing::write_png_fixture(c.fixture);
    ASSERT_FALSE(file.empty());
    Result<Image> image = image_from_png(file);
    ASSERT_TRUE(image.ok()) << image.error().message;
    EXPECT_EQ(image->width, c.fixture.width);
    EXPECT_EQ(image->height, c.fixture.height);
    EXPECT_EQ(image->rgba, c.rgba);
  }
}

// A small valid file to damage: 5 by 4 pixels of varied colours.
std::vector<uint8_t> sample_png() {
  Image image;
  image.width = 5;
  image.height = 4;
  for (uint32_t i = 0; i < 20; ++i)
    image.rgba.insert(image.rgba.end(), {uint8_t(i * 13), uint8_t(i * 7), 200, 255});
  return png_from_image(image).value();
}

// Gives the offset of the first chunk of that type. When the type is absent or the file does not
// parse, it records a test failure and returns 0 so the caller can go on.
size_t chunk_offset(const std::vector<uint8_t>& file, const std::string& type) {
  const auto chunks = testing::png_chunks(file);
  if (chunks) {
    for (const testing::PngChunk& c : *chunks) {
      if (c.type == type) return c.offset;
    }
  }
  ADD_FAILURE() << "no " << type << " chunk";
  return 0;
}

TEST(ImageFromPng, EveryTruncationIsAnError) {
  const std::vector<uint8_t> file = sample_png();
  // The whole file must decode, or the prefix checks below would prove nothing.
  ASSERT_TRUE(image_from_png(file).ok());
  // Tries every prefix from 0 bytes up to one short of the file, so cuts inside the signature, a
  // length, a type, chunk data and a CRC are all covered.
  for (size_t length = 0; length < file.size(); ++length) {
    EXPECT_FALSE(image_from_png(std::span(file).first(length)).ok()) << "prefix of " << length << " bytes";
  }
}

TEST(ImageFromPng, DamagedCriticalChunksAreErrors) {
  const std::vector<uint8_t> good = sample_png();
  const size_t ihdr = chunk_offset(good, "IHDR");
  const size_t idat = chunk_offset(good, "IDAT");

  std::vector<uint8_t> ihdr_crc = good;
  // Skips the 4-byte length, the 4-byte type and IHDR's 13 data bytes, landing on the CRC.
  ihdr_crc[ihdr + 8 + 13] ^= 0x01;  // first CRC byte
  std::vector<uint8_t> idat_data = good;
  // This is the fifth data byte of IDAT; since the CRC is unchanged, the checksum no longer
  // matches.
  idat_data[idat + 8 + 4] ^= 0x40;  // compressed data changed, CRC left as it was
  std::vector<uint8_t> idat_inflate = good;
  // The first IDAT data byte is the zlib header; with the CRC repaired, only decompression can
  // reject this file.
  idat_inflate[idat + 8] = 0x00;  // not a zlib header, CRC repaired
  testing::fix_crc(idat_inflate, idat);
  std::vector<uint8_t> not_png = good;
  // Replaces the 'P' of the signature.
  not_png[1] = 'Q';

  for (const auto& [name, file] :
       std::vector<std::pair<std::string, std::vector<uint8_t>>>{{"IHDR CRC", ihdr_crc},
                                                                 {"IDAT CRC", idat_data},
                                                                 {"IDAT zlib", idat_inflate},
                                                                 {"signature", not_png}}) {
    EXPECT_FALSE(image_from_png(file).ok()) << name;
  }
}

// A file with the given IHDR size (CRC repaired) and the sample's small image data.
std::vector<uint8_t> with_size(uint32_t width, uint32_t height) {
  std::vector<uint8_t> file = sample_png();
  const size_t ihdr = chunk_offset(file, "IHDR");
  // Width sits right after the length and type fields, and height four bytes later. The CRC is
  // repaired so that only the size itself can be refused.
  testing::put_be32(file.data() + ihdr + 8, width);
  testing::put_be32(file.data() + ihdr + 12, height);
  testing::fix_crc(file, ihdr);
  return file;
}

TEST(ImageFromPng, ImpossibleOrHugeSizesAreErrors) {
  const struct {
    uint32_t width, height;
  } sizes[] = {{0, 4},
               {5, 0},
               {16385, 1},
               {1, 16385},
               {100000, 100000},
               {0x7FFFFFFF, 0x7FFFFFFF},
               {0x80000000, 1},
               // within the cap, but far more pixels than the few bytes of image data could hold
               {16384, 16384},
               {16384, 64}};
  for (const auto& s : sizes) {
    EXPECT_FALSE(image_from_png(with_size(s.width, s.height)).ok()) << s.width << "x" << s.height;
  }
}

TEST(ImageFromPng, HonoursTheCallersSideLimit) {
  const std::vector<uint8_t> file = sample_png();  // 5 by 4
  // The sample is 5 pixels wide, so a side limit of 5 admits it. A limit of 4 refuses its width,
  // and 0 refuses any image.
  EXPECT_TRUE(image_from_png(file, 5).ok());
  EXPECT_FALSE(image_from_png(file, 4).ok());
  EXPECT_FALSE(image_from_png(file, 0).ok());
}

}  // namespace
}  // namespace velmora
