#include <mutex>
#include <optional>
#include <utility>

#include "platform/updater_install.hpp"
#include "services/updates/updates.hpp"
#include "shell/state.hpp"

namespace velmora {

namespace {

std::mutex verifier_mutex;
PackageVerifier verifier;

Result<void> verify_package(const UpdateDescriptor& update, std::span<const uint8_t> bytes) {
  PackageVerifier check;
  {
    std::lock_guard lock(verifier_mutex);
    check = verifier;
  }
  return check ? check(update, bytes) : updater_verify(update, bytes);
}

}  // namespace

void set_package_verifier(PackageVerifier replacement) {
  std::lock_guard lock(verifier_mutex);
  verifier = std::move(replacement);
}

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
  if (!verify_package(pending->update, pending->bytes)) return false;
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
