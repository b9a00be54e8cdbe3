/*
 * Checks the embedded asset table. Its single path must decode to kPage, and the stored bytes must
 * be a Brotli stream that the standard brotli tool also decodes. Lookups must match the path
 * exactly, and stored bytes that fail to decode must give no value. make_asset_table() with no
 * arguments serves the embedded entry. Given entries, it builds a table from those stored bytes,
 * which lets the last test feed in damaged data.
 */
#include "context/assets/asset_table.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "context/assets/embedded.hpp"

namespace velmora {
namespace {

using namespace std::string_view_literals;

// Every successful decode must produce this text byte for byte, trailing CRLF included.
constexpr std::string_view kPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Velmora\xE2\x84\xA2</title><p>Velmora\xE2\x84\xA2</p>\r\n";

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(AssetTable, IndexPageDecodesToThePageText) {
  const auto table = make_asset_table();
  // The table lists exactly one path.
  EXPECT_EQ(table->paths(), std::vector<std::string>{"/index.html"});
  const std::optional<Bytes> page = table->get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, bytes(kPage));
  EXPECT_EQ(table->get("/index.html"), page);  // decoded again, same bytes
}

TEST(AssetTable, StoredPageIsAStandardBrotliStream) {
  const char* tool = "/usr/bin/brotli";
  if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (Debian package brotli)";
  // The directory name carries the process id, so concurrent runs of the test do not share files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmora-assets-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the stream, flushing the bytes before the tool reads the file.
    std::ofstream out(dir / "index.html.br", std::ios::binary);
    out.write(reinterpret_cast<const char*>(embedded::INDEX_HTML_BROTLI.data()),
              static_cast<std::streamsize>(embedded::INDEX_HTML_BROTLI.size()));
  }
  // The tool runs from an argument vector, without a shell.
  const std::string input = (dir / "index.html.br").string();
  const std::string output = (dir / "index.html").string();
  std::vector<std::string> args = {"brotli", "-d", "-f", "-o", output, input};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Starts at -1, so a failed spawn leaves a value that is not a clean zero exit and the assertion
  // below fails.
  int status = -1;
  if (posix_spawn(&pid, tool, nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  std::ifstream in(dir / "index.html", std::ios::binary);
  const std::string decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The directory is removed before the assertions, so a failure leaves no files behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "brotli -d failed";
  EXPECT_EQ(decoded, kPage);
}

TEST(AssetTable, OnlyTheExactPathFindsThePage) {
  const auto table = make_asset_table();
  // Near misses only: no leading slash, a wrong extension or case, the root, empty, a trailing
  // slash or space, a doubled slash, an embedded NUL (the sv literal keeps the \0 in the view's
  // length) and a longer prefix.
  for (std::string_view path :
       {"index.html"sv, "/index.htm"sv, "/INDEX.HTML"sv, "/"sv, ""sv, "/index.html/"sv, "/index.html "sv,
        "//index.html"sv, "/index.html\0"sv, "/ui/index.html"sv}) {
    EXPECT_FALSE(table->get(path).has_value()) << '"' << path << '"';
  }
}

// Besides the good stream, the table holds an empty entry, uncompressed text, the stream with one
// extra trailing byte and every strict prefix of the stream. Only /good may decode, so trailing
// data and truncated streams must both be refused.
TEST(AssetTable, StoredBytesThatDoNotDecodeGiveNone) {
  const Bytes stored(embedded::INDEX_HTML_BROTLI.begin(), embedded::INDEX_HTML_BROTLI.end());
  std::vector<std::pair<std::string, Bytes>> entries = {
      {"/good", stored}, {"/empty", {}}, {"/text", bytes(kPage)}, {"/trailing", stored}};
  entries.back().second.push_back(0x00);
  // Lengths run from 1 to size - 1. Length 0 is covered by "/empty", and the full length is
  // "/good".
  for (size_t length = 1; length < stored.size(); ++length) {
    entries.emplace_back("/cut" + std::to_string(length), Bytes(stored.begin(), stored.begin() + length));
  }
  const auto table = make_asset_table(entries);
  EXPECT_EQ(table->get("/good"), bytes(kPage));
  for (const auto& [path, unused] : entries) {
    if (path != "/good") {
      EXPECT_FALSE(table->get(path).has_value()) << path;
    }
  }
}

}  // namespace
}  // namespace velmora
