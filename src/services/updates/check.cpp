#include <chrono>
#include <string_view>

#include "core/state.hpp"
#include "platform/context.hpp"
#include "platform/updater.hpp"
#include "services/updates/updates.hpp"

namespace velmora {
namespace {

// Written once for every check that ends without storing an update ("no new version, or the check failed").
constexpr std::string_view update_failed_line = "업데이트: 새 판 없음 또는 확인 실패\n";

void wait_between_checks(App& app) {
  app.backend().sleep_for(UPDATE_CHECK_INTERVAL);
}

// Fetches, downloads and verifies a newer release; none when there is none or anything failed.
std::optional<PendingUpdate> fetch_update(App& app) {
  const auto& settings = app.context().config.plugin_settings;
  auto configured = settings.find("updater");
  if (configured == settings.end()) return std::nullopt;
  auto updater = updater_from_config(configured->second, app.context().package.version);
  if (!updater) return std::nullopt;
  auto found = updater_check(app.backend(), *updater);
  if (!found || !found->has_value()) return std::nullopt;
  auto bytes = updater_download(app.backend(), **found);
  if (!bytes) return std::nullopt;
  return PendingUpdate{std::move(**found), std::move(*bytes)};
}

}  // namespace

void update_loop(App& app) {
  for (;;) {
    check_for_update(app);
    auto pause = app.spawn_blocking([&app] { wait_between_checks(app); });
    // No thread for the pause: no further scheduled checks in this run.
    if (!pause.valid()) return;
    try {
      pause.get();
    } catch (...) {
    }
    // The application is ending: a check now would only hold up its end.
    if (app.exiting()) return;
  }
}

void check_for_update(App& app) {
  auto st = app.state_get<St>();
  if (!st) return;
  // Passes only when no other check runs and no update waits; otherwise the waiting update, if any, is
  // announced again and nothing else happens.
  bool passes = false;
  {
    auto running = st->update_check_running.lock();
    if (!*running) {
      const bool pending = st->pending_update.lock()->has_value();
      if (!pending) *running = true;
      passes = !pending;
    }
  }
  if (!passes) {
    announce_update(app);
    return;
  }
  // The flag goes back however this check ends, or every later check would end at once.
  struct ClearRunning {
    St& st;
    ~ClearRunning() { *st.update_check_running.lock() = false; }
  } clear_running{*st};

  std::optional<PendingUpdate> update;
  try {
    update = fetch_update(app);
  } catch (...) {
    // Counts as a failed check.
  }
  if (update) {
    *st->pending_update.lock() = std::move(*update);
    announce_update(app);
  } else {
    app.backend().write_stderr(update_failed_line);
  }
}

}  // namespace velmora
