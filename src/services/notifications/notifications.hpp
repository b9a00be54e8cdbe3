// Notifications: the page's notifications shown as system toasts with the sender's picture; a click brings
// the main window forward and takes its page to the notification's in-app address.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace velmora {

inline constexpr std::size_t NOTIFY_URL_MAX = 1000;      // bytes
inline constexpr std::size_t NOTIFY_ICON_MAX = 0xFFFFF;  // bytes
inline constexpr std::string_view NOTICE_FACE_FILE = "notice-face.png";

// The url a click leads to: an in-app path (one leading slash, no backslash, tab or line break, at most
// NOTIFY_URL_MAX bytes), or none.
std::optional<std::string> kept_notify_url(const std::optional<std::string>& url);

// The script that hands a clicked notification's url to the page's hook, or to the address bar without one.
std::string nav_script(const std::string& url);

// The page command: shows one notification for the page of `window`. Every failure inside is dropped.
void notify(App& app, const std::string& window, std::string title, std::string body,
            std::optional<std::string> url, std::optional<Bytes> icon);

}  // namespace velmora
