/*
 * Checks whether a page belongs to APP_URL's origin and sends other addresses out of the program.
 * is_app_origin reads a window's live address on the main thread. open_external tries a direct
 * browser launch before falling back to the opener.
 */
#include "core/origin.hpp"

#include "support/url/url.hpp"
#include "velmora/build_settings.hpp"

namespace velmora {

std::string app_url() {
  return std::string(settings::kAppUrl);
}

bool same_origin(std::string_view a, std::string_view b) {
  auto ua = url::parse(a);
  if (!ua) return false;
  auto ub = url::parse(b);
  if (!ub) return false;
  return ua->origin().same_origin(ub->origin());
}

bool is_app_origin(App& app, const std::string& window_label) {
  auto answer = app.ask([&app, window_label] { return app.backend().webview_current_url(window_label); });
  // Covers both cases: the main thread gave no answer, or the web view reported no address.
  if (!answer || !*answer) return false;
  const std::string& current = answer->value();
  if (!url::parse(current)) return false;
  return same_origin(current, app_url());
}

ProcessSpec browser_launch_command(const std::string& url) {
  return ProcessSpec{"rundll32", {"url.dll,FileProtocolHandler", url}, /*no_window=*/true};
}

void open_external(App& app, const std::string& url) {
  if (url.starts_with("http://") || url.starts_with("https://")) {
    // Only a failed spawn falls through to the opener; non-http addresses go to it directly.
    if (app.backend().spawn_process(browser_launch_command(url))) return;
  }
  (void)app.backend().open_with_default(url);
}

}  // namespace velmora
