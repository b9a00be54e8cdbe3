#include "services/notifications/notifications.hpp"

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "context/config.hpp"
#include "core/labels.hpp"
#include "core/main_window.hpp"
#include "core/origin.hpp"
#include "services/notifications/toast.hpp"
#include "support/files/files.hpp"

namespace velmora {

namespace {

// What a click on one toast needs. Shared by every copy of the toast's activation callback, so it lives as
// long as the toast does, independent of the window that asked for the notification.
struct ClickContext {
  App& app;
  std::optional<std::string> url;
};

// Called by the notification system outside the event loop; the window work is posted, never waited for.
void notification_clicked(const ClickContext& context) {
  App& app = context.app;
  show_main_window(app);
  const std::string label(MAIN_WINDOW_LABEL);
  if (!context.url || !app.find_webview_window(label)) return;
  auto navigate = [&app, label, script = nav_script(*context.url)] {
    (void)app.backend().webview_eval(label, script);
  };
  if (app.is_main_thread()) {
    navigate();
  } else {
    (void)app.post(std::move(navigate));
  }
}

// Writes the picture as notice-face.png in the application's local data folder; gives its path, or none
// when any step fails.
std::optional<std::filesystem::path> store_picture(App& app, const Bytes& icon) {
  auto folder = app.app_cache_folder();
  if (!folder) return std::nullopt;
  const std::filesystem::path path = *folder / NOTICE_FACE_FILE;
  if (!path.has_parent_path()) return std::nullopt;
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::nullopt;
  // A link in the picture's place is replaced, never written through; anything else that is not a regular
  // file (a FIFO would hold the writer) leaves the notification without its picture.
  const std::string_view bytes(reinterpret_cast<const char*>(icon.data()), icon.size());
  if (!files::write_file_whole(path, bytes, files::InPlace::RegularFileOnly)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> kept_notify_url(const std::optional<std::string>& url) {
  if (!url || url->empty()) return std::nullopt;
  const std::string& u = *url;
  if (u[0] != '/') return std::nullopt;
  if (u.size() > 1 && u[1] == '/') return std::nullopt;
  if (u.find('\\') != std::string::npos) return std::nullopt;
  // The URL parser drops tabs and line breaks: "/\t/host" would lead to another origin.
  if (u.find_first_of("\t\n\r") != std::string::npos) return std::nullopt;
  if (u.size() > NOTIFY_URL_MAX) return std::nullopt;
  return u;
}

std::string nav_script(const std::string& url) {
  const std::string literal = json(url).dump(-1, ' ', false, json::error_handler_t::replace);
  return "window.__velmoNav ? window.__velmoNav(" + literal + ") : location.assign(" + literal + ")";
}

void notify(App& app, const std::string& window, std::string title, std::string body,
            std::optional<std::string> url, std::optional<Bytes> icon) {
  if (!is_app_origin(app, window)) return;
  auto kept_url = kept_notify_url(url);

  std::optional<std::filesystem::path> picture;
  if (icon && !icon->empty() && icon->size() <= NOTIFY_ICON_MAX) picture = store_picture(app, *icon);

  Backend& backend = app.backend();
  Toast toast = toast_new(std::string(APP_ID));
  toast_title(toast, title);
  toast_text(toast, body);
  const uint32_t os_major = backend.os_major_version();
  if (picture) {
    if (os_major > 6) {
      toast.images.push_back(ToastImage{path_text_lossy(*picture), "", "appLogoOverride", true});
    } else {
      toast_image(toast, *picture);
    }
  }
  auto context = std::make_shared<const ClickContext>(ClickContext{app, std::move(kept_url)});
  toast.on_activated = [context] { notification_clicked(*context); };

  ToastSpec spec;
  spec.app_id = toast.app_id;
  spec.app_name = std::string(APP_TITLE);
  spec.xml = toast_xml(toast, os_major);
  spec.title = std::move(title);
  spec.body = std::move(body);
  spec.image = std::move(picture);
  spec.on_activated = std::move(toast.on_activated);
  if (!backend.toast_show(spec)) (void)backend.notification_show(spec.title, spec.body);
}

}  // namespace velmora
