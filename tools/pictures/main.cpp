// velmora-pictures: draws the badge pictures and the icon images into an assets folder.
//
//   velmora-pictures [--font FILE] ASSETS_DIR
//
// writes ASSETS_DIR/badges/1.png ... 99.png and overflow.png, and ASSETS_DIR/icon/16.png ... 256.png.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "badge.hpp"
#include "icon_art.hpp"
#include "support/png/png.hpp"

namespace {

// Used unless --font is given; the BadgeRenderer constructor throws if it cannot load it.
constexpr const char* kDefaultFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
// A badge file of this many bytes or more stops the run with an error.
constexpr size_t kBadgeFileLimit = 1024;

// Encodes with the smallest-output effort, replaces any existing file, and returns the encoded
// byte count.
size_t write_png(const std::filesystem::path& path, const velmora::Image& image) {
  velmora::Result<std::vector<uint8_t>> png = velmora::png_from_image(image, velmora::PngEffort::Smallest);
  if (!png) throw std::runtime_error(path.string() + ": " + png.error().message);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  return png->size();
}

void run(const std::string& font, const std::filesystem::path& assets) {
  const std::filesystem::path badges = assets / "badges";
  const std::filesystem::path icon = assets / "icon";
  // create_directories is a no-op for existing folders, so a rerun overwrites the earlier
  // pictures.
  std::filesystem::create_directories(badges);
  std::filesystem::create_directories(icon);

  velmora::pictures::BadgeRenderer renderer(font);
  size_t total = 0;
  auto badge = [&](const std::string& text, const std::string& name) {
    const size_t size = write_png(badges / (name + ".png"), renderer.draw(text));
    if (size >= kBadgeFileLimit)
      throw std::runtime_error("badge " + name + " takes " + std::to_string(size) + " bytes");
    return size;
  };
  // total sums only the 99 counts; the overflow badge is reported on its own.
  for (int n = 1; n <= 99; ++n) total += badge(std::to_string(n), std::to_string(n));
  const size_t overflow = badge("99+", "overflow");
  std::printf("badges: 99 counts in %zu bytes, overflow %zu bytes\n", total, overflow);

  // Sizes 16 and 24 fall in draw_icon's grid-fitted path; the rest are drawn unfitted.
  for (int side : {16, 24, 32, 48, 64, 256}) {
    const size_t size = write_png(icon / (std::to_string(side) + ".png"), velmora::pictures::draw_icon(side));
    std::printf("icon %d: %zu bytes\n", side, size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string font = kDefaultFont;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A trailing --font with no value is kept as a positional argument: "dir --font" leaves two
    // entries and ends in the usage message.
    if (arg == "--font" && i + 1 < argc) {
      font = argv[++i];
    } else {
      rest.push_back(arg);
    }
  }
  // Exit status is 2 for wrong usage, 1 for any failure in run, 0 on success.
  if (rest.size() != 1) {
    std::fprintf(stderr, "usage: velmora-pictures [--font FILE] ASSETS_DIR\n");
    return 2;
  }
  try {
    run(font, rest[0]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-pictures: %s\n", e.what());
    return 1;
  }
}
