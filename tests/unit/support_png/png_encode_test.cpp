/*
 * Checks that png_from_image writes only IHDR, IDAT and IEND, with valid CRCs, as 8-bit RGBA, and
 * that image_from_png reads the result back unchanged at both effort levels. Also checks that
 * Smallest is no larger than Default, and that buffers not equal to width times height times four
 * bytes are refused.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/png/png.hpp"
#include "support_png/png_chunks.hpp"

namespace velmora {
namespace {

// Every alpha level and a spread of colours, so that no filter or conversion can hide a fault.
Image varied(uint32_t width, uint32_t height) {
  Image image;
  image.width = width;
  image.height = height;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Alpha is x + y * width modulo 256, so at 16 by 16 each value from 0 to 255 appears once.
      image.rgba.insert(image.rgba.end(),
                        {uint8_t(x * 37 + y), uint8_t(y * 11), uint8_t(x ^ y), uint8_t(x + y * width)});
    }
  }
  return image;
}

TEST(PngFromImage, WritesOnlyHeaderDataAndEndAsEightBitRgba) {
  for (PngEffort effort : {PngEffort::Default, PngEffort::Smallest}) {
    const Image image = varied(16, 16);
    Result<std::vector<uint8_t>> file = png_from_image(image, effort);
    ASSERT_TRUE(file.ok()) << file.error().message;
    const auto chunks = testing::png_chunks(*file);
    ASSERT_TRUE(chunks.has_value());
    EXPECT_EQ(testing::chunk_types(*chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    for (const testing::PngChunk& c : *chunks) EXPECT_TRUE(c.crc_ok) << c.type;
    // IHDR's 13 bytes hold width, height, then bit depth, colour type, compression, filter and
    // interlace at one byte each.
    const std::span<const uint8_t> ihdr = (*chunks)[0].data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(testing::be32(ihdr.data()), 16u);
    EXPECT_EQ(testing::be32(ihdr.data() + 4), 16u);
    EXPECT_EQ(ihdr[8], 8);   // bit depth
    EXPECT_EQ(ihdr[9], 6);   // RGBA
    EXPECT_EQ(ihdr[12], 0);  // not interlaced

    Result<Image> back = image_from_png(*file);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, image);
  }
}

TEST(PngFromImage, SmallestIsNeverLargerThanDefault) {
  const Image image = varied(40, 9);
  EXPECT_LE(png_from_image(image, PngEffort::Smallest)->size(), png_from_image(image)->size());
}

TEST(PngFromImage, RefusesImagesWhoseBufferDoesNotMatch) {
  Image short_buffer = varied(4, 4);
  short_buffer.rgba.pop_back();
  Image long_buffer = varied(4, 4);
  long_buffer.rgba.insert(long_buffer.rgba.end(), {1, 2, 3, 4});
  Image no_width = varied(4, 4);
  no_width.width = 0;
  Image wrong_shape = varied(4, 4);  // 64 bytes, but 3 by 5 needs 60
  wrong_shape.width = 3;
  wrong_shape.height = 5;
  // Each case must be refused: 63 and 68 bytes for 4 by 4, width 0, 64 bytes for 3 by 5, and a
  // default Image.
  for (const Image& image : {short_buffer, long_buffer, no_width, wrong_shape, Image{}}) {
    EXPECT_FALSE(png_from_image(image).ok())
        << image.width << "x" << image.height << " " << image.rgba.size();
  }
}

}  // namespace
}  // namespace velmora
