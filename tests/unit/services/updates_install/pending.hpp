// Puts a downloaded update into the application state, as a finished check leaves it.
#pragma once

#include <memory>
#include <string>

#include "core/state.hpp"
#include "fixtures.hpp"

namespace velmora::testing {

inline void put_pending(St& st, const std::string& version, Bytes package = exe_package()) {
  PendingUpdate pending;
  pending.update.version = version;
  pending.update.current_version = "1.0.7";
  pending.update.install_mode = "passive";
  pending.update.signature = "c2lnbmF0dXJl";
  pending.bytes = std::move(package);
  *st.pending_update.lock() = std::move(pending);
}

inline bool has_pending(St& st) {
  return st.pending_update.lock()->has_value();
}

}  // namespace velmora::testing
