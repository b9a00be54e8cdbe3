#include "shell/open_link.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/origin.hpp"
#include "services/signin/signin.hpp"
#include "shell/windows.hpp"
#include "support/url/url.hpp"

namespace velmora {

bool is_solo_chat(const std::string& url) {
  auto parsed = url::parse(url);
  if (!parsed) return false;
  const std::string path = parsed->pathname();
  auto segments = url::path_segments(path);
  if (segments.size() != 4 || segments[0] != "s" || segments[2] != "chat") return false;
  auto pairs = parsed->query_pairs();
  return std::any_of(pairs.begin(), pairs.end(),
                     [](const auto& p) { return p.first == "solo" && p.second == "1"; });
}

json open_link(App& app, const std::string& window_label, const std::string& url) {
  if (!is_app_origin(app, window_label)) return nullptr;
  const std::string base = app_url();

  // A chat room that asks for its own window.
  if (same_origin(url, base) && is_solo_chat(url)) {
    auto address = url::parse(url);
    if (!address) return nullptr;
    int64_t ms = std::max<int64_t>(0, app.backend().now_unix_ms());
    (void)create_app_window(app, "solo-" + std::to_string(ms), *address, SOLO_WINDOW_SIZE.width,
                            SOLO_WINDOW_SIZE.height, SOLO_WINDOW_MIN_SIZE.width, SOLO_WINDOW_MIN_SIZE.height);
    return nullptr;
  }

  // A sign-in start address goes to the browser sign-in.
  if (login_provider(url, base)) {
    start_login(app, url);
    return nullptr;
  }

  // An address of the application opens in the calling window (through the navigation policy).
  if (same_origin(url, base)) {
    if (auto address = url::parse(url)) (void)app.backend().webview_navigate(window_label, address->href());
    return nullptr;
  }

  // Any other web address goes to the default browser; anything else is ignored.
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) open_external(app, url);
  return nullptr;
}

}  // namespace velmora
