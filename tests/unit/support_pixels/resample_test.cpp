#include "support/pixels/resample.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::pixels {
namespace {

Image image(uint32_t width, uint32_t height, std::vector<uint8_t> rgba) {
  return Image{std::move(rgba), width, height};
}

// A row of opaque greys.
Image greys(std::vector<uint8_t> values) {
  Image out;
  out.width = static_cast<uint32_t>(values.size());
  out.height = 1;
  for (uint8_t v : values) out.rgba.insert(out.rgba.end(), {v, v, v, 255});
  return out;
}

TEST(Resample, ShrinkingAveragesTheCoveredArea) {
  EXPECT_EQ(resample(greys({0, 100, 200, 40}), 2, 1), greys({50, 120}));
  // 3 to 2: each target pixel covers one and a half source pixels.
  EXPECT_EQ(resample(greys({0, 90, 180}), 2, 1), greys({30, 150}));
}

TEST(Resample, GrowingInterpolatesBetweenPixelCentres) {
  EXPECT_EQ(resample(greys({0, 255}), 4, 1), greys({0, 64, 191, 255}));
}

TEST(Resample, TransparentColourDoesNotBleed) {
  // Transparent red beside opaque blue: the average is half-transparent blue, not purple.
  const Image source = image(2, 1, {255, 0, 0, 0, 0, 0, 255, 255});
  EXPECT_EQ(resample(source, 1, 1), image(1, 1, {0, 0, 255, 128}));
  const Image grown = resample(source, 4, 1);
  for (uint32_t x = 0; x < 4; ++x) {
    if (grown.rgba[x * 4 + 3] != 0) {
      EXPECT_EQ(grown.rgba[x * 4], 0) << x;
    }
  }
}

TEST(Resample, EachAxisScalesOnItsOwn) {
  // Two columns shrunk to one, one row grown to three.
  const Image source = image(2, 1, {10, 20, 30, 255, 30, 40, 50, 255});
  EXPECT_EQ(resample(source, 1, 3), image(1, 3, {20, 30, 40, 255, 20, 30, 40, 255, 20, 30, 40, 255}));
}

}  // namespace
}  // namespace velmora::pixels
