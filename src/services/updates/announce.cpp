/*
 * Announces the update waiting in the shared state to the tray and the main window's page, and
 * builds the Korean tooltip, tray menu text and page script for its version. Both announce_update
 * and update_ready read the version through pending_version, so nothing happens when the state or
 * its slot is empty. Tray changes are skipped without a tray, the page script without the main
 * window.
 */
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/labels.hpp"
#include "core/main_window.hpp"
#include "core/state.hpp"
#include "services/updates/updates.hpp"

namespace velmora {

namespace {

// None without St state or with an empty slot; the slot's lock is held only until this returns.
std::optional<std::string> pending_version(App& app) {
  auto st = app.state_get<St>();
  if (!st) return std::nullopt;
  auto slot = st->pending_update.lock();
  if (!slot->has_value()) return std::nullopt;
  return (*slot)->update.version;
}

}  // namespace

std::string update_tooltip(std::string_view version) {
  return "Velmora™ · 새 판 " + std::string(version) + " — 다시 시작하면 바뀝니다";
}

std::string update_item_text(std::string_view version) {
  return "새 판 " + std::string(version) + " · 다시 시작";
}

Menu update_menu(std::string_view version) {
  return Menu{{MenuItem{"open", "열기"}, MenuItem{"update", update_item_text(version)},
               MenuItem{"check", "업데이트 확인"}, MenuItem{"quit", "끝내기"}}};
}

std::string update_hook_script(std::string_view version) {
  // Encoding as JSON gives a quoted, escaped script literal; invalid UTF-8 becomes U+FFFD instead
  // of throwing.
  const std::string literal = json(std::string(version)).dump(-1, ' ', false, json::error_handler_t::replace);
  return "window.__velmoUpdate && window.__velmoUpdate(" + literal + ")";
}

void announce_update(App& app) {
  // The version is copied out; no lock is held while the main thread is asked below.
  auto version = pending_version(app);
  if (!version) return;

  const std::string tray(TRAY_ID);
  if (app.find_tray(tray)) {
    (void)app.ask([&app, tray, tooltip = update_tooltip(*version)] {
      (void)app.backend().tray_set_tooltip(tray, tooltip);
    });
    (void)app.ask(
        [&app, tray, menu = update_menu(*version)] { (void)app.backend().tray_set_menu(tray, menu); });
  }

  const std::string label(MAIN_WINDOW_LABEL);
  if (!app.find_webview_window(label)) return;
  auto tell_page = [&app, label, script = update_hook_script(*version)] {
    (void)app.backend().webview_eval(label, script);
  };
  if (app.is_main_thread()) {
    tell_page();
  } else {
    (void)app.post(std::move(tell_page));
  }
}

json update_ready(App& app) {
  auto version = pending_version(app);
  if (!version) return nullptr;
  return *version;
}

}  // namespace velmora
