// The program's entry and its start-up sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/backend.hpp"
#include "platform/types.hpp"

namespace velmora {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
// Every aspect the window-state service saves except the decorations.
inline constexpr uint32_t WINDOW_STATE_FLAGS = state_flags::kSize | state_flags::kPosition |
                                               state_flags::kMaximized | state_flags::kVisible |
                                               state_flags::kFullscreen;
static_assert(WINDOW_STATE_FLAGS == 47);
inline constexpr std::string_view START_FAILURE_TEXT = "Velmora™ 앱을 띄우지 못했습니다";

// Starts the program on the calling (main) thread and runs its event loop; the process ends inside.
[[noreturn]] void run(Backend& backend);

}  // namespace velmora
