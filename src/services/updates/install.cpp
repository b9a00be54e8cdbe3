#include "services/updates/updates.hpp"

#include "shell/state.hpp"

namespace velmora {

// Announcing is not built yet.
void announce_update(App& app) {
  (void)app;
}

bool apply_pending_update(App& app) {
  auto st = app.state_get<St>();
  if (!st) return false;
  std::optional<PendingUpdate> pending;
  {
    auto slot = st->pending_update.lock();
    pending.swap(*slot);
  }
  // No installer can run yet: a taken update is dropped, as a failed installation would be.
  return false;
}

void handle_run_event(App& app, const RunEvent& event) {
  if (event.kind == RunEventKind::ExitRequested) (void)apply_pending_update(app);
}

}  // namespace velmora
