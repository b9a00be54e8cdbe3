// The window commands behind the page's own title bar, and the taskbar badge. Each acts on the window whose
// page called it, and only for a page of the application's origin.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/app.hpp"

namespace velmora {

json win_min(App& app, const std::string& label);
json win_close(App& app, const std::string& label);
json win_drag(App& app, const std::string& label);
json win_state(App& app, const std::string& label);
json win_max_toggle(App& app, const std::string& label);
json badge(App& app, const std::string& label, uint32_t n);

// The picture for a count: none for 0, the count's own picture for 1 to 99, the overflow picture above.
std::optional<std::span<const uint8_t>> badge_picture(uint32_t n);

}  // namespace velmora
