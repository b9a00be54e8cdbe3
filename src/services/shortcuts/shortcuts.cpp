#include "services/shortcuts/shortcuts.hpp"

namespace velmora {

// Walking the shortcut folders is not built yet; the thread ends at once.
void fix_shortcuts(Backend& backend) {
  (void)backend;
}

}  // namespace velmora
