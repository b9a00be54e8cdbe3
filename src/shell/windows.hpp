// The setup step and the application windows: the frameless main window on the service's origin and the small
// chat windows, each with one web view carrying the page script, the navigation policy and the download
// handler.
#pragma once

#include <string>
#include <string_view>

#include "context/config.hpp"
#include "platform/app.hpp"
#include "support/url/url.hpp"

namespace velmora {

struct WindowSize {
  double width;
  double height;
};
inline constexpr WindowSize MAIN_WINDOW_SIZE{1280.0, 840.0};
inline constexpr WindowSize MAIN_WINDOW_MIN_SIZE{900.0, 600.0};
inline constexpr WindowSize SOLO_WINDOW_SIZE{420.0, 680.0};
inline constexpr WindowSize SOLO_WINDOW_MIN_SIZE{340.0, 420.0};

// Creates an application window with its web view. The window labelled exactly "main" has no native frame;
// every other window has one.
Result<void> create_app_window(App& app, const std::string& label, const url::Url& address, double width,
                               double height, double min_width, double min_height);

// Runs once when the event loop starts: the main window, its close handler, the tray, the update loop.
Result<void> setup_app(App& app);

}  // namespace velmora
