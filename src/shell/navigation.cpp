/*
 * Decides each top-level navigation from the parsed URL. An address that does not parse is
 * blocked.
 */
#include "shell/navigation.hpp"

#include "core/origin.hpp"
#include "services/signin/signin.hpp"
#include "support/url/url.hpp"

namespace velmora {

bool on_navigation(App& app, const std::string& url) {
  auto parsed = url::parse(url);
  if (!parsed) return false;
  const std::string target = parsed->href();
  // Checked before the origin test, so a sign-in address on the application's own origin still
  // goes to the browser.
  if (login_provider(target, app_url())) {
    start_login(app, target);
    return false;
  }
  if (same_origin(target, app_url())) return true;
  if (parsed->scheme() == "http" || parsed->scheme() == "https") {
    open_external(app, target);
    return false;
  }
  // Schemes other than http and https stay in the web view.
  return true;
}

}  // namespace velmora
