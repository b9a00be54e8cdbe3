/*
 * Repairs the user's shortcuts to the running program. The folders come from environment
 * variables, and each folder and its direct subfolders are scanned for .lnk files. Each link whose
 * target is this executable gets its icon pointed at the executable and its application user model
 * id set to APP_ID. A link is saved only when something changed, and a failure along the way
 * leaves it untouched.
 */
#include "services/shortcuts/shortcuts.hpp"

#include <array>
#include <optional>
#include <string>

#include "context/config.hpp"
#include "support/shell_link/shell_link.hpp"
#include "support/text/utf8.hpp"

namespace velmora {

namespace {

bool is_separator(char c) {
  // A backslash counts as a separator only where the platform's own separator is one.
  return c == '/' || (std::filesystem::path::preferred_separator == '\\' && c == '\\');
}

// Path joining: one separator between the parts unless the value already ends with one.
std::filesystem::path join(std::string value, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    // On Windows, "C:\Users\a" joined with {"Desktop"} gives "C:\Users\a\Desktop", while a value
    // already ending in a backslash gets no second one.
    if (value.empty() || !is_separator(value.back()))
      value += static_cast<char>(std::filesystem::path::preferred_separator);
    value += part;
  }
  return std::filesystem::path(value);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The shortcut files in a folder and in its direct subfolders, in listing order.
std::vector<std::filesystem::path> collect_links(Backend& backend, const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> links;
  auto entries = backend.list_folder(folder);
  if (!entries) return links;
  for (const auto& entry : *entries) {
    if (entry.is_folder) {
      // The scan goes only one level down: folders inside a subfolder are not opened, and a
      // subfolder that cannot be listed is skipped.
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
  // An empty icon path is left alone; only an icon taken from another file is pointed at the
  // executable's first icon.
  if (!icon.path.empty() && !same_path(utf8_from_utf16(icon.path), exe)) {
    if (!link->set_icon_location(exe_wide, 0)) return;
    changed = true;
  }

  auto key = shell_link::app_user_model_id_key();
  auto value = link->property(key);
  // An outer none is a failed read and stops here. An inner empty value is an unset property,
  // which differs from app_id and so gets written.
  if (!value) return;
  std::optional<std::u16string> text;
  if (value->has_value()) text = shell_link::property_text(**value);
  if (text != app_id) {
    // A failed write returns before saving, so an icon change made above is not kept either.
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
  // A name such as ".lnk" has nothing before its dot and does not count.
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext.size() == 3 && ascii_lower(ext[0]) == 'l' && ascii_lower(ext[1]) == 'n' &&
         ascii_lower(ext[2]) == 'k';
}

bool same_path(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // For example, "C:/App/V.EXE" and "c:\app\v.exe" match, but "C:\App\.\V.exe" does not.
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
  // An APP_ID that does not convert from UTF-8 gives an empty id.
  const std::u16string app_id = utf16_from_utf8(APP_ID).value_or(u"");

  for (const auto& folder : shortcut_folders(backend)) {
    for (const auto& link : collect_links(backend, folder)) fix_link(link, exe, *exe_wide, app_id);
  }
}

}  // namespace velmora
