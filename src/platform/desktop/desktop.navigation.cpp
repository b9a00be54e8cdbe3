// The navigation policy of the web views: which addresses a window shows, which go to their own program, and
// which responses become downloads.
#include "platform/desktop/desktop.impl.hpp"
#include "platform/web_schemes.hpp"

namespace velmora::desktop {

gboolean DesktopBackend::decide_policy(DesktopWindow& w, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // WebKitGTK tells navigations of the top document and of frames apart nowhere in its API, so the
      // window's handler decides both; same-origin frames and frames of non-web schemes pass its rules.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string url = uri != nullptr ? uri : "";
      const bool allow = !w.on_navigation || w.on_navigation(url);
      // WebKit has no handler for schemes such as mailto: or tel:; left to it, it would replace the page
      // with its error page. Such an address goes to the program that handles it, and the page stays.
      const bool shown = web_view_shows(url);
      if (allow && shown) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      if (allow && !shown) (void)open_with_default(url);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Pages open no windows of their own; the page script routes such links to the program.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      bool download = false;
      if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
        SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
        const char* disposition =
            headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
        std::string_view kind = disposition != nullptr ? disposition : "";
        while (!kind.empty() && (kind.front() == ' ' || kind.front() == '\t')) kind.remove_prefix(1);
        const bool attachment = kind.size() >= 10 && g_ascii_strncasecmp(kind.data(), "attachment", 10) == 0;
        download = attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision);
      }
      if (download) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

}  // namespace velmora::desktop
