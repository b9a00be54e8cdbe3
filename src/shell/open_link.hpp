// The command open_link: routes a link the page asked to open.
#pragma once

#include <string>

#include "platform/app.hpp"

namespace velmora {

// Whether the address is a chat room of the application that asks for a window of its own:
// /s/<any>/chat/<any> (slashes at both ends ignored) with a query pair solo=1.
bool is_solo_chat(const std::string& url);

// A chat window, the browser sign-in, the calling window, or the default browser; always answers null.
json open_link(App& app, const std::string& window_label, const std::string& url);

}  // namespace velmora
