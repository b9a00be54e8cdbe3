#include "services/shortcuts/shortcuts.hpp"

#include <array>
#include <optional>
#include <string>

#include "context/config.hpp"
#include "support/shell_link/shell_link.hpp"

namespace velmora {

namespace {

bool is_separator(char c) {
  return c == '/' || (std::filesystem::path::preferred_separator == '\\' && c == '\\');
}

// Path joining: one separator between the parts unless the value already ends with one.
std::filesystem::path join(std::string value, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (value.empty() || !is_separator(value.back()))
      value += static_cast<char>(std::filesystem::path::preferred_separator);
    value += part;
  }
  return std::filesystem::path(value);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// UTF-16 to UTF-8, unpaired surrogates as U+FFFD.
std::string utf8_from_utf16(std::u16string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// UTF-8 to UTF-16; none when the text is not valid UTF-8.
std::optional<std::u16string> utf16_from_utf8(std::string_view in) {
  std::u16string out;
  for (std::size_t i = 0; i < in.size();) {
    auto byte = static_cast<unsigned char>(in[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || in.size() - i < length) return std::nullopt;
    char32_t c = length == 1   ? byte
                 : length == 2 ? (byte & 0x1F)
                 : length == 3 ? (byte & 0x0F)
                               : (byte & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(in[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    static constexpr std::array<char32_t, 5> kLeast = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += length;
  }
  return out;
}

// The shortcut files in a folder and in its direct subfolders, in listing order.
std::vector<std::filesystem::path> collect_links(Backend& backend, const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> links;
  auto entries = backend.list_folder(folder);
  if (!entries) return links;
  for (const auto& entry : *entries) {
    if (entry.is_folder) {
      auto inner = backend.list_folder(entry.path);
      if (!inner) continue;
      for (const auto& sub : *inner) {
        if (is_lnk(sub.path)) links.push_back(sub.path);
      }
    } else if (is_lnk(entry.path)) {
      links.push_back(entry.path);
    }
  }
  return links;
}

// Makes one link to this program carry its icon and APP_ID; any failure leaves the file as it was.
void fix_link(const std::filesystem::path& path, const std::string& exe, const std::u16string& exe_wide,
              const std::u16string& app_id) {
  auto link = shell_link::load_file(path);
  if (!link) return;
  auto target = link->target_path();
  if (!target) return;
  if (!same_path(utf8_from_utf16(*target), exe)) return;  // another program's link

  bool changed = false;
  shell_link::IconLocation icon = link->icon_location();
  if (!icon.path.empty() && !same_path(utf8_from_utf16(icon.path), exe)) {
    if (!link->set_icon_location(exe_wide, 0)) return;
    changed = true;
  }

  auto key = shell_link::app_user_model_id_key();
  auto value = link->property(key);
  if (!value) return;
  std::optional<std::u16string> text;
  if (value->has_value()) text = shell_link::property_text(**value);
  if (text != app_id) {
    if (!link->set_property_text(key, app_id)) return;
    changed = true;
  }

  if (changed) (void)shell_link::save_file(path, *link);
}

}  // namespace

std::vector<std::filesystem::path> shortcut_folders(Backend& backend) {
  std::vector<std::filesystem::path> folders;
  if (auto appdata = backend.env_var("APPDATA")) {
    folders.push_back(join(*appdata, {"Microsoft", "Windows", "Start Menu", "Programs"}));
    folders.push_back(
        join(*appdata, {"Microsoft", "Internet Explorer", "Quick Launch", "User Pinned", "TaskBar"}));
  }
  if (auto profile = backend.env_var("USERPROFILE")) folders.push_back(join(*profile, {"Desktop"}));
  if (auto onedrive = backend.env_var("OneDrive")) folders.push_back(join(*onedrive, {"Desktop"}));
  return folders;
}

bool is_lnk(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext.size() == 3 && ascii_lower(ext[0]) == 'l' && ascii_lower(ext[1]) == 'n' &&
         ascii_lower(ext[2]) == 'k';
}

bool same_path(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '/' ? '\\' : ascii_lower(a[i]);
    char y = b[i] == '/' ? '\\' : ascii_lower(b[i]);
    if (x != y) return false;
  }
  return true;
}

void fix_shortcuts(Backend& backend) {
  auto exe_path = backend.current_exe_path();
  if (!exe_path) return;
  const std::string exe = exe_path->string();
  // A program path that is not UTF-8 cannot be any link's target text, nor be written as its icon.
  auto exe_wide = utf16_from_utf8(exe);
  if (!exe_wide) return;
  const std::u16string app_id = utf16_from_utf8(APP_ID).value_or(u"");

  for (const auto& folder : shortcut_folders(backend)) {
    for (const auto& link : collect_links(backend, folder)) fix_link(link, exe, *exe_wide, app_id);
  }
}

}  // namespace velmora
