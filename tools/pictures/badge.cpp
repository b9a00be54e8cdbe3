#include "badge.hpp"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "canvas.hpp"

namespace velmora::pictures {

namespace {

constexpr double kDiscRadius = 15.9;
constexpr double kCentre = kBadgeSide / 2.0;
constexpr uint8_t kRed[3] = {0xD6, 0x30, 0x31};  // #D63031

// Where the ink of a text goes, in pixels: the flat tops of the digits sit on `top`, their feet on
// `baseline`; `width` is the ink width of the widest text of its kind (the widest digit once or twice, or
// "99+"), `gap` the space between the inks of two glyphs. Narrowed glyphs get thin stems; `outline` thickens
// every stroke again by that many pixels, inside the same box.
struct Layout {
  double top;
  double baseline;
  double width;
  double gap;
  double outline;
};

Layout layout_for(std::string_view text) {
  const Layout base = text.size() == 1   ? Layout{8, 23, 11.5, 0, 0}
                      : text.size() == 2 ? Layout{9, 23, 16.5, 1.25, 0.5}
                                         : Layout{10, 21, 20, 1, 0.5};
  const double o = base.outline;
  return {base.top + o / 2, base.baseline - o / 2, base.width - o, base.gap + o, o};
}

struct Glyphs {
  std::vector<cairo_glyph_t> glyphs;
  double ink_width = 0;
};

// Places the glyphs of `text` one after another with `gap` pixels between their inks, the first ink at x 0.
Glyphs lay_out(cairo_scaled_font_t* font, std::string_view text, double gap) {
  cairo_glyph_t* raw = nullptr;
  int count = 0;
  if (cairo_scaled_font_text_to_glyphs(font, 0, 0, text.data(), static_cast<int>(text.size()), &raw, &count,
                                       nullptr, nullptr, nullptr) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("cannot shape text");
  }
  Glyphs out;
  double pen = 0;
  for (int i = 0; i < count; ++i) {
    cairo_glyph_t g = raw[i];
    g.x = 0;
    g.y = 0;
    cairo_text_extents_t ext;
    cairo_scaled_font_glyph_extents(font, &g, 1, &ext);
    g.x = pen - ext.x_bearing;
    out.glyphs.push_back(g);
    pen += ext.width + gap;
  }
  cairo_glyph_free(raw);
  out.ink_width = pen - gap;
  return out;
}

void set_font(cairo_t* cr, cairo_font_face_t* face, double sx, double sy) {
  cairo_set_font_face(cr, face);
  cairo_matrix_t m;
  cairo_matrix_init_scale(&m, sx, sy);
  cairo_set_font_matrix(cr, &m);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
}

}  // namespace

bool in_badge_disc(int x, int y) {
  const double dx = x + 0.5 - kCentre;
  const double dy = y + 0.5 - kCentre;
  return dx * dx + dy * dy <= kDiscRadius * kDiscRadius;
}

struct BadgeRenderer::Font {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  cairo_font_face_t* cairo_face = nullptr;
  ~Font() {
    if (cairo_face) cairo_font_face_destroy(cairo_face);
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

BadgeRenderer::BadgeRenderer(const std::string& font_file) : font_(std::make_unique<Font>()) {
  if (FT_Init_FreeType(&font_->library) != 0) throw std::runtime_error("cannot start FreeType");
  if (FT_New_Face(font_->library, font_file.c_str(), 0, &font_->face) != 0) {
    throw std::runtime_error("cannot load the font " + font_file);
  }
  font_->cairo_face = cairo_ft_font_face_create_for_ft_face(font_->face, 0);
}

BadgeRenderer::~BadgeRenderer() = default;

Image BadgeRenderer::draw(std::string_view text) const {
  const Layout layout = layout_for(text);
  Canvas canvas(kBadgeSide);
  cairo_t* cr = canvas.cr();

  // Size: the digit 1 (flat top, flat foot) spans exactly from `top` to `baseline`.
  constexpr double kProbe = 100;
  set_font(cr, font_->cairo_face, kProbe, kProbe);
  cairo_text_extents_t one;
  cairo_text_extents(cr, "1", &one);
  const double size = kProbe * (layout.baseline - layout.top) / -one.y_bearing;

  // Width: narrow the face so that the widest text of this kind is `width` wide; never widen it.
  set_font(cr, font_->cairo_face, size, size);
  std::string widest = "99+";
  if (text.size() <= 2) {
    double widest_digit = 0;
    for (char d = '0'; d <= '9'; ++d) {
      const double w = lay_out(cairo_get_scaled_font(cr), std::string(1, d), 0).ink_width;
      if (w > widest_digit) {
        widest_digit = w;
        widest = std::string(text.size(), d);
      }
    }
  }
  const double natural = lay_out(cairo_get_scaled_font(cr), widest, layout.gap).ink_width;
  const double gaps = layout.gap * static_cast<double>(widest.size() - 1);
  const double narrowing = std::min(1.0, (layout.width - gaps) / (natural - gaps));
  set_font(cr, font_->cairo_face, size * narrowing, size);

  Glyphs glyphs = lay_out(cairo_get_scaled_font(cr), text, layout.gap);
  const double left = kCentre - glyphs.ink_width / 2;
  for (cairo_glyph_t& g : glyphs.glyphs) {
    g.x += left;
    g.y = layout.baseline;
  }
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_glyph_path(cr, glyphs.glyphs.data(), static_cast<int>(glyphs.glyphs.size()));
  cairo_fill_preserve(cr);
  if (layout.outline > 0) {
    cairo_set_line_width(cr, layout.outline);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
  }
  cairo_new_path(cr);

  const Image ink = canvas.image();
  Image out;
  out.width = out.height = kBadgeSide;
  out.rgba.assign(ink.rgba.size(), 0);
  for (int y = 0; y < kBadgeSide; ++y) {
    for (int x = 0; x < kBadgeSide; ++x) {
      const size_t i = (static_cast<size_t>(y) * kBadgeSide + x) * 4;
      const double cover = ink.rgba[i + 3] / 255.0;
      if (!in_badge_disc(x, y)) {
        if (cover > 0) throw std::runtime_error("the digits of " + std::string(text) + " leave the disc");
        continue;
      }
      for (int c = 0; c < 3; ++c)
        out.rgba[i + c] = static_cast<uint8_t>(std::lround(kRed[c] + (255 - kRed[c]) * cover));
      out.rgba[i + 3] = 255;
    }
  }
  return out;
}

}  // namespace velmora::pictures
