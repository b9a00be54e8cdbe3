// The navigation policy of every web view: the service's own pages stay in the window, a sign-in page of the
// service goes to the system browser with a loopback callback, and other web addresses go to the browser.
#pragma once

#include <string>

#include "platform/app.hpp"

namespace velmora {

// Decides a top-level navigation: true lets it go on in the web view.
bool on_navigation(App& app, const std::string& url);

}  // namespace velmora
