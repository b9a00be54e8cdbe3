#include "services/updates/updates.hpp"

#include "shell/state.hpp"

namespace velmora {

// Checking and downloading releases is not built yet: a check finds nothing and stores nothing.
void update_loop(App& app) {
  (void)app;
}

void check_for_update(App& app) {
  (void)app;
}

}  // namespace velmora
