#include <gtest/gtest.h>

#include <set>

#include "support/file_names/file_names.hpp"

namespace velmora {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kHangul = "\xED\x95\x9C";  // "한", three bytes

TEST(NumberedFileName, NumbersBeforeTheExtension) {
  struct Case {
    std::string name;
    int k;
    std::string numbered;
  };
  const std::vector<Case> cases = {
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {".env", 1, ".env (1)"},
      {"data.", 1, "data (1)."},
      {"README", 12, "README (12)"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_file_name(c.name, c.k), c.numbered) << c.name << " " << c.k;
}

TEST(NumberedFileName, CutsTheStemOfALongNameAtACharacterBoundary) {
  const std::string korean_stem = repeat(kHangul, 100);  // 300 bytes
  const std::string exact = repeat("a", 251) + ".txt";   // 255 bytes
  struct Case {
    std::string name;
    int k;
    std::string numbered;
  };
  const std::vector<Case> cases = {
      // 255 bytes fit; the twin gives the stem four bytes for " (1)".
      {exact, 0, exact},
      {exact, 1, repeat("a", 247) + " (1).txt"},
      {exact, 999, repeat("a", 245) + " (999).txt"},
      {repeat("a", 300) + ".txt", 0, repeat("a", 251) + ".txt"},
      // 84 syllables (252 bytes) and ".hwp" would be 256 bytes: 83 syllables, never a cut syllable.
      {korean_stem + ".hwp", 0, repeat(kHangul, 83) + ".hwp"},
      {korean_stem + ".hwp", 1, repeat(kHangul, 82) + " (1).hwp"},
      {repeat(kHangul, 86), 0, repeat(kHangul, 85)},  // no extension: 255 bytes of whole syllables
      {repeat(kHangul, 86), 7, repeat(kHangul, 83) + " (7)"},
      // An extension that leaves no room for the stem: the whole name is cut, the number follows it.
      {"a." + repeat("x", 260), 0, "a." + repeat("x", 253)},
      {"a." + repeat("x", 260), 1, "a." + repeat("x", 249) + " (1)"},
  };
  for (const auto& c : cases) {
    const std::string numbered = numbered_file_name(c.name, c.k);
    EXPECT_EQ(numbered, c.numbered) << c.name.size() << " bytes, k = " << c.k;
    EXPECT_LE(numbered.size(), FILE_NAME_MAX_BYTES);
  }
}

TEST(FreeFilePath, TakesTheFirstNameThatIsNotTaken) {
  const std::filesystem::path folder = "/f";
  std::set<std::filesystem::path> taken;
  auto is_taken = [&](const std::filesystem::path& p) { return taken.count(p) != 0; };
  EXPECT_EQ(free_file_path(folder, "a.txt", is_taken, 1000), folder / "a.txt");
  taken = {folder / "a.txt", folder / "a (1).txt", folder / "a (3).txt"};
  EXPECT_EQ(free_file_path(folder, "a.txt", is_taken, 1000), folder / "a (2).txt");
  // Every name is taken: the last of the series stands, and nothing beyond it is asked for.
  std::vector<std::filesystem::path> asked;
  auto all_taken = [&](const std::filesystem::path& p) {
    asked.push_back(p);
    return true;
  };
  EXPECT_EQ(free_file_path(folder, "a.txt", all_taken, 5), folder / "a (4).txt");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), folder / "a.txt");
  EXPECT_LE(asked.size(), 5u);
}

}  // namespace
}  // namespace velmora
