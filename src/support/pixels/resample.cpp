/*
 * Resizes RGBA pictures in two separable passes. axis_taps lists, for each output column or row,
 * the source indices it reads and their weights. resample_premultiplied multiplies the source
 * colours by alpha, runs a horizontal pass into a buffer of the source's rows at the target width,
 * and then a vertical pass into the result. resample turns those float sums back into
 * straight-alpha bytes. Each axis's tap table is built once and shared by every row or column.
 */
#include "support/pixels/resample.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::pixels {

namespace {

// One source index along an axis and the share of it that a target position takes.
struct Tap {
  uint32_t index;
  float weight;
};

// For each target position along one axis, the source positions it reads and their weights (summing to 1).
std::vector<std::vector<Tap>> axis_taps(uint32_t from, uint32_t to) {
  std::vector<std::vector<Tap>> taps(to);
  const double scale = static_cast<double>(from) / to;
  for (uint32_t i = 0; i < to; ++i) {
    if (from == to) {
      taps[i] = {{i, 1.0f}};
    } else if (to < from) {
      // The target pixel covers [lo, hi) of the source; each source pixel counts by its overlap.
      const double lo = i * scale;
      // Shrinking 4 to 3 gives a scale of 4/3. For i = 1, lo = 1.333 and hi = 2.667, so s runs
      // from 1 to 2. Each overlaps by 0.667 and gets weight 0.667 / 1.333 = 0.5.
      const double hi = (i + 1) * scale;
      const auto first = static_cast<uint32_t>(lo);
      const auto last = std::min(from, static_cast<uint32_t>(std::ceil(hi)));
      for (uint32_t s = first; s < last; ++s) {
        const double overlap = std::min(hi, s + 1.0) - std::max(lo, static_cast<double>(s));
        if (overlap > 0) taps[i].push_back({s, static_cast<float>(overlap / scale)});
      }
    } else {
      // x is the target pixel's centre in source pixel coordinates. Growing 2 to 4 gives a scale
      // of 0.5. For i = 1, x = 0.25, giving taps {0, 0.75} and {1, 0.25}. For i = 0, x = -0.25,
      // and both taps clamp to index 0, with weights 0.25 and 0.75.
      const double x = (i + 0.5) * scale - 0.5;
      const double base = std::floor(x);
      const auto f = static_cast<float>(x - base);
      const auto clamp = [from](double v) { return static_cast<uint32_t>(std::clamp(v, 0.0, from - 1.0)); };
      taps[i] = {{clamp(base), 1.0f - f}, {clamp(base + 1), f}};
    }
  }
  return taps;
}

uint8_t to_byte(float v) {
  // Rounds to the nearest integer before clamping, so 127.5 becomes 128 and 255.6 becomes 255.
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

Premultiplied resample_premultiplied(RgbaView source, uint32_t width, uint32_t height) {
  // Zero-filled, so the early return is fully transparent and the vertical pass can add into it.
  Premultiplied result{std::vector<float>(size_t{width} * height * 4, 0.0f), width, height};
  if (source.width == 0 || source.height == 0 ||
      source.rgba.size() != size_t{source.width} * source.height * 4) {
    return result;  // nothing to scale
  }
  const uint32_t sw = source.width;
  const uint32_t sh = source.height;

  // Premultiplied source, then the horizontal pass (sh rows of `width` pixels).
  std::vector<float> premultiplied(size_t{sw} * sh * 4);
  for (size_t i = 0; i < size_t{sw} * sh; ++i) {
    const float a = source.rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c) premultiplied[i * 4 + c] = source.rgba[i * 4 + c] * a / 255.0f;
    premultiplied[i * 4 + 3] = a;
  }
  const std::vector<std::vector<Tap>> across = axis_taps(sw, width);
  // Also zero-filled, because the horizontal pass adds each tap's share into it.
  std::vector<float> rows(size_t{width} * sh * 4, 0.0f);
  for (uint32_t y = 0; y < sh; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      float* out = &rows[(size_t{y} * width + x) * 4];
      for (const Tap& t : across[x]) {
        const float* in = &premultiplied[(size_t{y} * sw + t.index) * 4];
        for (int c = 0; c < 4; ++c) out[c] += in[c] * t.weight;
      }
    }
  }

  const std::vector<std::vector<Tap>> down = axis_taps(sh, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      float* out = &result.rgba[(size_t{y} * width + x) * 4];
      for (const Tap& t : down[y]) {
        const float* in = &rows[(size_t{t.index} * width + x) * 4];
        for (int c = 0; c < 4; ++c) out[c] += in[c] * t.weight;
      }
    }
  }
  return result;
}

Image resample(RgbaView source, uint32_t width, uint32_t height) {
  // Copies the bytes as they stand, without the buffer-size check that resample_premultiplied
  // makes.
  if (source.width == width && source.height == height) {
    return Image{std::vector<uint8_t>(source.rgba.begin(), source.rgba.end()), width, height};
  }
  const Premultiplied scaled = resample_premultiplied(source, width, height);
  Image result{std::vector<uint8_t>(size_t{width} * height * 4), width, height};
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    const float* sum = &scaled.rgba[i * 4];
    uint8_t* out = &result.rgba[i * 4];
    const uint8_t alpha = to_byte(sum[3]);
    out[3] = alpha;
    // Dividing by the summed alpha undoes the premultiplication. Averaging opaque red (255, alpha
    // 255) with a transparent pixel half and half gives sums of 127.5 and 127.5. That yields alpha
    // 128 and red 255, so the transparent colour does not dim the red. Zero alpha gives black,
    // with no division.
    for (int c = 0; c < 3; ++c) out[c] = alpha == 0 ? 0 : to_byte(sum[c] * 255.0f / sum[3]);
  }
  return result;
}

}  // namespace velmora::pixels
