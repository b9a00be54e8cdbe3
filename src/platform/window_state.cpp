#include "platform/window_state.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace velmora {

WindowStateFile WindowStateFile::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return from_text(text.str());
}

WindowStateFile WindowStateFile::from_text(std::string_view text) {
  WindowStateFile result;
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return result;
  for (const auto& [label, value] : doc.items()) {
    if (!value.is_object()) continue;
    auto integer = [&](const char* key, int64_t& out) {
      auto it = value.find(key);
      if (it == value.end() || !it->is_number_integer()) return false;
      out = it->get<int64_t>();
      return true;
    };
    auto boolean = [&](const char* key, bool& out) {
      auto it = value.find(key);
      if (it == value.end() || !it->is_boolean()) return false;
      out = it->get<bool>();
      return true;
    };
    WindowGeometry g;
    if (integer("width", g.width) && integer("height", g.height) && integer("x", g.x) && integer("y", g.y) &&
        integer("prev_x", g.prev_x) && integer("prev_y", g.prev_y) && boolean("maximized", g.maximized) &&
        boolean("visible", g.visible) && boolean("decorated", g.decorated) &&
        boolean("fullscreen", g.fullscreen)) {
      result.states_[label] = g;
    }
  }
  return result;
}

std::string WindowStateFile::to_text() const {
  ordered_json doc = ordered_json::object();
  for (const auto& [label, g] : states_) {
    ordered_json entry = ordered_json::object();
    entry["width"] = g.width;
    entry["height"] = g.height;
    entry["x"] = g.x;
    entry["y"] = g.y;
    entry["prev_x"] = g.prev_x;
    entry["prev_y"] = g.prev_y;
    entry["maximized"] = g.maximized;
    entry["visible"] = g.visible;
    entry["decorated"] = g.decorated;
    entry["fullscreen"] = g.fullscreen;
    doc[label] = std::move(entry);
  }
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

bool WindowStateFile::write(const std::filesystem::path& file) const {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << to_text();
  return static_cast<bool>(out.flush());
}

std::optional<WindowGeometry> WindowStateFile::get(const std::string& label) const {
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora
