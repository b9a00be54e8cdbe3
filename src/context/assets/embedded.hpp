// Bytes that the build embeds from assets/ (generated sources; see assets/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <span>

namespace velmora::embedded {

// assets/ui/index.html as one brotli stream.
extern const std::span<const uint8_t> INDEX_HTML_BROTLI;
// The icon group made of assets/icon/{16,24,32,48,64,256}.png, in the layout of an .ico file.
extern const std::span<const uint8_t> ICON_GROUP;

}  // namespace velmora::embedded
