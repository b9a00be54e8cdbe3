// Shortcut upkeep: once per start, the user's shortcuts to this program are made to carry its identity.
#pragma once

#include "platform/backend.hpp"

namespace velmora {

// The body of the detached shortcut-upkeep thread.
void fix_shortcuts(Backend& backend);

}  // namespace velmora
