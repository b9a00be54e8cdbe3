// The origin guard: the program trusts the pages of one origin only, APP_URL's. Addresses of other origins
// leave the program for the default browser.
#pragma once

#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/types.hpp"

namespace velmora {

// A new text equal to APP_URL.
std::string app_url();
// Whether both texts parse and have one origin (scheme, host, effective port). Opaque origins never match.
bool same_origin(std::string_view a, std::string_view b);
// Whether the page that the window's web view shows right now has APP_URL's origin. Asks the main thread
// (in place when called there); every failure gives false.
bool is_app_origin(App& app, const std::string& window_label);
// Hands an address to the default browser (http and https), or to the opener's default application.
void open_external(App& app, const std::string& url);
// The browser launch as an argument vector: rundll32 url.dll,FileProtocolHandler <url>, without a console
// window.
ProcessSpec browser_launch_command(const std::string& url);

}  // namespace velmora
