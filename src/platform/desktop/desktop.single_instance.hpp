// One running instance per user and application identifier, over a UNIX socket.
//
// The instances of an application meet in a folder that only this user can enter: the runtime folder
// ($XDG_RUNTIME_DIR, when it is a folder of this user with no access for group or others), otherwise a
// private folder of the user's own (made with mode 0700 when missing; refused when it belongs to someone else
// or others may enter it). There the first launch takes an flock on "<app_id>.lock" (released by the kernel
// when the process ends, so a crashed instance leaves nothing that blocks the next) and listens on
// "<app_id>.sock", replacing a stale socket file. Both ends also check that the peer runs as the same user
// (SO_PEERCRED). No name in the abstract socket namespace is used: any local user could bind it first.
//
// A later launch connects, sends one JSON text {"args": [...], "cwd": "...", "startup_id": "..."} and shuts
// its side down; the instance reads it whole, answers one byte "k" and closes. Only that answer counts as a
// hand-over: a holder of the address that does not give it (another program, a hung instance) has refused
// the launch.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::desktop {

struct InstanceAddress {
  std::filesystem::path socket_path;  // empty: no private folder could be had (problem says why)
  std::filesystem::path lock_path;
  std::string problem;
};

// The address in runtime_dir when it is private to this user, otherwise in fallback_dir, which is created
// (mode 0700, its parent too when missing) and must then be private to this user as well.
InstanceAddress instance_address(const std::string& app_id, const char* runtime_dir,
                                 const std::filesystem::path& fallback_dir);

// The private folder used when there is no runtime folder: "velmora-instance" in the user's cache folder
// ($XDG_CACHE_HOME when absolute, otherwise $HOME/.cache). Empty when neither is known.
std::filesystem::path fallback_instance_folder(const char* cache_home, const char* home);

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  std::string startup_id;  // the launch's startup notification id, when it has one
};

struct ClaimTimeouts {
  // How long a later launch keeps trying to reach the holder of the address (it may be starting or ending).
  std::chrono::milliseconds connect{10000};
  // How long either end waits for the other to read, write or answer (generous: a loaded machine is slow).
  std::chrono::milliseconds io{5000};
};

struct Claim {
  enum class Kind {
    First,       // this process is the instance (without a private address: it runs alone, see detail)
    HandedOver,  // the running instance took this launch
    Refused,     // the address is held, but its holder did not take this launch (detail says how)
  };
  Kind kind = Kind::First;
  std::string detail;
};

class SingleInstance {
 public:
  using Handler = std::function<void(SecondLaunch)>;

  // First: *holder keeps the address and calls handler on its own thread for every later launch (without an
  // address it holds nothing). HandedOver: another instance runs and took `launch`. Refused: see Claim.
  static Claim claim(const InstanceAddress& address, const SecondLaunch& launch, Handler handler,
                     std::unique_ptr<SingleInstance>* holder, ClaimTimeouts timeouts = {});

  ~SingleInstance();  // stops listening and gives the address up
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance() = default;
  void serve();
  void serve_one(int fd);

  InstanceAddress address_;
  int io_timeout_ms_ = 2000;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  Handler handler_;
  std::thread thread_;
};

}  // namespace velmora::desktop
