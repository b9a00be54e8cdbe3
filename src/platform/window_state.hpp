// The window-state service's file: one JSON object whose keys are window labels and whose values hold a
// window's saved aspects, written whole and indented, members in a fixed order.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.hpp"
#include "support/result/result.hpp"

namespace velmora {

// How a window starts from its saved state: each aspect whose bit (state_flags) is set comes from the saved
// state; a saved size without width or height is no size. A window saved maximised or full screen starts from
// its normal position (prev_x, prev_y), the place it goes back to.
WindowStart window_start(const WindowGeometry& saved, uint32_t flags);

// A rectangle of the screen, such as a monitor's work area (the part that panels leave free).
struct ScreenArea {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// A restored size and position made to fit a monitor's work area: the size no larger than the area but never
// below the minimum, and the position, when there is one, moved just as far as it takes to bring the window
// inside the area (a window larger than the area keeps to its top and left edges). An empty area fits
// nothing.
struct FittedPlace {
  WindowStart::Size size;
  std::optional<WindowStart::Position> position;
};
FittedPlace fit_to_area(WindowStart::Size size, std::optional<WindowStart::Position> position,
                        WindowStart::Size minimum, const ScreenArea& area);

class WindowStateFile {
 public:
  // Reads the file. A missing, unreadable or malformed file gives no states; an entry that lacks a member or
  // has one of the wrong type is left out.
  static WindowStateFile read(const std::filesystem::path& file);
  static WindowStateFile from_text(std::string_view text);
  // The whole file as indented JSON, labels in byte order, members in the order width, height, x, y, prev_x,
  // prev_y, maximized, visible, decorated, fullscreen.
  std::string to_text() const;
  // Replaces the whole file (creating its folder); when that fails, the old file stays as it was.
  Result<void> write(const std::filesystem::path& file) const;

  std::optional<WindowGeometry> get(const std::string& label) const;
  void set(const std::string& label, const WindowGeometry& geometry) { states_[label] = geometry; }
  // Drops the states of every label not in `labels`.
  void keep_only(const std::vector<std::string>& labels);
  const std::map<std::string, WindowGeometry>& states() const { return states_; }

 private:
  std::map<std::string, WindowGeometry> states_;
};

}  // namespace velmora
