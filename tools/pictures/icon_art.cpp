#include "icon_art.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "canvas.hpp"

namespace velmora::pictures {

namespace {

constexpr double kBlue[3] = {0x00 / 255.0, 0x62 / 255.0, 0xE0 / 255.0};  // #0062E0

// The mark in units of the side: the bubble's body, its tail at the lower left (tip below the body's lower
// edge), and three dots on the body's middle line.
constexpr double kLeft = 0.2;
constexpr double kRight = 0.8;
constexpr double kTop = 0.27;
constexpr double kBottom = 0.67;
constexpr double kCorner = 0.17;
constexpr double kTailTipX = 0.22;
constexpr double kTailDrop = 0.12;
constexpr double kDotRadius = 0.05;
constexpr double kDotSpacing = 0.15;

// Sizes at and below this are fitted to the pixel grid: body edges on whole pixels, even-sized dots on whole
// pixel positions with at least a pixel between them, so that the dots stay apart.
constexpr int kGridFitted = 24;

struct Geometry {
  double left, right, top, bottom, corner;
  double tip_x, tip_y;
  double dot_x, dot_y, dot_spacing, dot_radius;
  bool square_dots;
};

Geometry geometry(int side) {
  const double s = side;
  Geometry g{};
  g.corner = kCorner * s;
  if (side > kGridFitted) {
    g.left = kLeft * s;
    g.right = kRight * s;
    g.top = kTop * s;
    g.bottom = kBottom * s;
    g.dot_radius = kDotRadius * s;
    g.dot_spacing = kDotSpacing * s;
  } else {
    g.left = std::round(kLeft * s);
    g.right = s - g.left;
    g.top = std::round(kTop * s);
    g.bottom = std::round(kBottom * s);
    if (static_cast<int>(g.bottom - g.top) % 2 != 0)
      g.bottom += 1;  // dots of even size sit on the middle line
    const double dot = 2 * std::max(1.0, std::round(kDotRadius * s));
    g.dot_radius = dot / 2;
    g.dot_spacing = std::max(dot + 1, std::round(kDotSpacing * s));
    g.square_dots = dot <= 2;
  }
  g.tip_x = kTailTipX * s;
  g.tip_y = g.bottom + kTailDrop * s;
  g.dot_x = (g.left + g.right) / 2;
  g.dot_y = (g.top + g.bottom) / 2;
  return g;
}

void rounded_rect(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
  constexpr double kQuarter = std::numbers::pi / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -kQuarter, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, kQuarter);
  cairo_arc(cr, x0 + r, y1 - r, r, kQuarter, 2 * kQuarter);
  cairo_arc(cr, x0 + r, y0 + r, r, 2 * kQuarter, 3 * kQuarter);
  cairo_close_path(cr);
}

}  // namespace

Image draw_icon(int side) {
  Canvas canvas(side);
  cairo_t* cr = canvas.cr();
  const double s = side;
  const Geometry g = geometry(side);

  cairo_set_source_rgb(cr, kBlue[0], kBlue[1], kBlue[2]);
  cairo_paint(cr);

  cairo_set_source_rgb(cr, 1, 1, 1);
  rounded_rect(cr, g.left, g.top, g.right, g.bottom, g.corner);
  cairo_fill(cr);

  // The tail leaves the body's lower edge and curves down to a point at the lower left; small sizes draw it
  // as a plain wedge, which keeps its pixels solid.
  if (side <= kGridFitted) {
    cairo_move_to(cr, g.left + 1, g.bottom - 1);
    cairo_line_to(cr, g.left + 0.3 * s, g.bottom - 1);
    cairo_line_to(cr, g.left, g.bottom + 0.15 * s);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  const double start = g.left + 0.6 * g.corner;
  const double end = g.left + g.corner + 0.12 * s;
  cairo_move_to(cr, start, g.bottom - 0.05 * s);
  cairo_curve_to(cr, start, g.bottom + 0.06 * s, g.tip_x + 0.02 * s, g.tip_y - 0.04 * s, g.tip_x, g.tip_y);
  cairo_curve_to(cr, g.tip_x + 0.08 * s, g.tip_y - 0.03 * s, end - 0.03 * s, g.bottom + 0.01 * s, end,
                 g.bottom - 0.02 * s);
  cairo_close_path(cr);
  cairo_fill(cr);

  cairo_set_source_rgb(cr, kBlue[0], kBlue[1], kBlue[2]);
  for (int i = -1; i <= 1; ++i) {
    const double x = g.dot_x + i * g.dot_spacing;
    if (g.square_dots) {
      cairo_rectangle(cr, x - g.dot_radius, g.dot_y - g.dot_radius, 2 * g.dot_radius, 2 * g.dot_radius);
    } else {
      cairo_new_sub_path(cr);
      cairo_arc(cr, x, g.dot_y, g.dot_radius, 0, 2 * std::numbers::pi);
    }
  }
  cairo_fill(cr);
  return canvas.image();
}

}  // namespace velmora::pictures
