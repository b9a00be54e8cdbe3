// The taskbar badge pictures: a hard-edged red disc with the count in white bold digits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/types.hpp"

namespace velmora::pictures {

inline constexpr int kBadgeSide = 32;

// Whether the pixel (x, y) belongs to the disc: its centre lies within 15.9 pixels of the picture's centre.
bool in_badge_disc(int x, int y);

class BadgeRenderer {
 public:
  // Loads the face from a font file; throws std::runtime_error when it cannot.
  explicit BadgeRenderer(const std::string& font_file);
  ~BadgeRenderer();
  BadgeRenderer(const BadgeRenderer&) = delete;
  BadgeRenderer& operator=(const BadgeRenderer&) = delete;

  // The picture of a count, "1" to "99", or of "99+". Every pixel is fully opaque (the disc, the digits
  // smoothed into its red) or fully transparent (outside the disc).
  Image draw(std::string_view text) const;

 private:
  struct Font;
  std::unique_ptr<Font> font_;
};

}  // namespace velmora::pictures
