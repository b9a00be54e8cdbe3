// The labels by which the program finds its main window and its tray icon.
#pragma once

#include <string_view>

namespace velmora {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view TRAY_ID = "main";

}  // namespace velmora
