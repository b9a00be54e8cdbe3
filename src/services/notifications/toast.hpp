// The toast description handed to the system's notification centre, and the XML document it becomes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct ToastImage {
  std::string src;  // the picture's path as text
  std::string alt;
  std::optional<std::string> placement;
  bool circle_crop = false;
};

struct Toast {
  std::string app_id;  // the sender
  std::string title;
  std::string text;  // the first text line
  std::vector<ToastImage> images;
  std::function<void()> on_activated;
};

Toast toast_new(std::string app_id);
void toast_title(Toast& toast, std::string title);
void toast_text(Toast& toast, std::string text);
// Replaces every image with one plain image of this path (no alternative text, placement or crop).
void toast_image(Toast& toast, const std::filesystem::path& path);

// The path as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// The toast's XML document; the template and the image attributes follow the system's major version.
// Element text and attribute values are escaped; characters that XML cannot carry become U+FFFD.
std::string toast_xml(const Toast& toast, uint32_t os_major_version);

}  // namespace velmora
