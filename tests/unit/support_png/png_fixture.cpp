/*
 * Turns a PngFixture into PNG bytes with libpng's write API, gathering the output in a vector
 * through a custom write callback. write_png_fixture builds the row pointer and palette arrays.
 * write then sets the header, the optional palette and transparency, and writes the image. Any
 * libpng error jumps back to write's setjmp, and the caller returns an empty vector.
 */
#include "support_png/png_fixture.hpp"

#include <png.h>

#include <csetjmp>

namespace velmora::testing {

namespace {

// Control must not return into libpng after an error, so this jumps back to the setjmp in write.
void on_error(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}
// The io pointer is the output vector passed to png_set_write_fn.
void on_write(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void on_flush(png_structp) {}

bool write(png_structp png, png_infop info, const PngFixture& f, std::vector<uint8_t>& out,
           std::vector<png_bytep>& rows, std::vector<png_color>& palette) {
  // Non-zero when on_error jumped back, so any failure in the calls below ends here with false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, on_write, on_flush);
  png_set_IHDR(png, info, f.width, f.height, f.bit_depth, f.color_type,
               f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!f.palette_alpha.empty()) {
    png_set_tRNS(png, info, f.palette_alpha.data(), static_cast<int>(f.palette_alpha.size()), nullptr);
  }
  if (f.transparent_gray >= 0) {
    png_color_16 gray{};
    gray.gray = static_cast<png_uint_16>(f.transparent_gray);
    png_set_tRNS(png, info, nullptr, 0, &gray);
  }
  png_write_info(png, info);
  // Set after the header so that png_write_image takes whole rows and writes the interlace passes
  // itself.
  if (f.interlaced) png_set_interlace_handling(png);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::vector<uint8_t> write_png_fixture(const PngFixture& fixture) {
  std::vector<uint8_t> out;
  std::vector<png_bytep> rows;
  for (const std::vector<uint8_t>& row : fixture.rows) rows.push_back(const_cast<png_bytep>(row.data()));
  std::vector<png_color> palette;
  // Groups the flat bytes in threes; a trailing partial entry is dropped.
  for (size_t i = 0; i + 2 < fixture.palette.size(); i += 3) {
    palette.push_back({fixture.palette[i], fixture.palette[i + 1], fixture.palette[i + 2]});
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  png_infop info = png_create_info_struct(png);
  const bool ok = write(png, info, fixture, out, rows, palette);
  // Frees both structs whether or not the write succeeded.
  png_destroy_write_struct(&png, &info);
  if (!ok) out.clear();
  return out;
}

}  // namespace velmora::testing
