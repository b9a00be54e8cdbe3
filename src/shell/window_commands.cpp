/*
 * Carries out the page's title-bar commands and the taskbar badge on the calling window. Each
 * command first checks is_app_origin for that label and does nothing for any other origin. Backend
 * errors are dropped, and every command except win_state answers null.
 */
#include "shell/window_commands.hpp"

#include <nlohmann/json.hpp>

#include "context/assets/badges.hpp"
#include "core/origin.hpp"
#include "support/png/png.hpp"

namespace velmora {

json win_min(App& app, const std::string& label) {
  if (!is_app_origin(app, label)) return nullptr;
  (void)app.backend().window_minimise(label);
  return nullptr;
}

json win_close(App& app, const std::string& label) {
  if (!is_app_origin(app, label)) return nullptr;
  (void)app.backend().window_close(label);
  return nullptr;
}

json win_drag(App& app, const std::string& label) {
  if (!is_app_origin(app, label)) return nullptr;
  (void)app.backend().window_start_drag(label);
  return nullptr;
}

json win_state(App& app, const std::string& label) {
  if (!is_app_origin(app, label)) return false;
  // The answer is true only when ask yields a value, the query inside succeeded, and the window is
  // maximised. Any other outcome answers false.
  auto maximised = app.ask([&app, label] { return app.backend().window_is_maximised(label); });
  return maximised && *maximised && maximised->value();
}

json win_max_toggle(App& app, const std::string& label) {
  if (!is_app_origin(app, label)) return nullptr;
  // A failed query counts as not maximised, so the toggle then maximises.
  auto maximised = app.backend().window_is_maximised(label);
  if (maximised && *maximised) {
    (void)app.backend().window_unmaximise(label);
  } else {
    (void)app.backend().window_maximise(label);
  }
  return nullptr;
}

std::optional<std::span<const uint8_t>> badge_picture(uint32_t n) {
  if (n == 0) return std::nullopt;
  // n is 1-based: 1 uses BADGE_IMAGES[0] and 99 uses BADGE_IMAGES[98]. Every count from 100 up
  // shares the overflow picture.
  if (n <= 99) return BADGE_IMAGES[n - 1];
  return BADGE_OVERFLOW_IMAGE;
}

json badge(App& app, const std::string& label, uint32_t n) {
  if (!is_app_origin(app, label)) return nullptr;
  // Stays empty when n is 0, and the empty overlay clears the badge.
  std::optional<Image> overlay;
  if (auto picture = badge_picture(n)) {
    // A picture that does not decode clears the overlay instead.
    if (auto image = image_from_png(*picture)) overlay = std::move(image).value();
  }
  (void)app.backend().window_set_overlay_icon(label, overlay);
  return nullptr;
}

}  // namespace velmora
