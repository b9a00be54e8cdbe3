// Builds an icon group in the layout of an .ico file from PNG images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::embed {

// ICONDIR (reserved 0, type 1, count), one 16-byte ICONDIRENTRY per image in the given order (width and
// height bytes with 0 for 256, no palette, 1 plane, 32 bits a pixel, size, offset), then the images
// themselves. Each image must be a PNG file of at most 256 by 256 pixels; its size is read from its IHDR
// chunk. Sets `error` and gives an empty buffer otherwise.
std::vector<uint8_t> icon_directory(const std::vector<std::vector<uint8_t>>& pngs, std::string& error);

}  // namespace velmora::embed
