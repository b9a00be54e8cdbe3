// Decoding with libpng. libpng reports errors by longjmp to the setjmp in decode_rows; that function keeps
// only trivially destructible locals, and everything that needs clean-up lives in its caller.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/png/png.hpp"

namespace velmora {

namespace {

// Deflate can expand at most 1032 times (a 258-byte match in two bits); image data that needs more than this
// from the bytes at hand cannot be complete, so it is refused before any pixel buffer is allocated.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kDeflateSlack = 4096;

struct Decoder {
  std::span<const uint8_t> input;
  size_t pos = 0;
  uint32_t max_side = 0;
  char error[160] = {};
  Image image;
  std::vector<png_bytep> rows;
};

void on_error(png_structp png, png_const_charp message) {
  auto* d = static_cast<Decoder*>(png_get_error_ptr(png));
  if (d->error[0] == '\0')
    std::snprintf(d->error, sizeof d->error, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, size_t length) {
  auto* d = static_cast<Decoder*>(png_get_io_ptr(png));
  if (length > d->input.size() - d->pos) png_error(png, "truncated data");
  std::memcpy(out, d->input.data() + d->pos, length);
  d->pos += length;
}

bool decode_rows(Decoder& d, png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;

  png_read_info(png, info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);

  const uint64_t row_bytes = (uint64_t{width} * png_get_channels(png, info) * bit_depth + 7) / 8;
  const uint64_t raw_size = uint64_t{height} * (row_bytes + 1);  // each row starts with its filter byte
  if (raw_size > uint64_t{d.input.size()} * kMaxDeflateRatio + kDeflateSlack) {
    png_error(png, "image data too short for the image size");
  }

  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (has_trns) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16) png_set_scale_16(png);
  if ((color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (uint64_t{width} * height > SIZE_MAX / 4) png_error(png, "image too large");
  if (png_get_rowbytes(png, info) != size_t{width} * 4) png_error(png, "unexpected row layout");

  d.image.width = width;
  d.image.height = height;
  d.image.rgba.resize(size_t{width} * height * 4);
  d.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) d.rows[y] = d.image.rgba.data() + size_t{y} * width * 4;
  png_read_image(png, d.rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

Result<Image> image_from_png(std::span<const uint8_t> bytes, uint32_t max_side) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return make_error("not a PNG file");
  if (max_side == 0) return make_error("PNG: no image size allowed");

  Decoder d;
  d.input = bytes;
  d.max_side = max_side;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, on_error, on_warning);
  if (png == nullptr) return make_error("PNG: out of memory");
  png_infop info = png_create_info_struct(png);
  struct Cleanup {
    png_structp& png;
    png_infop& info;
    ~Cleanup() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
  } cleanup{png, info};
  if (info == nullptr) return make_error("PNG: out of memory");

  png_set_read_fn(png, &d, on_read);
  png_set_user_limits(png, max_side, max_side);
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_DEFAULT);
  if (!decode_rows(d, png, info)) return make_error(std::string("PNG: ") + d.error);
  return std::move(d.image);
}

}  // namespace velmora
