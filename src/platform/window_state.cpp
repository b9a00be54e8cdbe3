/*
 * Turns a saved window geometry into the aspects a window starts with, and fits a restored size
 * and position into a monitor's work area. It also keeps the state file, a map from labels to
 * geometries: read hands the file's text to from_text, and write stores what to_text produces. set
 * and keep_only change the map in between.
 */
#include "platform/window_state.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/files/files.hpp"

namespace velmora {

WindowStart window_start(const WindowGeometry& saved, uint32_t flags) {
  WindowStart start;
  if ((flags & state_flags::kSize) != 0 && saved.width > 0 && saved.height > 0)
    start.size = WindowStart::Size{saved.width, saved.height};
  // A maximised or full-screen window's x and y are where it is shown in that state, so its
  // position comes from prev_x and prev_y. A window saved maximised with x 0 and prev_x 100 starts
  // at x 100.
  const bool away = saved.maximized || saved.fullscreen;  // from its normal position
  if ((flags & state_flags::kPosition) != 0)
    start.position =
        away ? WindowStart::Position{saved.prev_x, saved.prev_y} : WindowStart::Position{saved.x, saved.y};
  if ((flags & state_flags::kMaximized) != 0 && saved.maximized)
    start.maximised_from = WindowStart::Position{saved.prev_x, saved.prev_y};
  if ((flags & state_flags::kVisible) != 0) start.visible = saved.visible;
  if ((flags & state_flags::kFullscreen) != 0) start.fullscreen = saved.fullscreen;
  if ((flags & state_flags::kDecorations) != 0)
    start.decorations = saved.decorated ? Decorations::On : Decorations::Off;
  return start;
}

FittedPlace fit_to_area(WindowStart::Size size, std::optional<WindowStart::Position> position,
                        WindowStart::Size minimum, const ScreenArea& area) {
  FittedPlace fitted{size, position};
  if (area.width <= 0 || area.height <= 0) return fitted;
  // The minimum is applied after the area's limit, so it wins. Width 2000 in an area 1920 wide
  // with minimum 800 becomes 1920, but a minimum of 2400 gives 2400.
  fitted.size.width = std::max(std::min(size.width, area.width), minimum.width);
  fitted.size.height = std::max(std::min(size.height, area.height), minimum.height);
  if (position) {
    auto fit = [](int64_t at, int64_t extent, int64_t area_at, int64_t area_extent) {
      // Clamps against the far edge first and the near edge last, so a window wider than the area
      // lands on its left edge. In an area from 0 to 1920, a window at 1500 with width 800 moves
      // to 1120, and one with width 2400 moves to 0.
      return std::max(std::min(at, area_at + area_extent - extent), area_at);
    };
    fitted.position->x = fit(position->x, fitted.size.width, area.x, area.width);
    fitted.position->y = fit(position->y, fitted.size.height, area.y, area.height);
  }
  return fitted;
}

WindowStateFile WindowStateFile::read(const std::filesystem::path& file) {
  auto bytes = files::read_regular_file(file);
  if (!bytes) return {};
  return from_text(bytes.bytes());
}

WindowStateFile WindowStateFile::from_text(std::string_view text) {
  WindowStateFile result;
  // Parsing without exceptions yields a discarded value for malformed text; that value is not an
  // object, so such a file reads as empty.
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
    // All ten members must be present and of the right type, so a float width, for example,
    // rejects the entry. The chain stops at the first member that fails, leaving g partly filled
    // and not stored.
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
  // ordered_json keeps members in insertion order, which gives the fixed member order; labels come
  // out in the map's byte order.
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
  // Indents by two spaces and leaves non-ASCII text as it is. Invalid UTF-8 in a label is replaced
  // rather than making dump throw.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<void> WindowStateFile::write(const std::filesystem::path& file) const {
  std::error_code ec;
  // A failure to create the folder is not reported here; the write that follows then fails and
  // carries the reason.
  std::filesystem::create_directories(file.parent_path(), ec);
  auto written = files::write_file_whole(file, to_text());
  if (!written) return make_error(written.reason());
  return {};
}

void WindowStateFile::keep_only(const std::vector<std::string>& labels) {
  // Each stored label is searched for linearly in labels, and duplicate entries in labels do no
  // harm.
  std::erase_if(states_, [&labels](const auto& entry) {
    return std::find(labels.begin(), labels.end(), entry.first) == labels.end();
  });
}

std::optional<WindowGeometry> WindowStateFile::get(const std::string& label) const {
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora
