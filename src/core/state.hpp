// The application state: the only mutable state in memory that several parts of the program share. Each field
// has a mutex of its own; a holder takes one lock, does a short read or write and releases it. The only
// nesting allowed is pending_update taken while update_check_running is held.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/types.hpp"
#include "platform/updater.hpp"

namespace velmora {

// A value behind its own mutex: lock() gives access for as long as the guard lives.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(owner.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_{};
};

// A downloaded and verified update waiting to be installed.
struct PendingUpdate {
  UpdateDescriptor update;
  Bytes bytes;
};

struct St {
  Locked<std::optional<std::string>> pending_login;
  Locked<std::optional<PendingUpdate>> pending_update;
  Locked<bool> exit_requested;
  Locked<bool> update_check_running;
};

}  // namespace velmora
