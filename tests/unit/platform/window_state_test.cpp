#include <gtest/gtest.h>

#include "platform/window_state.hpp"

namespace velmora {
namespace {

TEST(WindowStateFile, WritesIndentedJsonWithMembersInOrder) {
  WindowStateFile file;
  file.set("main", WindowGeometry{1280, 840, 10, 20, 5, 6, false, true, false, false});
  file.set("solo-1", WindowGeometry{420, 680, -3, 0, 0, 0, true, false, true, true});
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
  for (const char* text : {"", "not json", "[]", "{\"main\": 5}", "\xEF\xBB\xBF{}"}) {
    EXPECT_TRUE(WindowStateFile::from_text(text).states().empty()) << text;
  }
  // An entry with a missing or mistyped member is left out; the others stay.
  auto partial = WindowStateFile::from_text(
      R"({"a": {"width": 1}, "b": {"width": 1, "height": 2, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": "no"},
          "c": {"width": 1, "height": 2, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})");
  EXPECT_EQ(partial.states().size(), 1u);
  EXPECT_TRUE(partial.get("c").has_value());
}

}  // namespace
}  // namespace velmora
