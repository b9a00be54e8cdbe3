/*
 * Tests window state. WindowStateFile stores one WindowGeometry per window label and converts to
 * and from indented JSON. window_start turns a saved geometry and a set of state_flags into the
 * start settings of a window. fit_to_area shrinks and moves a restored size and position into a
 * screen's work area. The WindowGeometry fields are, in order, width, height, x, y, prev_x,
 * prev_y, maximized, visible, decorated and fullscreen, as the expected JSON shows.
 */
#include <gtest/gtest.h>

#include "platform/window_state.hpp"

namespace velmora {
namespace {

TEST(WindowStateFile, WritesIndentedJsonWithMembersInOrder) {
  WindowStateFile file;
  file.set("main", WindowGeometry{1280, 840, 10, 20, 5, 6, false, true, false, false});
  file.set("solo-1", WindowGeometry{420, 680, -3, 0, 0, 0, true, false, true, true});
  // Members are written in a fixed order with two-space indentation and no trailing newline, and
  // reading the text back must give equal states.
  EXPECT_EQ(file.to_text(),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1280,\n"
            "    \"height\": 840,\n"
            "    \"x\": 10,\n"
            "    \"y\": 20,\n"
            "    \"prev_x\": 5,\n"
            "    \"prev_y\": 6,\n"
            "    \"maximized\": false,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": false,\n"
            "    \"fullscreen\": false\n"
            "  },\n"
            "  \"solo-1\": {\n"
            "    \"width\": 420,\n"
            "    \"height\": 680,\n"
            "    \"x\": -3,\n"
            "    \"y\": 0,\n"
            "    \"prev_x\": 0,\n"
            "    \"prev_y\": 0,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": false,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": true\n"
            "  }\n"
            "}");
  auto back = WindowStateFile::from_text(file.to_text());
  EXPECT_EQ(back.states(), file.states());
}

TEST(WindowStateFile, ReadsBadFilesAsNoStates) {
  // Empty or unparseable text, a non-object root, an entry that is not an object and text that
  // starts with a byte-order mark all read as no states rather than as an error.
  for (const char* text : {"", "not json", "[]", "{\"main\": 5}", "\xEF\xBB\xBF{}"}) {
    EXPECT_TRUE(WindowStateFile::from_text(text).states().empty()) << text;
  }
  // An entry with a missing or mistyped member is left out; the others stay.
  auto partial = WindowStateFile::from_text(
      R"({"a": {"width": 1}, "b": {"width": 1, "height": 2, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": "no"},
          "c": {"width": 1, "height": 2, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})");
  // Entry a lacks members and b has a string for fullscreen, so only c survives.
  EXPECT_EQ(partial.states().size(), 1u);
  EXPECT_TRUE(partial.get("c").has_value());
}

// The saved state of a window that was maximised on the left of the screen after sitting at (40, 30), with a
// frame, then quit from the tray.
const WindowGeometry kSaved{1600, 1000, 0, 0, 40, 30, true, false, true, false};

TEST(WindowStart, EachAspectComesFromTheSavedStateOnlyWithItsFlag) {
  using namespace state_flags;
  using Size = WindowStart::Size;
  using Position = WindowStart::Position;
  struct Case {
    const char* name;
    WindowGeometry saved;
    uint32_t flags;
    WindowStart expected;
  };
  const auto none = std::nullopt;
  // own has no size, no position and no maximised position, is not full screen, is visible and has
  // no frame setting, so the window keeps its own settings.
  const WindowStart own{none, none, none, false, true, none};
  WindowGeometry unmaximised = kSaved;  // at (7, 8) with an old position before maximising
  unmaximised.maximized = false;
  unmaximised.x = 7;
  unmaximised.y = 8;
  WindowGeometry no_frame_full_screen = kSaved;
  no_frame_full_screen.decorated = false;
  no_frame_full_screen.fullscreen = true;
  WindowGeometry no_width = kSaved, no_height = kSaved;
  no_width.width = 0;
  no_height.height = -1;
  // With kMaximized, a window saved maximised records its earlier position, prev_x 40 and prev_y
  // 30, as the third field. With kPosition, a maximised or full-screen window starts at that same
  // earlier position, while one not maximised starts at its current (7, 8). A width of 0 or a
  // height of -1 drops the size entirely.
  const Case cases[] = {
      {"no flags: the window's own", kSaved, 0, own},
      {"size", kSaved, kSize, WindowStart{Size{1600, 1000}, none, none, false, true, none}},
      {"position: a maximised window's normal position", kSaved, kPosition,
       WindowStart{none, Position{40, 30}, none, false, true, none}},
      {"position: a full-screen window's normal position", no_frame_full_screen, kPosition,
       WindowStart{none, Position{40, 30}, none, false, true, none}},
      {"maximised, from its position before", kSaved, kMaximized,
       WindowStart{none, none, Position{40, 30}, false, true, none}},
      {"hidden", kSaved, kVisible, WindowStart{none, none, none, false, false, none}},
      {"the frame", kSaved, kDecorations, WindowStart{none, none, none, false, true, Decorations::On}},
      {"no frame", no_frame_full_screen, kDecorations,
       WindowStart{none, none, none, false, true, Decorations::Off}},
      {"full screen", no_frame_full_screen, kFullscreen, WindowStart{none, none, none, true, true, none}},
      {"a window that was not maximised", unmaximised, kMaximized | kPosition,
       WindowStart{none, Position{7, 8}, none, false, true, none}},
      {"a size without width is no size", no_width, kSize, own},
      {"a size without height is no size", no_height, kSize, own},
      {"every aspect but the frame", kSaved, kSize | kPosition | kMaximized | kVisible | kFullscreen,
       WindowStart{Size{1600, 1000}, Position{40, 30}, Position{40, 30}, false, false, none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_start(c.saved, c.flags), c.expected);
  }
}

TEST(FitToArea, ARestoredPlaceIsBroughtInsideTheWorkArea) {
  using Size = WindowStart::Size;
  using Position = WindowStart::Position;
  struct Case {
    const char* name;
    Size size;
    std::optional<Position> position;
    Size minimum;
    Size fitted_size;
    std::optional<Position> fitted_position;
  };
  // A work area below a 40-pixel panel on the second of two 1920 x 1080 monitors.
  const ScreenArea area{1920, 40, 1920, 1040};
  const Size minimum{900, 600};
  // Worked example for the edge case: x 3500 plus width 1100 would end at 4600, so x becomes 3840
  // − 1100 = 2740, and y 900 plus 750 ends at 1650, so y becomes 1080 − 750 = 330. Sizes larger
  // than the area are cut to 1920 by 1040 at the area's corner. A larger minimum such as 2000 by
  // 1200 still wins, and the window goes to the top left.
  const Case cases[] = {
      {"fits already", {1100, 750}, Position{2000, 100}, minimum, {1100, 750}, Position{2000, 100}},
      {"the largest size X can hold",
       {32767, 32767},
       Position{0, 0},
       minimum,
       {1920, 1040},
       Position{1920, 40}},
      {"too wide only", {2500, 700}, Position{2100, 300}, minimum, {1920, 700}, Position{1920, 300}},
      {"past the right and lower edges",
       {1100, 750},
       Position{3500, 900},
       minimum,
       {1100, 750},
       Position{2740, 330}},
      {"above the panel and left of the area",
       {1100, 750},
       Position{1000, -200},
       minimum,
       {1100, 750},
       Position{1920, 40}},
      {"no position: the size alone", {4000, 3000}, std::nullopt, minimum, {1920, 1040}, std::nullopt},
      {"a minimum larger than the area holds, at the top left",
       {4000, 3000},
       Position{2500, 500},
       Size{2000, 1200},
       {2000, 1200},
       Position{1920, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FittedPlace fitted = fit_to_area(c.size, c.position, c.minimum, area);
    EXPECT_EQ(fitted.size, c.fitted_size);
    EXPECT_EQ(fitted.position, c.fitted_position);
  }
  // Without a work area nothing is changed.
  const FittedPlace unknown = fit_to_area({32767, 32767}, Position{-5, 9}, minimum, ScreenArea{});
  EXPECT_EQ(unknown.size, (Size{32767, 32767}));
  EXPECT_EQ(unknown.position, (Position{-5, 9}));
}

}  // namespace
}  // namespace velmora
