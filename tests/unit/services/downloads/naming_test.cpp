/*
 * Tests the pure naming steps for downloads. clean_download_name turns a proposed name into one
 * safe to create, falling back to FALLBACK_FILE_NAME. split_extension divides a name into stem and
 * extension. free_download_path puts " (n)" between them until neither an existing entry nor a
 * path passed in as in progress holds the name. The path tests build a throwaway folder under the
 * system temp directory for each case and remove it afterwards.
 */
#include <gtest/gtest.h>

#include "services/downloads/naming.hpp"
#include "store/files.hpp"

namespace velmora {
namespace {

using testing::write_file;

const std::string kFallback(FALLBACK_FILE_NAME);

TEST(CleanDownloadName, ReplacesWhatAFileNameMustNotHold) {
  struct Case {
    std::optional<std::string> proposed;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"a:b?.txt", "a_b_.txt"},
      {"tab\there", "tab_here"},
      {std::string("nul\0x", 5), "nul_x"},
      {"<>:\"|?*.x", "_______.x"},
      {"\x1f\x7f", "_\x7f"},         // DEL stays
      {"dir\\sub\\x.pdf", "x.pdf"},  // only what follows the last separator
      {"a\\b/c.txt", "c.txt"},
      {" a.txt ", " a.txt "},  // surrounding spaces stay
      {"é 파일.hwp", "é 파일.hwp"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // U+200B is not White_Space
      {"   ", kFallback},
      {"\t\n", "__"},                               // control characters become "_" before the blank test
      {"\xE3\x80\x80\xC2\xA0\xC2\x85", kFallback},  // U+3000, U+00A0, U+0085
      {"\xE2\x80\xA8\xE2\x80\xAF\xE1\x9A\x80", kFallback},  // U+2028, U+202F, U+1680
      {"", kFallback},
      {"x\\", kFallback},
      {"bad\xFF.txt", kFallback},
      {std::nullopt, kFallback},
      {"..", kFallback},
      {"a\\.", kFallback},
      {"...", "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_download_name(c.proposed), c.name) << c.proposed.value_or("<none>");
  }
}

TEST(SplitExtension, TheExtensionFollowsTheLastDotThatDoesNotStartTheName) {
  struct Case {
    const char* name;
    const char* stem;
    std::optional<std::string> extension;
  };
  // A leading dot does not start an extension, so ".env" has none. A trailing dot gives an empty
  // extension, which is different from having none.
  const std::vector<Case> cases = {
      {"archive.tar.gz", "archive.tar", "gz"},
      {".env", ".env", std::nullopt},
      {"data.", "data", ""},
      {"...", "..", ""},
      {"README", "README", std::nullopt},
      {".hidden.txt", ".hidden", "txt"},
      {" a.txt ", " a", "txt "},
  };
  for (const auto& c : cases) {
    auto split = split_extension(c.name);
    EXPECT_EQ(split.stem, c.stem) << c.name;
    EXPECT_EQ(split.extension, c.extension) << c.name;
  }
}

TEST(FreeDownloadPath, NumbersTheNameUntilItIsFree) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::string taken;
  };
  // Numbering starts at the plain name, so a free "report.pdf" is used even when "report (1).pdf"
  // exists. The number goes between the stem and the extension.
  const std::vector<Case> cases = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"report.pdf", {"report (1).pdf"}, "report.pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {".env", {".env"}, ".env (1)"},
      {"data.", {"data."}, "data (1)."},
      {" a.txt ", {" a.txt "}, " a (1).txt "},
      {kFallback, {kFallback, kFallback + " (1)"}, kFallback + " (2)"},
      {"folder", {"folder/"}, "folder (1)"},  // a folder is taken too
  };
  for (const auto& c : cases) {
    // The process id in the folder name keeps parallel runs apart. The folder is cleared before
    // and after each case.
    const auto dir =
        std::filesystem::temp_directory_path() / ("velmora-naming-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& p : c.present) {
      // A trailing slash in `present` asks for a folder rather than a file.
      if (p.back() == '/') {
        std::filesystem::create_directories(dir / p);
      } else {
        write_file(dir / p, "x");
      }
    }
    EXPECT_EQ(free_download_path(dir, c.name), dir / c.taken) << c.name;
    std::filesystem::remove_all(dir);
  }
}

TEST(FreeDownloadPath, GoesOnPast999AndNeverTakesANameThatExists) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora-naming-all-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_file(dir / "x.txt", "x");
  // The base name and 1 to 998 exist, so 999 is the first free number. With 999 taken too the
  // count goes on to 1000 with no cap.
  for (int k = 1; k <= 998; ++k) write_file(dir / ("x (" + std::to_string(k) + ").txt"), "x");
  EXPECT_EQ(free_download_path(dir, "x.txt"), dir / "x (999).txt");
  write_file(dir / "x (999).txt", "x");
  EXPECT_EQ(free_download_path(dir, "x.txt"), dir / "x (1000).txt");
  // A download in progress under the next name counts as taken too.
  EXPECT_EQ(free_download_path(dir, "x.txt", {dir / "x (1000).txt"}), dir / "x (1001).txt");
  std::filesystem::remove_all(dir);
}

TEST(FreeDownloadPath, ALinkToNothingCountsAsFree) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora-naming-link-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The link points to a path that does not exist. Since it leads to nothing, its name counts as
  // free.
  std::filesystem::create_symlink(dir / "gone", dir / "a.txt");
  EXPECT_EQ(free_download_path(dir, "a.txt"), dir / "a.txt");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora
