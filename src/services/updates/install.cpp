#include <optional>
#include <utility>

#include "core/state.hpp"
#include "platform/updater_install.hpp"
#include "services/updates/updates.hpp"

namespace velmora {

bool apply_pending_update(App& app) {
  auto st = app.state_get<St>();
  if (!st) return false;
  // The slot is empty from here on, whatever follows: a failed installation is downloaded again by a later
  // check.
  std::optional<PendingUpdate> pending;
  {
    auto slot = st->pending_update.lock();
    pending.swap(*slot);
  }
  if (!pending) return false;
  if (!app.verify_package(pending->update, pending->bytes)) return false;
  // The installer starts the program again with the arguments this run was started with.
  pending->update.launch_args = app.backend().launch_args();
  // Returns only when the installer could not be started; the package is freed with `pending`.
  (void)updater_install(app.backend(), pending->update, pending->bytes,
                        [&app] { app.cleanup_before_exit(); });
  return false;
}

void handle_run_event(App& app, const RunEvent& event) {
  if (event.kind == RunEventKind::ExitRequested) (void)apply_pending_update(app);
}

}  // namespace velmora
