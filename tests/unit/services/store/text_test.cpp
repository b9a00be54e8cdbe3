/*
 * Checks folder_name on paths: trailing separators and "." are skipped, "..", the root and the
 * empty path give an empty name, and a backslash stays part of the name. It also checks that a
 * byte that is not valid UTF-8 is replaced.
 */
#include <gtest/gtest.h>

#include "services/store/prefs.hpp"
#include "services/store/text.hpp"

namespace velmora {
namespace {

TEST(FolderName, IsTheLastNamedComponent) {
  struct Case {
    const char* path;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"/home/u/Downloads", "Downloads"},
      {"/home/u/Downloads/", "Downloads"},
      {"/home/u/Downloads/.", "Downloads"},
      {"relative/받은 파일", "받은 파일"},
      {"/", ""},
      {"", ""},
      {"/home/u/..", ""},
      {"..", ""},
      {".", ""},
      {"D:\\Files", "D:\\Files"},  // a backslash is part of a name here
  };
  for (const auto& c : cases) EXPECT_EQ(folder_name(c.path), c.name) << c.path;
  // The invalid byte is replaced rather than dropped or passed through, so the name stays valid
  // UTF-8.
  EXPECT_EQ(folder_name(std::filesystem::path("/x/bad\xFFname")), "bad\xEF\xBF\xBDname");
}

}  // namespace
}  // namespace velmora
