// Encoding with libpng, which writes exactly the chunks it is given: IHDR here, then IDAT and IEND. As in
// decoding, libpng's errors longjmp to encode_once, which keeps only trivially destructible locals.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>

#include "support/png/png.hpp"

namespace velmora {

namespace {

// Collects the bytes libpng writes, together with the first error message it reports.
struct Encoder {
  std::vector<uint8_t> out;
  char error[160] = {};
};

// Keeps only the first message, then longjmps back to the setjmp in encode_once, which returns
// false.
void on_error(png_structp png, png_const_charp message) {
  auto* e = static_cast<Encoder*>(png_get_error_ptr(png));
  if (e->error[0] == '\0')
    std::snprintf(e->error, sizeof e->error, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// A failed append throws. The exception is turned into a libpng error so that failure leaves
// through the setjmp path rather than as a C++ exception through libpng's frames.
void on_write(png_structp png, png_bytep data, size_t length) {
  auto* e = static_cast<Encoder*>(png_get_io_ptr(png));
  try {
    e->out.insert(e->out.end(), data, data + length);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

// The output is an in-memory vector, so there is nothing to flush.
void on_flush(png_structp) {}

// A png_set_filter mask and a zlib strategy: one point in the search that PngEffort::Smallest
// makes.
struct Settings {
  int filters;
  int strategy;
};

bool encode_once(Encoder& e, png_structp png, png_infop info, const Image& image, png_bytepp rows,
                 Settings settings) {
  // setjmp returns nonzero only when on_error longjmps here. Nothing set up below needs
  // destruction, so returning false is enough.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &e, on_write, on_flush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, Z_BEST_COMPRESSION);
  png_set_compression_mem_level(png, 9);
  png_set_compression_strategy(png, settings.strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
  // One IDAT chunk for anything up to a megabyte of compressed data.
  const size_t raw = size_t{image.height} * (size_t{image.width} * 4 + 1);
  // A 16 by 16 image has raw = 16 × 65 = 1040 bytes, and 1040 + 1024 rounds up to 8192. A 1000 by
  // 1000 image has 4,001,000 bytes and is capped at 1,048,576.
  png_set_compression_buffer_size(png, std::clamp<size_t>(raw + 1024, 8192, size_t{1} << 20));
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// Each attempt gets a fresh write struct. The Cleanup holds references, so it destroys whatever
// exists on every return, including after a failed encode_once.
Result<std::vector<uint8_t>> encode_with(const Image& image, std::vector<png_bytep>& rows,
                                         Settings settings) {
  Encoder e;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &e, on_error, on_warning);
  if (png == nullptr) return make_error("PNG: out of memory");
  png_infop info = png_create_info_struct(png);
  struct Cleanup {
    png_structp& png;
    png_infop& info;
    ~Cleanup() { png_destroy_write_struct(&png, info ? &info : nullptr); }
  } cleanup{png, info};
  if (info == nullptr) return make_error("PNG: out of memory");
  if (!encode_once(e, png, info, image, rows.data(), settings))
    return make_error(std::string("PNG: ") + e.error);
  return std::move(e.out);
}

}  // namespace

Result<std::vector<uint8_t>> png_from_image(const Image& image, PngEffort effort) {
  if (image.width == 0 || image.height == 0 || image.width > PNG_UINT_31_MAX ||
      image.height > PNG_UINT_31_MAX) {
    return make_error("PNG: image size out of range");
  }
  // Both checks are needed. With width 3 and height 2, a 28-byte buffer passes the first (28 / 4 /
  // 3 = 2) but fails the second (28 % 12 = 4). A 24-byte buffer passes both.
  if (image.rgba.size() / 4 / image.width != image.height ||
      image.rgba.size() % (size_t{image.width} * 4) != 0) {
    return make_error("PNG: pixel buffer does not match the image size");
  }
  // The row pointers are built once and reused by every encoding attempt.
  std::vector<png_bytep> rows(image.height);
  // libpng takes non-const row pointers but only reads them when writing.
  auto* base = const_cast<uint8_t*>(image.rgba.data());
  for (uint32_t y = 0; y < image.height; ++y) rows[y] = base + size_t{y} * image.width * 4;

  // The Default result, which is also the baseline that the search below must beat.
  Result<std::vector<uint8_t>> best = encode_with(image, rows, {PNG_ALL_FILTERS, Z_FILTERED});
  // When the first attempt fails, no other settings are tried.
  if (!best || effort == PngEffort::Default) return best;

  static constexpr int kFilters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB,   PNG_FILTER_UP,
                                     PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};
  static constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED};
  // Tries each of 6 filter choices under 2 strategies. The strict comparison keeps the earlier
  // file when sizes tie.
  for (int strategy : kStrategies) {
    for (int filters : kFilters) {
      Result<std::vector<uint8_t>> candidate = encode_with(image, rows, {filters, strategy});
      if (candidate && candidate->size() < best->size()) best = std::move(candidate);
    }
  }
  return best;
}

}  // namespace velmora
