// The page command dispatcher: the one entry through which the page's commands reach the program.
#pragma once

#include <optional>
#include <string_view>

#include "platform/invoke.hpp"

namespace velmora {

enum class Command {
  WinMin,
  WinMaxToggle,
  WinClose,
  WinDrag,
  WinState,
  Badge,
  Notify,
  DlHas,
  DlShow,
  DlOpen,
  DlShowLast,
  DlPrefs,
  DlReset,
  DlAsk,
  DlChoose,
  OpenLink,
  CheckUpdate,
  UpdateReady,
  UpdateNow,
};

// The command with exactly this name (byte for byte, case-sensitive), or none.
std::optional<Command> match_command(std::string_view name);

// Takes a page call the gate admitted. True when the call belongs to the dispatcher, which then answers or
// rejects it (at once, or later from a task it started); false leaves the call unanswered.
bool handle_invoke(InvokeCall& call);

}  // namespace velmora
