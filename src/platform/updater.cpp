#include "platform/updater.hpp"

namespace velmora {

// Signature checking is not built yet: nothing verifies.
Result<void> updater_verify(const UpdateDescriptor& update, std::span<const uint8_t> bytes) {
  (void)update;
  (void)bytes;
  return make_error("signatures cannot be checked");
}

}  // namespace velmora
