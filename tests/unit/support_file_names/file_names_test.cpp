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

TEST(NumberedFileName, CutsToTheLimitItIsGiven) {
  // A download's name leaves room for the web view's working suffix: 244 bytes.
  struct Case {
    std::string name;
    int k;
    std::string numbered;
  };
  const std::vector<Case> cases = {
      {repeat(kHangul, 80) + ".pdf", 0, repeat(kHangul, 80) + ".pdf"},  // 244 bytes: whole
      {repeat(kHangul, 80) + ".pdf", 1, repeat(kHangul, 78) + " (1).pdf"},
      {repeat(kHangul, 81) + ".pdf", 0, repeat(kHangul, 80) + ".pdf"},
      {repeat(kHangul, 86) + ".pdf", 0, repeat(kHangul, 80) + ".pdf"},
      {repeat("a", 300), 0, repeat("a", 244)},
      {repeat("a", 300), 1000, repeat("a", 237) + " (1000)"},
  };
  for (const auto& c : cases) {
    const std::string numbered = numbered_file_name(c.name, c.k, 244);
    EXPECT_EQ(numbered, c.numbered) << c.name.size() << " bytes, k = " << c.k;
    EXPECT_LE(numbered.size(), 244u);
  }
}

TEST(FreeFilePath, TakesTheFirstNameThatIsNotTaken) {
  const std::filesystem::path folder = "/f";
  std::set<std::filesystem::path> taken;
  auto is_taken = [&](const std::filesystem::path& p) { return taken.count(p) != 0; };
  EXPECT_EQ(free_file_path(folder, "a.txt", is_taken), folder / "a.txt");
  taken = {folder / "a.txt", folder / "a (1).txt", folder / "a (3).txt"};
  EXPECT_EQ(free_file_path(folder, "a.txt", is_taken), folder / "a (2).txt");
  // However long the series of taken names, the answer is a name that is free.
  taken = {folder / "a.txt"};
  for (int k = 1; k <= 1500; ++k) taken.insert(folder / ("a (" + std::to_string(k) + ").txt"));
  EXPECT_EQ(free_file_path(folder, "a.txt", is_taken), folder / "a (1501).txt");
  // The names of the series keep to the limit they are given.
  taken = {folder / repeat("b", 20)};
  EXPECT_EQ(free_file_path(folder, repeat("b", 30), is_taken, 20), folder / (repeat("b", 16) + " (1)"));
}

}  // namespace
}  // namespace velmora
